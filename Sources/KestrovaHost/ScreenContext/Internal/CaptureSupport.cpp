/*
 * Resolves the optional services of a capture platform, falling back to process-wide defaults, or
 * to an empty or negative answer where no default exists.
 */
#include "KestrovaHost/ScreenContext/Internal/CaptureSupport.h"

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"

namespace kestrova::screencontext {

// Settings and environment are each replaced on their own, so a platform may override one and
// inherit the other.
bool plaintextDiagnosticsAllowed(const ScreenContextCapturePlatform& platform) {
    const std::shared_ptr<UserDefaults> defaults = platform.defaults ? platform.defaults : standardUserDefaults();
    const Environment environment = platform.environment ? *platform.environment : processEnvironment();
    return VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics, *defaults,
                                                  environment);
}

// Returns a reference, so a clock supplied by the platform must outlive its use.
const Clock& clockOf(const ScreenContextCapturePlatform& platform) {
    return platform.clock ? *platform.clock : systemClock();
}

ScreenReplyDiagnosticsLogger& loggerOf(const ScreenContextCapturePlatform& platform) {
    return platform.logger ? *platform.logger : ScreenReplyDiagnosticsLogger::shared();
}

std::vector<ScreenInfo> screensOf(const ScreenContextCapturePlatform& platform) {
    return platform.display ? platform.display->screens() : std::vector<ScreenInfo>{};
}

bool hasScreenRecordingAccess(const ScreenContextCapturePlatform& platform) {
    // Without a capture service the answer is no, and the short circuit avoids dereferencing null.
    return platform.screenCapture && platform.screenCapture->preflightScreenCaptureAccess();
}

ScreenReplyDiagnosticRect diagnosticRect(const ScreenRect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

// Uptime is in seconds: from 10.0 to 10.25 gives 250.
double millisecondsSince(const Clock& clock, double startUptime) { return (clock.uptime() - startUptime) * 1000.0; }

} // namespace kestrova::screencontext
