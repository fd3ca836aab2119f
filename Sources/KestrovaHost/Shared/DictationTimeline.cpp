/*
 * Stamps steps on the calling thread and leaves the writing to a diagnostics log file's executor.
 * Whether a file exists is decided once, at construction; without one, file_ stays null and both
 * mark and waitUntilIdle do nothing.
 */
#include "KestrovaHost/Shared/DictationTimeline.h"

#include <chrono>
#include <string>

#include "KestrovaHost/Shared/Internal/DiagnosticsLogFile.h"

namespace kestrova {

DictationTimeline& DictationTimeline::shared() {
    static DictationTimeline* const instance = new DictationTimeline(fileFromEnvironment(processEnvironment()));
    return *instance;
}

std::optional<std::filesystem::path> DictationTimeline::fileFromEnvironment(const Environment& environment) {
    const std::optional<std::string> value = environmentValue(environment, environmentVariable);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(*value);
}

DictationTimeline::DictationTimeline(std::optional<std::filesystem::path> file) {
    if (file) file_ = std::make_unique<diagnostics::DiagnosticsLogFile>(std::move(*file), systemClock());
}

// Defined here because the header only forward-declares DiagnosticsLogFile, and unique_ptr needs
// the complete type to delete it.
DictationTimeline::~DictationTimeline() = default;

void DictationTimeline::mark(std::string_view step) {
    if (!file_) return;
    // Taken before queueing, so time spent waiting for the executor does not distort the
    // measurement.
    const std::chrono::duration<double, std::milli> stamp = std::chrono::steady_clock::now().time_since_epoch();
    file_->append(
        [step = std::string(step), milliseconds = stamp.count()]() -> std::optional<json::JSON> {
            return json::JSON{{"step", step}, {"monotonicMs", milliseconds}};
        },
        {});
}

void DictationTimeline::waitUntilIdle() {
    if (file_) file_->waitUntilIdle();
}

} // namespace kestrova
