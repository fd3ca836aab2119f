// The two small views of the legacy panel's surface: the opaque black rounded surface itself (no border, no
// shadow, the same in light and dark mode) and the fade that darkens the top of an overflowing transcript into it.
#pragma once

#include <optional>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

struct KestrovaPanelSurfaceView {
    // The black surface of this size with the radius the panel set on it; the look ignores the appearance.
    static drawing::Node draw(drawing::Size size, double cornerRadius);
    // The radius the surface's tint copies at layout: the surface's own when it has one, else from its height
    // (half of it up to 48.5 points, 26 above).
    static double tintCornerRadius(std::optional<double> surfaceRadius, double height);
};

struct TranscriptTopFadeOverlayView {
    static constexpr double maximumBandHeight = 56;
    // Black at 1, 0.82, 0.42, 0.12 down to clear, at 0, 0.28, 0.56, 0.82 and 1 of the band.
    static std::vector<drawing::GradientStop> gradientStops();
    // The fade over the top min(height, 56) points of bounds of this size; nothing for a band or width of 1 point
    // or less. The view takes no clicks: they reach the text below.
    static std::optional<drawing::Node> draw(drawing::Size bounds);
};

} // namespace kestrova
