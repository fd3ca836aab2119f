// The "SpeculativeRewrite.jsonl" log: whether a speculative rewrite was adopted or discarded, one
// SpeculativeRewriteDiagnosticEvent per line, plus a console line on standard error for each outcome.
// KESTROVA_SPECULATIVE_REWRITE_LOG_PATH names the file itself; otherwise it lies in the logs directory.
#pragma once

#include <cstdint>
#include <string>

#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticEvent.h"

namespace kestrova {

class SpeculativeRewriteDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<SpeculativeRewriteDiagnosticsLogger,
                                                 SpeculativeRewriteDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_SPECULATIVE_REWRITE_LOG_PATH";
    static constexpr const char* fileName = "SpeculativeRewrite.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;

    // Any thread; returns at once. Writes "[speculative_rewrite] adopt similarity=<%.2f> chars=<n>" to the process
    // console's standard error now, then an "adopt" record stamped when the logger runs it.
    void logAdopt(double similarity, std::int64_t outputCharacters);
    // The same with "[speculative_rewrite] discard reason=<reason> similarity=<%.2f>" and a "discard" record.
    void logDiscard(const std::string& reason, double similarity);

private:
    void logOutcome(SpeculativeRewriteDiagnosticEvent record);
};

} // namespace kestrova
