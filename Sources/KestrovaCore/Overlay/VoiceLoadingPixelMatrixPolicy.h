// The dot-matrix loading indicator: a 3 x 3 block of dots over which a bright band sweeps diagonally.
#pragma once

#include <vector>

#include "KestrovaPlatform/Display/ScreenGeometry.h"

namespace kestrova {

struct VoiceLoadingPixelMatrixCell {
    int row = 0;
    int column = 0;
    ScreenRect rect;
    int diagonalBand = 0; // 0...4: column - row + 2
    bool operator==(const VoiceLoadingPixelMatrixCell&) const = default;
};

struct VoiceLoadingPixelMatrixPolicy {
    static constexpr int gridSide = 3;
    static constexpr double dotSize = 2.2;
    static constexpr double pitch = 4.9;
    static constexpr double litDotScale = 31.0 / 24.0;
    static constexpr double captionIndicatorSize = 12;
    static constexpr int maxDiagonalBand = 4;
    static constexpr double diagonalDelayStep = 0.14;
    static constexpr double pulseRiseDuration = 0.1;
    static constexpr double pulseFallDuration = 0.32;
    static constexpr double pulseDuration = 0.42;
    static constexpr double sweepPeriod = 0.66;
    static constexpr double reducedMotionLitOpacity = 0.45;

    // Nine cells centred on the rectangle, row by row.
    static std::vector<VoiceLoadingPixelMatrixCell> cells(const ScreenRect& rect);
    // Opacity 0...1 of a band's dots at a time on a steadily running clock.
    static double scanOpacity(double globalTime, int diagonalBand, bool reducedMotion);
};

// Places a contextual panel below an anchor (above it when there is no room), centred on it, inside a visible
// frame; returns the frame of the stage that holds the panel at its bottom edge.
struct VoicePanelPositioningPolicy {
    static ScreenRect contextualFrame(const ScreenRect& anchorRect, ScreenSize visualSize, ScreenSize stageSize,
                                      const ScreenRect& visibleFrame, double edgeInset, double gap);
};

} // namespace kestrova
