// The "DeepSeekRewrite.jsonl" log: chat-completion request steps, one DeepSeekRewriteDiagnosticEvent per line.
// KESTROVA_REWRITE_LOG_PATH names the file itself; otherwise it lies in the logs directory.
#pragma once

#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticEvent.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"

namespace kestrova {

class DeepSeekRewriteDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<DeepSeekRewriteDiagnosticsLogger, DeepSeekRewriteDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_REWRITE_LOG_PATH";
    static constexpr const char* fileName = "DeepSeekRewrite.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;
};

} // namespace kestrova
