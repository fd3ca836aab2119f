// The shape the seven diagnostics loggers share: one process-wide `shared` instance whose file is settled on first
// use, and `log`, which hands one record to the logger's serial executor and returns at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "KestrovaHost/Shared/Internal/DiagnosticsLogFile.h"
#include "KestrovaHost/Shared/KestrovaDiagnosticsLogPathResolver.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova::diagnostics {

// Derived names its log with `static constexpr const char* environmentVariable` and `fileName`.
template <typename Derived, typename Event>
class DiagnosticsJSONLLogger {
public:
    // Created once, thread-safely, on first use, with the location the process environment gives then; never torn
    // down, so records logged late in the process's life still find it.
    static Derived& shared() {
        static Derived* const instance = new Derived(defaultLogURL(processEnvironment()));
        return *instance;
    }

    // The logger's own variable when set (the full path of the file), else its file name in the logs directory.
    static std::filesystem::path defaultLogURL(const Environment& environment) {
        return KestrovaDiagnosticsLogPathResolver::logFile(Derived::environmentVariable, Derived::fileName,
                                                           environment);
    }

    // For tests and tools: a logger on any file. `clock` (timestamps it makes, rotation dates) must outlive it.
    explicit DiagnosticsJSONLLogger(std::filesystem::path fileURL, const Clock& clock = systemClock())
        : file_(std::move(fileURL), clock) {}

    DiagnosticsJSONLLogger(const DiagnosticsJSONLLogger&) = delete;
    DiagnosticsJSONLLogger& operator=(const DiagnosticsJSONLLogger&) = delete;

    const std::filesystem::path& fileURL() const { return file_.file(); }

    // Writes the record as one line, or drops it when it cannot be encoded or written; never fails towards the
    // caller. `completion` (optional) runs on the logger's executor once the line is written or dropped, for
    // flows that go on only after their line.
    void log(Event event, std::function<void()> completion = {}) {
        file_.append([event = std::move(event)] { return event.jsonObject(); }, std::move(completion));
    }

    // Waits until every record handed over so far has been written or dropped.
    void waitUntilIdle() { file_.waitUntilIdle(); }

protected:
    DiagnosticsLogFile& logFile() { return file_; }

private:
    DiagnosticsLogFile file_;
};

} // namespace kestrova::diagnostics
