// What a scene hands to the overlay's scene view for one frame: the drawing, and the places that take clicks
// (buttons and links), in the scene's own coordinates.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

struct OverlayHitRegion {
    std::string name; // "retry", "permissionAction", "copyResult", "resultText": for tests and diagnostics
    drawing::Rect rect;
    // Gets the clicked point in the scene's coordinates; returns whether the click did something.
    std::function<bool(drawing::Point)> action;
};

struct OverlaySceneFrame {
    drawing::GroupNode node;
    std::vector<OverlayHitRegion> hitRegions;
};

} // namespace kestrova
