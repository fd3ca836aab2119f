/*
 * Turns press and release events into clicks with one flag, which a press sets and the next
 * release clears; drags leave it alone.
 */
#include "KestrovaHost/Overlay/OverlayPanelClicks.h"

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"

namespace kestrova {

std::optional<drawing::Point> OverlayPanelClicks::click(const PanelMouseEvent& event, const ScreenRect& panelFrame) {
    switch (event.kind) {
    case PanelMouseEvent::Kind::down: pressed_ = true; return std::nullopt;
    case PanelMouseEvent::Kind::dragged: return std::nullopt;
    case PanelMouseEvent::Kind::up: break;
    }
    // A release without a remembered press, such as one after reset(), is no click.
    if (!pressed_) return std::nullopt;
    pressed_ = false;
    const ScreenPoint point = OverlayPlacementPolicy::contentPoint(panelFrame, event.location);
    return drawing::Point{point.x, point.y};
}

} // namespace kestrova
