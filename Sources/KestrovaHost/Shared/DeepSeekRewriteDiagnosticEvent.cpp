/*
 * Turns a filled-in set of fields into a loggable record and encodes it as JSON. The consent is
 * settled once in make and applied to all four free texts; jsonObject then writes the fields as
 * they stand, so a record that skips make would keep its full texts.
 */
#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticEvent.h"

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/DiagnosticText.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

DeepSeekRewriteDiagnosticEvent DeepSeekRewriteDiagnosticEvent::make(DeepSeekRewriteDiagnosticEvent fields,
                                                                    std::optional<bool> storesPlaintext, WallTime now) {
    constexpr std::size_t limit = 360;
    // An explicit argument, even false, overrides the stored consent. One reading serves all four
    // texts, so a record never mixes both treatments.
    const bool plaintext = storesPlaintext ? *storesPlaintext : diagnostics::plaintextAllowed();
    DeepSeekRewriteDiagnosticEvent record = std::move(fields);
    // Replaces any timestamp the caller put in the fields.
    record.timestamp = dates::iso8601(now);
    // A 400-character prompt is stored as 360 characters plus "...", while promptCharacters stays
    // as the caller set it.
    record.promptPreview = diagnostics::gatedCut(plaintext, record.promptPreview, limit, "...");
    record.outputPreview = diagnostics::gatedCut(plaintext, record.outputPreview, limit, "...");
    record.responseBodyPreview = diagnostics::gatedCut(plaintext, record.responseBodyPreview, limit, "...");
    record.errorMessage = diagnostics::gatedCut(plaintext, record.errorMessage, limit, "...");
    return record;
}

// Only temperature and timeoutSeconds are floating-point: if either is present but not finite, the
// result is none and the logger drops the whole record. Absent optionals merely leave out their
// key.
std::optional<json::JSON> DeepSeekRewriteDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("sessionID", sessionID);
    object.set("requestID", requestID);
    object.set("event", event);
    object.set("operation", operation);
    object.set("model", model);
    object.set("endpointHost", endpointHost);
    object.set("outputLanguage", outputLanguage);
    object.set("rewriteStyle", rewriteStyle);
    object.set("promptMode", promptMode);
    object.set("temperature", temperature);
    object.set("timeoutSeconds", timeoutSeconds);
    object.set("latencyMs", latencyMs);
    object.set("httpStatus", httpStatus);
    object.set("finishReason", finishReason);
    object.set("promptCharacters", promptCharacters);
    object.set("selectedTextCharacters", selectedTextCharacters);
    object.set("instructionCharacters", instructionCharacters);
    object.set("contextSummary", contextSummary);
    object.set("outputCharacters", outputCharacters);
    object.set("promptPreview", promptPreview);
    object.set("outputPreview", outputPreview);
    object.set("responseBodyPreview", responseBodyPreview);
    object.set("errorType", errorType);
    object.set("errorMessage", errorMessage);
    return object.result();
}

} // namespace kestrova
