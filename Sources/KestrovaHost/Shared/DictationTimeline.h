// Millisecond stamps of the steps of a dictation's end (the stop, the final transcript, the field read, the
// clipboard, the paste key, the restore, the read-back) on the system's monotonic clock, so a tool watching the
// program can tell where the time between the end of speech and the text in the field goes. Written only when
// KESTROVA_DICTATION_TIMELINE_PATH names a file: one line per step, {"step": <name>, "monotonicMs": <ms>}, where the
// milliseconds count on CLOCK_MONOTONIC (std::chrono::steady_clock), which every process of the machine shares.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

namespace diagnostics {
class DiagnosticsLogFile;
}

class DictationTimeline {
public:
    static constexpr const char* environmentVariable = "KESTROVA_DICTATION_TIMELINE_PATH";

    // The process-wide timeline, settled from the process environment on first use; never torn down.
    static DictationTimeline& shared();
    // The file the variable names; none when it is unset or empty.
    static std::optional<std::filesystem::path> fileFromEnvironment(const Environment& environment);

    // Without a file every mark is dropped at once.
    explicit DictationTimeline(std::optional<std::filesystem::path> file);
    ~DictationTimeline();
    DictationTimeline(const DictationTimeline&) = delete;
    DictationTimeline& operator=(const DictationTimeline&) = delete;

    // Any thread; returns at once. The stamp is taken now; the line is written on the timeline's own queue.
    void mark(std::string_view step);
    // Waits until every mark handed over so far has been written.
    void waitUntilIdle();

private:
    std::unique_ptr<diagnostics::DiagnosticsLogFile> file_;
};

} // namespace kestrova
