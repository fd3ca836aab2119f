/*
 * Keeps everything in memory under one mutex, so calls from several threads are recorded whole. A
 * captured error becomes a report with a copy of the current tags, passes through the filter of
 * the last start and, if kept, joins the delivered list. Tags are recorded whether or not the
 * reporter is enabled; captures are dropped while it is not. Accessors return copies, so a
 * caller's result does not change later.
 */
#include "KestrovaPlatform/CrashReporting/RecordingCrashReporter.h"

namespace kestrova {

bool RecordingCrashReporter::start(CrashReporterOptions options) {
    std::lock_guard lock(mutex_);
    ++starts_;
    options_ = std::move(options);
    enabled_ = true;
    return true;
}

// options_ stays, so filtered() still applies the last filter after closing.
void RecordingCrashReporter::close() {
    std::lock_guard lock(mutex_);
    ++closes_;
    enabled_ = false;
}

bool RecordingCrashReporter::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void RecordingCrashReporter::clearScope() {
    std::lock_guard lock(mutex_);
    scope_.clear();
    scopeLog_.push_back("clear");
}

void RecordingCrashReporter::setTag(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    scope_[key] = value;
    scopeLog_.push_back(key + "=" + value);
}

// Copies the filter under the lock but runs it outside: mutex_ is not recursive, so a filter
// calling back into this reporter would otherwise deadlock.
std::optional<CrashReport> RecordingCrashReporter::filtered(CrashReport report) const {
    std::function<std::optional<CrashReport>(CrashReport)> filter;
    {
        std::lock_guard lock(mutex_);
        if (options_) filter = options_->beforeSend;
    }
    return filter ? filter(std::move(report)) : std::optional<CrashReport>(std::move(report));
}

void RecordingCrashReporter::captureError(const PlatformError& error) {
    CrashReport report;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_) return;
        report.level = "error";
        report.exceptionType = error.domain();
        report.exceptionValue = "code " + std::to_string(error.code());
        report.error = error;
        report.tags = scope_;
    }
    auto kept = filtered(std::move(report));
    // Locked again only now; concurrent captures are therefore stored in the order their filters
    // finish.
    std::lock_guard lock(mutex_);
    if (kept) delivered_.push_back(std::move(*kept));
}

int RecordingCrashReporter::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int RecordingCrashReporter::closeCount() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::optional<CrashReporterOptions> RecordingCrashReporter::lastOptions() const {
    std::lock_guard lock(mutex_);
    return options_;
}

std::map<std::string, std::string> RecordingCrashReporter::scope() const {
    std::lock_guard lock(mutex_);
    return scope_;
}

std::vector<std::string> RecordingCrashReporter::scopeLog() const {
    std::lock_guard lock(mutex_);
    return scopeLog_;
}

std::vector<CrashReport> RecordingCrashReporter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

} // namespace kestrova
