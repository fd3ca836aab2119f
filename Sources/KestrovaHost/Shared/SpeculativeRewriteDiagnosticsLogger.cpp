/*
 * Reports each rewrite outcome twice: a console line written in the caller's thread, then a record
 * handed to the log file as a function that it runs to get the JSON.
 */
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticsLogger.h"

#include <cstdio>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
namespace {

// For the console only, where 0.876 reads "0.88"; the record keeps the unrounded value.
std::string twoDecimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

} // namespace

void SpeculativeRewriteDiagnosticsLogger::logAdopt(double similarity, std::int64_t outputCharacters) {
    console()->writeErrorLine("[speculative_rewrite] adopt similarity=" + twoDecimals(similarity) +
                              " chars=" + std::to_string(outputCharacters));
    logOutcome({.event = "adopt", .similarity = similarity, .outputCharacters = outputCharacters});
}

void SpeculativeRewriteDiagnosticsLogger::logDiscard(const std::string& reason, double similarity) {
    console()->writeErrorLine("[speculative_rewrite] discard reason=" + reason +
                              " similarity=" + twoDecimals(similarity));
    logOutcome({.event = "discard", .similarity = similarity, .discardReason = reason});
}

void SpeculativeRewriteDiagnosticsLogger::logOutcome(SpeculativeRewriteDiagnosticEvent record) {
    // Captured by reference below, so the clock must outlive the queued function.
    const Clock& clock = logFile().clock();
    // Stamped when the logger runs it, not when the outcome was reported.
    logFile().append(
        [&clock, record = std::move(record)]() mutable {
            // The function owns the moved-in record and is mutable so that it can set the
            // timestamp before converting.
            record.timestamp = dates::iso8601(clock.now());
            return record.jsonObject();
        },
        {});
}

} // namespace kestrova
