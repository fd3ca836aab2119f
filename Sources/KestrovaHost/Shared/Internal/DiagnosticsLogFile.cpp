#include "KestrovaHost/Shared/Internal/DiagnosticsLogFile.h"

#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"

namespace kestrova::diagnostics {

DiagnosticsLogFile::DiagnosticsLogFile(std::filesystem::path file, const std::string& label, const Clock& clock)
    : file_(std::move(file)), clock_(clock), queue_("com.kestrova.diagnostics." + label) {}

void DiagnosticsLogFile::append(std::function<std::optional<json::JSON>()> makeObject,
                                std::function<void()> completion) {
    queue_.async([this, makeObject = std::move(makeObject), completion = std::move(completion)] {
        try {
            if (const auto object = makeObject()) {
                std::string line = json::compact(*object);
                line.push_back('\n');
                KestrovaJSONLLogWriter::append(line, file_, KestrovaJSONLLogWriter::Policy::standard(), clock_.now());
            }
        } catch (...) {
            // A log that cannot be written must never disturb the caller: the record is lost.
        }
        if (completion) completion();
    });
}

} // namespace kestrova::diagnostics
