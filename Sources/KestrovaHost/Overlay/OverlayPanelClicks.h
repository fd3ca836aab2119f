// Clicks of the pointer on an overlay's panel, for both overlay implementations: a release that follows a press on
// the panel is a click at the content point where it was released. Main thread only.
#pragma once

#include <optional>

#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Drawing/DrawingGeometry.h"

namespace kestrova {

class OverlayPanelClicks {
public:
    // The point of the panel's content (from its top left) that `event` clicks, when it completes a click.
    std::optional<drawing::Point> click(const PanelMouseEvent& event, const ScreenRect& panelFrame);
    // Forgets a press (the panel stopped taking the mouse).
    void reset() { pressed_ = false; }

private:
    bool pressed_ = false;
};

} // namespace kestrova
