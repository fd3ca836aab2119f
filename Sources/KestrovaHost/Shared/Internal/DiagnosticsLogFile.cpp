#include "KestrovaHost/Shared/Internal/DiagnosticsLogFile.h"

#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"

namespace kestrova::diagnostics {

DiagnosticsLogFile::DiagnosticsLogFile(std::filesystem::path file, const std::string& label, const Clock& clock)
    : file_(std::move(file)), clock_(clock), queue_("com.kestrova.diagnostics." + label) {}

void DiagnosticsLogFile::append(std::function<std::optional<json::JSON>()> makeObject,
                                std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back({std::move(makeObject), std::move(completion)});
        if (writeQueued_) return;
        writeQueued_ = true;
    }
    queue_.async([this] { writeWaiting(); });
}

// A burst of records (a dictation's step logs several at once) costs one wake-up of the executor and one append.
void DiagnosticsLogFile::writeWaiting() {
    std::vector<Record> records;
    {
        std::lock_guard lock(mutex_);
        records.swap(waiting_);
        writeQueued_ = false;
    }
    std::string lines;
    for (const Record& record : records) {
        try {
            if (const auto object = record.makeObject()) {
                lines += json::compact(*object);
                lines += '\n';
            }
        } catch (...) {
            // A record that cannot be encoded is dropped; the others are written.
        }
    }
    try {
        if (!lines.empty()) {
            KestrovaJSONLLogWriter::append(lines, file_, KestrovaJSONLLogWriter::Policy::standard(), clock_.now(), kept_);
        }
    } catch (...) {
        // A log that cannot be written must never disturb the caller: the records are lost.
    }
    for (const Record& record : records) {
        if (record.completion) record.completion();
    }
}

} // namespace kestrova::diagnostics
