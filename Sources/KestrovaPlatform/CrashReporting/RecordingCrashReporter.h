// The simulated crash reporter: records starts, scope changes and captured errors, and keeps the reports that the
// before-send filter lets through, so tests can see exactly what a real reporter would deliver.
#pragma once

#include <mutex>
#include <vector>

#include "KestrovaPlatform/CrashReporting/CrashReporter.h"

namespace kestrova {

class RecordingCrashReporter final : public CrashReporter {
public:
    bool start(CrashReporterOptions options) override;
    void close() override;
    bool isEnabled() const override;
    void clearScope() override;
    void setTag(const std::string& key, const std::string& value) override;
    void captureError(const PlatformError& error) override;

    // Runs a report through the filter of the last start as the reporter would before sending.
    std::optional<CrashReport> filtered(CrashReport report) const;

    int startCount() const;
    int closeCount() const;
    std::optional<CrashReporterOptions> lastOptions() const;
    std::map<std::string, std::string> scope() const;
    // Every scope change, as "clear" or "key=value".
    std::vector<std::string> scopeLog() const;
    // Reports of captured errors after the filter, with the scope's tags at capture time.
    std::vector<CrashReport> delivered() const;

private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    int starts_ = 0;
    int closes_ = 0;
    std::optional<CrashReporterOptions> options_;
    std::map<std::string, std::string> scope_;
    std::vector<std::string> scopeLog_;
    std::vector<CrashReport> delivered_;
};

} // namespace kestrova
