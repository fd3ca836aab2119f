// Steps both captures share: reading the plain-text diagnostics consent once, the event's time stamp, durations
// and the diagnostic rectangle form.
#pragma once

#include "KestrovaHost/ScreenContext/ScreenContextCapturePlatform.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"

namespace kestrova::screencontext {

bool plaintextDiagnosticsAllowed(const ScreenContextCapturePlatform& platform);
const Clock& clockOf(const ScreenContextCapturePlatform& platform);
ScreenReplyDiagnosticsLogger& loggerOf(const ScreenContextCapturePlatform& platform);
std::vector<ScreenInfo> screensOf(const ScreenContextCapturePlatform& platform);
bool hasScreenRecordingAccess(const ScreenContextCapturePlatform& platform);
ScreenReplyDiagnosticRect diagnosticRect(const ScreenRect& rect);
// Milliseconds since `startUptime` on the clock.
double millisecondsSince(const Clock& clock, double startUptime);

} // namespace kestrova::screencontext
