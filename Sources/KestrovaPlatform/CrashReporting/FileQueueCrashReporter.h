// The Linux crash reporter: reports are filtered, kept as private files (0600 in a 0700 folder) and POSTed one by
// one, oldest first, to the destination; a report leaves the queue only after a 2xx answer (a redirect is not one).
// A fatal signal leaves a marker that the next start takes over under a name of its own, before new handlers are
// installed, and turns into a report; the marker is removed only once its report is kept, and a marker that does
// not parse is reported with the signal unknown. With a main queue, a watchdog thread reports hangs.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/CrashReporting/CrashReporter.h"
#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

class MainQueue;

class FileQueueCrashReporter final : public CrashReporter {
public:
    static constexpr std::size_t maximumQueuedReports = 100;
    static constexpr double sendTimeoutSeconds = 30.0;

    // `mainQueue` (may be null: no hang tracking) must outlive the reporter.
    explicit FileQueueCrashReporter(std::filesystem::path folder = defaultFolder(processEnvironment()),
                                    std::shared_ptr<HTTPClient> http = sharedHTTPClient(),
                                    MainQueue* mainQueue = nullptr);
    ~FileQueueCrashReporter() override;
    FileQueueCrashReporter(const FileQueueCrashReporter&) = delete;
    FileQueueCrashReporter& operator=(const FileQueueCrashReporter&) = delete;

    // <application-support folder>/CrashReports.
    static std::filesystem::path defaultFolder(const Environment& environment);

    bool start(CrashReporterOptions options) override;
    void close() override;
    bool isEnabled() const override;
    void clearScope() override;
    void setTag(const std::string& key, const std::string& value) override;
    void captureError(const PlatformError& error) override;

    // Waits until the reports handed over so far have been written and a send attempt has run.
    void flush();
    // The kept report files, oldest first.
    std::vector<std::filesystem::path> queuedReports() const;
    const std::filesystem::path& folder() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kestrova
