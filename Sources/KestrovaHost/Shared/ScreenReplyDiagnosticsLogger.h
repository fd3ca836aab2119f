// The "ScreenReply.jsonl" log: screen capture and contextual answer steps, one ScreenReplyDiagnosticEvent per line.
// KESTROVA_SCREEN_REPLY_LOG_PATH names the file itself; otherwise it lies in the logs directory.
#pragma once

#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"

namespace kestrova {

class ScreenReplyDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<ScreenReplyDiagnosticsLogger, ScreenReplyDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_SCREEN_REPLY_LOG_PATH";
    static constexpr const char* fileName = "ScreenReply.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;
};

} // namespace kestrova
