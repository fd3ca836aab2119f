#include "KestrovaHost/OverlayScenes/WaveformCanvasView.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/Drawing/DrawingSprites.h"

namespace kestrova {

using namespace drawing;

namespace {

// Pixels per point of the glow layer and of its sprites.
constexpr double glowLayerScale = 0.5;
constexpr double spriteScale = glowLayerScale;

// The glow of one dot at full alpha: a radial gradient of the glow colour through alpha 1, the shoulder ratio
// and 0, as a square image of side 2r. Drawn hundreds of times a frame, so it is drawn once per colour and radius.
std::shared_ptr<const Image> glowSprite(const VoiceWaveformColor& glow, double r) {
    static std::map<std::tuple<double, double, double, long long>, std::shared_ptr<const Image>> sprites;
    const auto key = std::make_tuple(glow.red, glow.green, glow.blue, std::llround(r * 1000));
    if (const auto found = sprites.find(key); found != sprites.end()) return found->second;
    auto sprite = std::make_shared<Image>(Size{2 * r, 2 * r}, spriteScale);
    const Color color{glow.red, glow.green, glow.blue, 1};
    // Centred in the sprite's whole pixels.
    const double c = sprite->pixelWidth() / spriteScale / 2;
    render(FillNode{Shape::rectangle({0, 0, 2 * c, 2 * c}),
                    RadialGradient{{c, c}, 0, r,
                                   evenlySpacedStops({color, color.withAlpha(VoiceWaveformDisplayPolicy::glowShoulderAlphaRatio),
                                                      color.withAlpha(0)})}},
           *sprite);
    sprites.emplace(key, sprite);
    return sprite;
}

// A white disc filling a w x h cell, at the overlay's 2x, used as the mask of each dot's colour: one fill path
// per dot would cost more than the dots' few pixels. A disc, once made, lives as long as the process (its map is
// never destroyed), so the pointer handed out shares no ownership: every frame, and every copy a cache keeps of
// one, holds it without counting references up and down, each count a locked instruction.
std::shared_ptr<const Image> discSprite(double w, double h) {
    static auto* discs = new std::map<std::pair<long long, long long>, std::shared_ptr<const Image>>();
    const auto key = std::make_pair(std::llround(w * 1000), std::llround(h * 1000));
    auto found = discs->find(key);
    if (found == discs->end()) {
        constexpr double discScale = 2;
        auto disc = std::make_shared<Image>(Size{w, h}, discScale);
        const double pw = disc->pixelWidth() / discScale;
        const double ph = disc->pixelHeight() / discScale;
        render(FillNode{Shape::ellipse({0, 0, pw, ph}), Color::white()}, *disc);
        found = discs->emplace(key, std::move(disc)).first;
    }
    return std::shared_ptr<const Image>(std::shared_ptr<const Image>(), found->second.get());
}

} // namespace

Node WaveformCanvasView::draw(Size size, const WaveformAnimationEngine::Frame& frame,
                              const WaveformSignalSnapshot& snapshot) {
    const double w = std::max(drawing::finiteOrZero(size.width), 0.0);
    const double h = std::max(drawing::finiteOrZero(size.height), 0.0);
    const double flash = std::clamp(drawing::finiteOrZero(frame.paletteFlashIntensity), 0.0, 1.0);
    // One buffer of cells for every frame drawn on this thread.
    thread_local std::vector<VoiceWaveformGridCell> cells;
    VoiceWaveformDisplayPolicy::waveformGridCells({0, 0, w, h}, drawing::finiteOrZero(frame.displayedAmplitude),
                                                  drawing::finiteOrZero(frame.phase), snapshot.isActive, cells);
    const VoiceWaveformColor glow = VoiceWaveformDisplayPolicy::glowColorComponents(snapshot.palette);
    const double intensityScale = VoiceWaveformDisplayPolicy::glowIntensityScale(snapshot.palette);
    const double radiusScale = VoiceWaveformDisplayPolicy::glowOuterRadiusScale(snapshot.palette);

    GroupNode canvas;
    // The reveal opens from the middle outwards.
    const double revealWidth = w * std::clamp(drawing::finiteOrZero(frame.revealProgress), 0.0, 1.0);
    canvas.clip = Shape::rectangle({w / 2 - revealWidth / 2, 0, revealWidth, h});
    if (!(revealWidth > 0)) return canvas;

    // The glows are soft, so they are drawn into one layer at a lower resolution, which the canvas then screens
    // over what lies below in a single composite; hundreds of full-resolution glows would not fit a frame.
    // The cells of a grid share one size, so the sprite is looked up again only when a cell's size differs.
    // Each glow is the sprite screened at its own pixel size on whole pixels of the layer, so it is copied, not
    // resampled; the placements are needed only while the layer is drawn, so one list per thread holds them.
    thread_local std::vector<SpritePlacement> glows;
    glows.clear();
    // The sprite each run of glows takes and where the run starts.
    thread_local std::vector<std::pair<std::shared_ptr<const Image>, std::size_t>> sprites;
    sprites.clear();
    double spriteRadius = -1;
    // The glow's weight towards the middle is a column's distance's alone, so each column's weight is kept for the
    // next frames on this thread and worked out again only where the distance differs (another grid shape).
    thread_local std::vector<std::pair<double, double>> centerWeights;  // distance from the middle, weight
    const std::size_t columns = static_cast<std::size_t>(VoiceWaveformDisplayPolicy::gridColumns(w));
    centerWeights.resize(columns, {std::numeric_limits<double>::quiet_NaN(), 0});
    // Each cell's weight, then every cell's glow alpha at once (one buffer each per thread).
    thread_local std::vector<double> cellCenterWeights;
    cellCenterWeights.resize(cells.size());
    std::size_t column = 0;
    for (std::size_t index = 0; index < cells.size(); ++index) {
        if (column == columns) column = 0;
        std::pair<double, double>& centerWeight = centerWeights[column++];
        const double distance = cells[index].distanceFromCenter;
        if (!(centerWeight.first == distance)) {
            centerWeight = {distance, VoiceWaveformDisplayPolicy::glowCenterWeight(distance)};
        }
        cellCenterWeights[index] = centerWeight.second;
    }
    thread_local std::vector<double> glowAlphas;
    VoiceWaveformDisplayPolicy::glowAlphas(cells, flash, cellCenterWeights, glowAlphas);
    double side = 0;
    for (std::size_t index = 0; index < cells.size(); ++index) {
        const VoiceWaveformGridCell& cell = cells[index];
        if (cell.intensity < VoiceWaveformDisplayPolicy::faintestGlowingIntensity) continue;
        const double alpha = std::min(intensityScale * glowAlphas[index], 0.34);
        if (!(alpha > VoiceWaveformDisplayPolicy::faintestDrawnGlowAlpha)) continue;
        const double r = radiusScale * std::max(cell.rect.width, cell.rect.height);
        // The radial gradient reaches 0 at r, inside the ellipse grown by r around the cell, so the sprite of
        // that gradient at full alpha, drawn at the cell's alpha, is the same glow.
        if (sprites.empty() || r != spriteRadius) {
            sprites.emplace_back(glowSprite(glow, r), glows.size());
            spriteRadius = r;
            side = sprites.back().first->pixelWidth() / spriteScale;
        }
        glows.push_back({nearestWholePixel((cell.rect.midX() - side / 2) * glowLayerScale),
                         nearestWholePixel((cell.rect.midY() - side / 2) * glowLayerScale), alpha});
    }
    // The glow layer and the dots.
    canvas.children.reserve(2);
    if (!glows.empty()) {
        auto layer = std::make_shared<Image>(Size{w, h}, glowLayerScale);
        for (std::size_t run = 0; run < sprites.size(); ++run) {
            const std::size_t begin = sprites[run].second;
            const std::size_t end = run + 1 < sprites.size() ? sprites[run + 1].second : glows.size();
            screenSprites(*layer, sprites[run].first, std::span(glows).subspan(begin, end - begin));
        }
        canvas.children.push_back(ImageNode{std::move(layer), {0, 0, w, h}, 1, BlendMode::screen, std::nullopt});
    }
    Size discSize{-1, -1};
    // The dots are placements of one disc, each in its own colour: a grid's cells share one size, and a cell of
    // another size would start a run of its own disc.
    MaskRunNode* dots = nullptr;
    // The dots' styles all at once, into one buffer per thread.
    thread_local std::vector<VoiceWaveformDotStyle> styles;
    VoiceWaveformDisplayPolicy::dotStyles(cells, snapshot.isActive, snapshot.palette, styles);
    for (std::size_t index = 0; index < cells.size(); ++index) {
        const VoiceWaveformGridCell& cell = cells[index];
        const VoiceWaveformDotStyle& style = styles[index];
        const double boost = 0.08 * flash;
        const Color color{std::min(style.red + boost, 1.0), std::min(style.green + boost, 1.0),
                          std::min(style.blue + boost, 1.0), std::min(style.alpha * (1 + 0.14 * flash), 1.0)};
        if (!(color.alpha > 0)) continue;
        if (!dots || cell.rect.width != discSize.width || cell.rect.height != discSize.height) {
            canvas.children.push_back(MaskRunNode{discSprite(cell.rect.width, cell.rect.height), {}});
            dots = &std::get<MaskRunNode>(canvas.children.back().content);
            dots->placements.reserve(cells.size() - index);
            discSize = {cell.rect.width, cell.rect.height};
        }
        dots->placements.push_back({{cell.rect.x, cell.rect.y, cell.rect.width, cell.rect.height}, color});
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
