// The "Shortcut.jsonl" log: monitor events, triggers and routing steps, one ShortcutDiagnosticEvent per line.
// KESTROVA_SHORTCUT_LOG_PATH names the file itself; otherwise it lies in the logs directory.
#pragma once

#include "KestrovaHost/Shared/ShortcutDiagnosticEvent.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"

namespace kestrova {

class ShortcutDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<ShortcutDiagnosticsLogger, ShortcutDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_SHORTCUT_LOG_PATH";
    static constexpr const char* fileName = "Shortcut.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;
};

} // namespace kestrova
