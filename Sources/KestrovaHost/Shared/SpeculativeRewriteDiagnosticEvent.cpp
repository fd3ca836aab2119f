/*
 * Turns a rewrite outcome into JSON; adopted and discarded outcomes share this one path, with
 * outputCharacters set for the former and discardReason for the latter.
 */
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticEvent.h"

#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

std::optional<json::JSON> SpeculativeRewriteDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("event", event);
    object.set("similarity", similarity);
    object.set("outputCharacters", outputCharacters);
    object.set("discardReason", discardReason);
    return object.result();
}

} // namespace kestrova
