// The "VoiceOverlay.jsonl" log: overlay steps and session summaries, one VoiceOverlayDiagnosticEvent per line.
// KESTROVA_OVERLAY_LOG_PATH names the file itself; otherwise it lies in the logs directory.
#pragma once

#include "KestrovaHost/Shared/VoiceOverlayDiagnosticEvent.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"

namespace kestrova {

class VoiceOverlayDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<VoiceOverlayDiagnosticsLogger, VoiceOverlayDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_OVERLAY_LOG_PATH";
    static constexpr const char* fileName = "VoiceOverlay.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;
};

} // namespace kestrova
