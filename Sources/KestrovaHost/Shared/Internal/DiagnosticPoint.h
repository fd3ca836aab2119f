// A point of a diagnostics record, written as {"x": ..., "y": ...}. Each record family names its own point type
// (ScreenReplyDiagnosticPoint, ShortcutDiagnosticPoint); the owner parameter keeps them distinct types.
#pragma once

#include <optional>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova::diagnostics {

template <typename Owner>
struct DiagnosticPoint {
    double x = 0;
    double y = 0;

    // None when a coordinate is not finite.
    std::optional<json::JSON> jsonObject() const {
        DiagnosticJSONObject object;
        object.set("x", x);
        object.set("y", y);
        return object.result();
    }
};

} // namespace kestrova::diagnostics
