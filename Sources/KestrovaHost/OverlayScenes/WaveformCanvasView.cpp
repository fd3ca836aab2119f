#include "KestrovaHost/OverlayScenes/WaveformCanvasView.h"

#include <algorithm>

namespace kestrova {

using namespace drawing;

Node WaveformCanvasView::draw(Size size, const WaveformAnimationEngine::Frame& frame,
                              const WaveformSignalSnapshot& snapshot) {
    const double w = std::max(drawing::finiteOrZero(size.width), 0.0);
    const double h = std::max(drawing::finiteOrZero(size.height), 0.0);
    const double flash = std::clamp(drawing::finiteOrZero(frame.paletteFlashIntensity), 0.0, 1.0);
    const std::vector<VoiceWaveformGridCell> cells = VoiceWaveformDisplayPolicy::waveformGridCells(
        {0, 0, w, h}, drawing::finiteOrZero(frame.displayedAmplitude), drawing::finiteOrZero(frame.phase), snapshot.isActive);
    const VoiceWaveformColor glow = VoiceWaveformDisplayPolicy::glowColorComponents(snapshot.palette);
    const double intensityScale = VoiceWaveformDisplayPolicy::glowIntensityScale(snapshot.palette);
    const double radiusScale = VoiceWaveformDisplayPolicy::glowOuterRadiusScale(snapshot.palette);

    GroupNode canvas;
    // The reveal opens from the middle outwards.
    const double revealWidth = w * std::clamp(drawing::finiteOrZero(frame.revealProgress), 0.0, 1.0);
    canvas.clip = Shape::rectangle({w / 2 - revealWidth / 2, 0, revealWidth, h});
    if (!(revealWidth > 0)) return canvas;

    for (const VoiceWaveformGridCell& cell : cells) {
        const double alpha =
            std::min(intensityScale * VoiceWaveformDisplayPolicy::glowAlpha(cell, flash), 0.34);
        if (!(alpha > 0.003)) continue;
        const double r = radiusScale * std::max(cell.rect.width, cell.rect.height);
        const Point center{cell.rect.midX(), cell.rect.midY()};
        const Color color{glow.red, glow.green, glow.blue, alpha};
        FillNode fill{Shape::ellipse({cell.rect.x - r, cell.rect.y - r, cell.rect.width + 2 * r,
                                      cell.rect.height + 2 * r}),
                      RadialGradient{center, 0, r,
                                     evenlySpacedStops({color,
                                                        color.withAlpha(alpha * VoiceWaveformDisplayPolicy::glowShoulderAlphaRatio),
                                                        color.withAlpha(0)})},
                      BlendMode::screen};
        canvas.children.push_back(std::move(fill));
    }
    for (const VoiceWaveformGridCell& cell : cells) {
        const VoiceWaveformDotStyle style = VoiceWaveformDisplayPolicy::dotStyle(cell, snapshot.isActive, snapshot.palette);
        const double boost = 0.08 * flash;
        const Color color{std::min(style.red + boost, 1.0), std::min(style.green + boost, 1.0),
                          std::min(style.blue + boost, 1.0), std::min(style.alpha * (1 + 0.14 * flash), 1.0)};
        if (!(color.alpha > 0)) continue;
        canvas.children.push_back(
            FillNode{Shape::ellipse({cell.rect.x, cell.rect.y, cell.rect.width, cell.rect.height}), color});
    }
    return canvas;
}

Node WaveformVisualSlot::draw(Point center, double renderWidth, const WaveformAnimationEngine::Frame& frame,
                              const WaveformSignalSnapshot& snapshot) {
    GroupNode slot;
    slot.offset = {center.x - renderWidth / 2, center.y - WaveformCanvasView::canvasHeight / 2};
    slot.children.push_back(WaveformCanvasView::draw({renderWidth, WaveformCanvasView::canvasHeight}, frame, snapshot));
    return slot;
}

} // namespace kestrova
