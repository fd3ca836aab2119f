/*
 * Computes the dots of the loading block and their brightness over time and, separately, the stage
 * frame for a panel near an anchor. A cell's diagonal band links the first two: passed to
 * scanOpacity, it delays the pulse, so the bands light up one after another. No state is kept
 * between calls.
 */
#include "KestrovaCore/Overlay/VoiceLoadingPixelMatrixPolicy.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

std::vector<VoiceLoadingPixelMatrixCell> VoiceLoadingPixelMatrixPolicy::cells(const ScreenRect& rawRect) {
    const ScreenRect rect = finiteRect(rawRect);
    // The block is 2 x 4.9 + 2.2 = 12 wide, so it reaches 6 either side of the centre.
    const double half = ((gridSide - 1) * pitch + dotSize) / 2;
    std::vector<VoiceLoadingPixelMatrixCell> result;
    for (int row = 0; row < gridSide; ++row) {
        for (int column = 0; column < gridSide; ++column) {
            result.push_back({row, column,
                              {rect.midX() - half + pitch * column, rect.midY() - half + pitch * row, dotSize,
                               dotSize},
                              column - row + 2});
        }
    }
    return result;
}

double VoiceLoadingPixelMatrixPolicy::scanOpacity(double t, int band, bool reducedMotion) {
    if (reducedMotion) return reducedMotionLitOpacity;
    if (!std::isfinite(t)) return 0;
    // Band 4 at t = 0.6 gives u = 0.04 and an opacity of 0.4. fmod keeps the sign of its first
    // argument, so a negative result needs the period added.
    double u = std::fmod(t - diagonalDelayStep * std::max(band, 0), sweepPeriod);
    if (u < 0) u += sweepPeriod;
    if (u < pulseRiseDuration) return u / pulseRiseDuration;
    if (u - pulseRiseDuration < pulseFallDuration) return 1 - (u - pulseRiseDuration) / pulseFallDuration;
    return 0;
}

ScreenRect VoicePanelPositioningPolicy::contextualFrame(const ScreenRect& rawAnchor, ScreenSize rawVisual,
                                                        ScreenSize rawStage, const ScreenRect& rawVisible,
                                                        double edgeInset, double gap) {
    const ScreenRect a = finiteRect(rawAnchor);
    const ScreenSize v = finiteSize(rawVisual);
    const ScreenSize s = finiteSize(rawStage);
    const ScreenRect f = finiteRect(rawVisible);
    const double inset = finiteOrZero(edgeInset);
    const double g = finiteOrZero(gap);
    const double w = std::min(std::max(v.width, 1.0), std::max(s.width, 1.0));
    const double h = std::min(std::max(v.height, 1.0), std::max(s.height, 1.0));

    double x = a.midX() - w / 2;
    x = std::min(x, f.maxX() - w - inset);
    x = std::max(x, f.minX() + inset); // the left limit wins when both apply

    const double below = a.minY() - g - h;
    // Y grows upwards: below the anchor means a smaller y.
    double y = below >= f.minY() + inset ? below : a.maxY() + g;
    y = std::min(y, f.maxY() - h - inset);
    y = std::max(y, f.minY() + inset);
    // Moves left by half the spare width, so the panel is centred in the stage.
    return {x - (s.width - w) / 2, y, s.width, s.height};
}

} // namespace kestrova
