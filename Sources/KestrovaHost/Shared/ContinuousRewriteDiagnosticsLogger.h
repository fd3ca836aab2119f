// The "ContinuousRewrite.jsonl" log: insertion steps, one ContinuousRewriteDiagnosticEvent per line, and flat
// simple-event lines. KESTROVA_CONTINUOUS_REWRITE_LOG_PATH names the file itself; otherwise it lies in the logs
// directory.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticEvent.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"

namespace kestrova {

class ContinuousRewriteDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<ContinuousRewriteDiagnosticsLogger, ContinuousRewriteDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_CONTINUOUS_REWRITE_LOG_PATH";
    static constexpr const char* fileName = "ContinuousRewrite.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;

    // Writes a line with "timestamp" (taken on the logger, whole seconds), "event" and "reason" as given (even when
    // empty), and "appName" / "bundleIdentifier" only when present and not empty. Returns at once, like log().
    void logSimpleEvent(std::string event, std::string reason, std::optional<std::string> appName = std::nullopt,
                        std::optional<std::string> bundleIdentifier = std::nullopt,
                        std::function<void()> completion = {});
};

} // namespace kestrova
