// The screen-region drag of the held question, as the shell calls it. Until screen capture is built no drag ever
// starts, so stopping finds nothing to end.
#pragma once

#include <optional>

#include "KestrovaPlatform/Keyboard/DesktopContext.h"

namespace kestrova {

struct ScreenRegion {
    ScreenPoint origin;
    double width = 0;
    double height = 0;
};

class OCRRegionDragController {
public:
    // Hides the drag panels and ends a drag in progress; the dragged region, or none.
    std::optional<ScreenRegion> stop() { return std::nullopt; }
};

} // namespace kestrova
