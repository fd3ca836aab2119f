/*
 * Builds the drawing nodes for the panel's black background and for the fade over an overflowing
 * transcript, from the sizes passed in and without keeping state.
 */
#include "KestrovaHost/LegacyOverlay/LegacyPanelSurfaceViews.h"

#include <algorithm>

namespace kestrova {

using namespace drawing;

// A negative or non-finite radius gives square corners.
Node KestrovaPanelSurfaceView::draw(Size size, double cornerRadius) {
    return FillNode{Shape::roundedRectangle({0, 0, size.width, size.height}, std::max(finiteOrZero(cornerRadius), 0.0)),
                    Color::black(), BlendMode::normal};
}

double KestrovaPanelSurfaceView::tintCornerRadius(std::optional<double> surfaceRadius, double height) {
    if (surfaceRadius) return *surfaceRadius;
    return height <= 48.5 ? height / 2 : 26;
}

std::vector<GradientStop> TranscriptTopFadeOverlayView::gradientStops() {
    return {{0, Color::black(1)}, {0.28, Color::black(0.82)}, {0.56, Color::black(0.42)}, {0.82, Color::black(0.12)},
            {1, Color::black(0)}};
}

std::optional<Node> TranscriptTopFadeOverlayView::draw(Size bounds) {
    // A height of 200 gives a band of 56 and a height of 30 a band of 30. A non-finite height
    // counts as 0 and draws nothing, and the negated width test also rejects a width that is not a
    // number.
    const double band = std::min(finiteOrZero(bounds.height), maximumBandHeight);
    if (band <= 1 || !(bounds.width > 1)) return std::nullopt;
    const Rect rect{0, 0, bounds.width, band};
    return Node(FillNode{Shape::rectangle(rect),
                         LinearGradient{{rect.midX(), rect.minY()}, {rect.midX(), rect.maxY()}, gradientStops()},
                         BlendMode::normal});
}

} // namespace kestrova
