// The crash reporter: once started with a destination it records fatal signals and application hangs, takes errors
// the program captures, tags every report with the current scope, passes each report through the before-send
// filter and delivers it. Implementations are safe to call from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaPlatform/CrashReporting/CrashReport.h"

namespace kestrova {

// What a start asks for. Our reporter records no sessions, traces, logs, breadcrumbs, network requests or file
// I/O and changes no code at run time, so those settings are off by construction and have no switch here.
struct CrashReporterOptions {
    // Where reports go: an https URL, or http on 127.0.0.1 or localhost (blanks around it are ignored); reports
    // are POSTed there as JSON.
    std::string destination;
    // Adds the user's login name to reports.
    bool sendDefaultPersonalInformation = false;
    bool enableAppHangTracking = true;
    // A main queue that does not answer for this long counts as a hang.
    double appHangTimeoutSeconds = 2.0;
    // Console lines about what the reporter does.
    bool debug = false;
    // Applied to every report before it is kept or sent; none drops the report.
    std::function<std::optional<CrashReport>(CrashReport)> beforeSend;
};

class CrashReporter {
public:
    // The destination variable every crash reporter reads as the standard source of its destination.
    static constexpr const char* standardDestinationVariable = "KESTROVA_CRASH_REPORTER_DESTINATION";

    virtual ~CrashReporter() = default;
    // False, and nothing started, when the destination is not a URL the reporter may send to.
    virtual bool start(CrashReporterOptions options) = 0;
    // Stops recording and sending; reports already kept stay for the next start.
    virtual void close() = 0;
    virtual bool isEnabled() const = 0;
    virtual void clearScope() = 0;
    virtual void setTag(const std::string& key, const std::string& value) = 0;
    // Reports one error (ignored while not started).
    virtual void captureError(const PlatformError& error) = 0;
};

// The process-wide reporter (a FileQueueCrashReporter over the user's folders, without hang tracking, unless
// replaced; the application installs one bound to its main queue).
std::shared_ptr<CrashReporter> crashReporter();
void setCrashReporter(std::shared_ptr<CrashReporter> reporter);

} // namespace kestrova
