/*
 * Builds the JSON form of one recognised line by setting each field under its own name.
 */
#include "KestrovaHost/Shared/ScreenReplyCapturedLine.h"

#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

std::optional<json::JSON> ScreenReplyCapturedLine::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("speaker", speaker);
    object.set("text", text);
    // The only float here: widened plainly to double, 0.9f would become about 0.899999976.
    object.set("confidence", json::singlePrecision(confidence));
    object.set("x", x);
    object.set("y", y);
    object.set("width", width);
    object.set("height", height);
    object.set("includedInReplyContext", includedInReplyContext);
    return object.result();
}

} // namespace kestrova
