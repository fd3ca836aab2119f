// Drawing the legacy panel: where the surface and its rows lie on the stage at a moment, the node tree of the
// whole stage, frames for the panel, and clicks on the drawn controls.
#include <algorithm>
#include <cmath>

#include "KestrovaHost/LegacyOverlay/LegacyPanelSurfaceViews.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"
#include "KestrovaHost/OverlayScenes/BrailleScrambleText.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

using namespace drawing;

namespace {
constexpr Size stage{VoiceWaveformDisplayPolicy::stageSize.width, VoiceWaveformDisplayPolicy::stageSize.height};
// Margin on both sides of the text: 6 + 376 + 6 gives 388, the width of the actions row, so the
// two line up.
constexpr double textInsetHorizontal = 6;
constexpr double textWidth = 376;
constexpr double actionsWidth = 388;
constexpr double actionsHeight = 22;
constexpr double copyButtonSide = 22;
using legacy_panel_rows::indicatorSide;
using legacy_panel_rows::rowSpacing;
constexpr double buttonVerticalPadding = 3;
const Color linkColor{0.04, 0.52, 1.0, 0.95};

Rect offsetRect(Rect r, Point by) { return {r.x + by.x, r.y + by.y, r.width, r.height}; }
// The right and bottom edges are excluded, so adjoining rectangles never share a point and an
// empty one contains none.
bool contains(Rect r, Point p) { return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY(); }

TextStyle labelStyle(Color color) { return OverlaySceneStyle::text(13, FontWeight::medium, color); }
} // namespace

// Rectangles in the surface's coordinates (origin at its top left), except `surface`, which is on the stage.
struct LegacyVoiceCaptionPanelController::StageLayout {
    Rect surface;
    double cornerRadius = 0;
    Rect transcript;
    // The optional rectangles are empty when their row or control is not shown. The loading row
    // and its label are computed regardless, so callers test views_.loadingRow.hidden themselves.
    std::optional<Rect> actions;
    std::optional<Rect> copyButton;
    std::optional<Rect> waveformRow;
    Rect loadingRow;
    std::optional<Rect> indicator;
    Rect label;
    std::optional<Rect> retryButton;
};

// Computes the geometry from the animated sizes at one moment. Drawing, click handling and the
// ...OnStage getters all go through it, so a change here moves what is seen and what can be
// clicked together.
LegacyVoiceCaptionPanelController::StageLayout LegacyVoiceCaptionPanelController::layout(double time) const {
    StageLayout result;
    const double w = std::max(views_.presentedWidth.value(time), 0.0);
    const double h = std::max(views_.presentedHeight.value(time), 0.0);
    // Centred across the stage and resting on its bottom edge: a surface growing from 40 to 100
    // points high moves its top up by 60 while the bottom stays put.
    result.surface = {(stage.width - w) / 2, stage.height - h, w, h};
    result.cornerRadius = KestrovaPanelSurfaceView::tintCornerRadius(surfaceCornerRadius(h), h);

    // The stack lays its shown rows out from the top, centred, with its spacing between them.
    double y = views_.stackInsetTop;
    // Each call advances y, so the order of the calls is the order of the rows. With an inset of 8
    // and spacing of 4, a 40-point first row puts the next one at 52. A row wider than the surface
    // gets a negative x, as a 236-point row in a 146-point surface starts at -45.
    const auto place = [&](double width, double height) {
        const Rect rect{(w - width) / 2, y, width, height};
        y += height + views_.stackSpacing;
        return rect;
    };
    // Placed even at zero height, so the rows after it still start one spacing below the inset.
    result.transcript = place(views_.transcriptContainerWidth, std::max(views_.presentedTextHeight.value(time), 0.0));
    if (!views_.contextualActionsHidden) {
        result.actions = place(actionsWidth, actionsHeight);
        result.copyButton = Rect{result.actions->maxX() - copyButtonSide,
                                 result.actions->midY() - copyButtonSide / 2, copyButtonSide, copyButtonSide};
    }
    if (!views_.waveformContainerHidden) result.waveformRow = place(views_.waveformWidth, views_.waveformHeight);

    // The loading row, centred on the surface: indicator, label and button with 8 points between them.
    const bool showsIndicator = !loadingPixelMatrixView_->isHidden();
    const bool showsButton = !views_.retryButtonHidden;
    const Size buttonSize = OverlaySceneStyle::pillButtonSize(views_.retryButtonTitle, buttonVerticalPadding);
    // Width taken by the indicator and the button, each with its gap to the label; the label gets
    // what remains.
    const double others = (showsIndicator ? indicatorSide + rowSpacing : 0) +
                          (showsButton ? std::max(buttonSize.width, 0.0) + rowSpacing : 0);
    // A long label is cut to the space left: on a 300-point surface with 40 of padding and 70 for
    // the others, it gets at most 190. The inner max keeps the upper bound from falling below
    // zero, which std::clamp does not allow.
    const double labelWidth = std::clamp(measuredStatusTextWidth(views_.loadingLabelText), 0.0,
                                         std::max(w - VoiceWaveformDisplayPolicy::statusPanelHorizontalPadding - others,
                                                  0.0));
    const double rowWidth = others + labelWidth;
    // x runs from left to right through the centred row; a hidden indicator takes neither width
    // nor gap.
    double x = (w - rowWidth) / 2;
    result.loadingRow = {x, h / 2 - 11, rowWidth, 22};
    if (showsIndicator) {
        result.indicator = Rect{x, h / 2 - indicatorSide / 2, indicatorSide, indicatorSide};
        x += indicatorSide + rowSpacing;
    }
    // Only the font's line height is needed, so the colour given here has no effect.
    const double labelHeight = fontMetrics(labelStyle(Color::white())).lineHeight();
    result.label = {x, h / 2 - labelHeight / 2, labelWidth, labelHeight};
    x += labelWidth + rowSpacing;
    if (showsButton) result.retryButton = Rect{x, h / 2 - buttonSize.height / 2, buttonSize.width, buttonSize.height};
    return result;
}

// Builds the tree from back to front: surface, text stack, glow, loading row. The stack and the
// loading row are separate groups with their own opacity, so one can fade out while the other
// fades in.
Node LegacyVoiceCaptionPanelController::drawStage() const {
    // Read once, so the layout and the opacities, scroll and scale taken with it belong to the
    // same moment.
    const double t = now();
    const StageLayout l = layout(t);
    const Size surface{l.surface.width, l.surface.height};

    GroupNode content;
    content.children.push_back(KestrovaPanelSurfaceView::draw(surface, l.cornerRadius));

    if (!views_.stack.hidden) {
        GroupNode stack;
        stack.opacity = views_.stack.alpha.value(t);
        // The 236-point waveform row is wider than the 146-point capsule: what lies beyond the surface would show
        // on the desktop beside the pill, so the content is kept inside the surface's outline.
        stack.clip = Shape::roundedRectangle({0, 0, surface.width, surface.height}, l.cornerRadius);
        if (!views_.transcriptScroll.hidden && l.transcript.height > 0) {
            GroupNode area;
            area.offset = {l.transcript.x, l.transcript.y};
            area.clip = Shape::rectangle({0, 0, l.transcript.width, l.transcript.height});
            GroupNode scroll;
            scroll.opacity = views_.transcriptScroll.alpha.value(t);
            // Scrolling moves the text up inside the clipped area: an inset of 4 and a scroll of
            // 30 put its top at -26. clickStage undoes this same shift and must change with it.
            const Rect frame{textInsetHorizontal, views_.textInsetVertical - views_.scrollOffset.value(t), textWidth, 0};
            // A scramble frame takes the place of the real text and carries no link spans, since
            // the link ranges are offsets into textContent.
            if (views_.scrambleFrame) {
                const TextStyle style = transcriptTextStyle();
                TextNode text = BrailleScrambleAttributedStringBuilder::make(*views_.scrambleFrame, style, style.color,
                                                                             style.lineSpacing);
                text.frame = frame;
                scroll.children.push_back(std::move(text));
            } else {
                TextNode text{views_.textContent, transcriptTextStyle(), frame, {}, {}};
                for (const auto& link : views_.textLinks) text.spans.push_back({link.start, link.end, linkColor, true});
                scroll.children.push_back(std::move(text));
            }
            area.children.push_back(std::move(scroll));
            // The fade is added to the area and not to the scrolling group, so it stays at the top
            // edge and keeps its own opacity while the text moves beneath it.
            if (!views_.topFade.hidden) {
                if (auto fade = TranscriptTopFadeOverlayView::draw({l.transcript.width, l.transcript.height})) {
                    GroupNode faded;
                    faded.opacity = views_.topFade.alpha.value(t);
                    faded.children.push_back(std::move(*fade));
                    area.children.push_back(std::move(faded));
                }
            }
            stack.children.push_back(std::move(area));
        }
        if (l.copyButton) {
            stack.children.push_back(ContextualResultScene::copySymbol(*l.copyButton,
                                                                       views_.copySymbol == CopySymbol::copied,
                                                                       views_.copyTint));
        }
        if (l.waveformRow) {
            GroupNode waveform;
            // The bleeds shift the drawing's edges against the row. For a 40-point row with a top
            // bleed of 4 and a bottom bleed of 6, the waveform starts 4 lower and is 42 high,
            // ending 6 below the row.
            waveform.offset = {l.waveformRow->x, l.waveformRow->y + views_.waveformTopBleed};
            waveform.children.push_back(waveformView_->draw(
                {l.waveformRow->width, l.waveformRow->height - views_.waveformTopBleed + views_.waveformBottomBleed}));
            stack.children.push_back(std::move(waveform));
        }
        content.children.push_back(std::move(stack));
    }
    // Added outside the stack, so the stack's clip and opacity do not apply to it.
    if (!views_.loadingGlowHidden) {
        const LoadingCapsuleGlowContentView glow(views_.loadingGlowActive, std::nullopt, true, reduceMotion());
        content.children.push_back(glow.body(surface, t));
    }
    if (!views_.loadingRow.hidden) {
        GroupNode row;
        row.opacity = views_.loadingRow.alpha.value(t);
        if (l.indicator) {
            GroupNode dots;
            dots.offset = {l.indicator->x, l.indicator->y};
            dots.children.push_back(loadingPixelMatrixView_->draw({indicatorSide, indicatorSide}));
            row.children.push_back(std::move(dots));
        }
        TextStyle style = labelStyle(views_.loadingLabelColor);
        row.children.push_back(TextNode{views_.loadingLabelText, style, {l.label.x, l.label.y, std::max(l.label.width, 1.0), 0}, {}, {}});
        if (l.retryButton) {
            row.children.push_back(OverlaySceneStyle::pillButton(views_.retryButtonTitle, *l.retryButton,
                                                                 buttonVerticalPadding));
        }
        content.children.push_back(std::move(row));
    }

    // The surface fades and scales about its centre.
    GroupNode centred;
    // Moves the surface's centre to the origin, so that the scale in the next group works around
    // it. At scale 0.5, the left edge of a 200-point surface goes from -100 to -50, and the offset
    // then puts the centre back in its place on the stage.
    centred.offset = {-surface.width / 2, -surface.height / 2};
    centred.children.push_back(std::move(content));
    GroupNode scaled;
    scaled.offset = {l.surface.midX(), l.surface.midY()};
    scaled.scaleX = scaled.scaleY = views_.surfaceScale.value(t);
    scaled.opacity = views_.surfaceAlpha.value(t);
    scaled.children.push_back(std::move(centred));
    GroupNode root;
    root.children.push_back(std::move(scaled));
    return root;
}

// Draws the whole stage, whatever the surface's current size, into a new image on each call.
std::shared_ptr<Image> LegacyVoiceCaptionPanelController::renderFrame(double scale) const {
    auto image = std::make_shared<Image>(stage, scale);
    render(drawStage(), *image);
    return image;
}

// May be called again to change the scale: a running timer is left alone and its next tick reads
// the new value.
void LegacyVoiceCaptionPanelController::startDrawingFrames(double scale) {
    drawsFrames_ = true;
    frameScale_ = scale;
    updateFrameTimer();
    // Shows a visible panel's first frame at once instead of waiting for the first tick.
    if (isVisible()) panel_->displayFrame(renderFrame(frameScale_));
}

// Called whenever the panel is ordered in or out: the timer runs exactly while frames are wanted and the panel is
// visible, so a hidden panel costs no wakeups.
void LegacyVoiceCaptionPanelController::updateFrameTimer() {
    if (!drawsFrames_ || !isVisible()) {
        frameDrawingTimer_.cancel();
        frameDrawingTimer_ = WorkItem();
        frameAllocations_.reset();
        return;
    }
    // Repeated calls while the panel stays visible must not restart the timer or its allocation
    // record.
    if (isFrameTimerRunning()) return;
    frameAllocations_.emplace();
    const auto weak = weakSelf();
    frameDrawingTimer_ = mainQueue_.scheduleRepeating(1.0 / 60, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        ++self->frameTimerTickCount_;
        // A tick that finds the panel hidden stops the timer through the same path and draws
        // nothing.
        if (!self->isVisible()) {
            self->updateFrameTimer();
            return;
        }
        self->panel_->displayFrame(self->renderFrame(self->frameScale_));
    });
}

Rect LegacyVoiceCaptionPanelController::surfaceRectOnStage() const { return layout(now()).surface; }

Rect LegacyVoiceCaptionPanelController::transcriptRectOnStage() const {
    const StageLayout l = layout(now());
    return offsetRect(l.transcript, {l.surface.x, l.surface.y});
}

// An empty rectangle stands for a hidden row; otherwise the surface's origin is added to turn
// surface coordinates into stage coordinates.
Rect LegacyVoiceCaptionPanelController::waveformRowRectOnStage() const {
    const StageLayout l = layout(now());
    return l.waveformRow ? offsetRect(*l.waveformRow, {l.surface.x, l.surface.y}) : Rect{};
}

Rect LegacyVoiceCaptionPanelController::copyButtonRectOnStage() const {
    const StageLayout l = layout(now());
    return l.copyButton ? offsetRect(*l.copyButton, {l.surface.x, l.surface.y}) : Rect{};
}

// layout() places the button even while the loading row is hidden, so that is tested here too.
Rect LegacyVoiceCaptionPanelController::retryButtonRectOnStage() const {
    const StageLayout l = layout(now());
    return l.retryButton && !views_.loadingRow.hidden ? offsetRect(*l.retryButton, {l.surface.x, l.surface.y})
                                                      : Rect{};
}

Rect LegacyVoiceCaptionPanelController::loadingRowRectOnStage() const {
    const StageLayout l = layout(now());
    return offsetRect(l.loadingRow, {l.surface.x, l.surface.y});
}

// Tries the retry button, the copy button and then the links, and returns true once one has
// handled the click. The point is in stage coordinates, with the origin at the top left.
bool LegacyVoiceCaptionPanelController::clickStage(Point point) {
    // A passive panel lets every click through.
    if (panel_->ignoresMouseEvents() || !isVisible()) return false;
    const StageLayout l = layout(now());
    const Point local{point.x - l.surface.x, point.y - l.surface.y};
    if (!views_.loadingRow.hidden && l.retryButton && contains(*l.retryButton, local)) {
        performRetryAction();
        return true;
    }
    if (!views_.stack.hidden && l.copyButton && contains(*l.copyButton, local)) {
        copyContextualResult();
        return true;
    }
    // During a scramble the glyphs on screen are not those of textContent, so a hit there could
    // land on the wrong link.
    if (!views_.stack.hidden && !views_.transcriptScroll.hidden && !views_.scrambleFrame &&
        contains(l.transcript, local)) {
        // Must have the style and width used in drawStage, or its lines would break elsewhere and
        // the index would not match the glyph seen.
        const TextNode text{views_.textContent, transcriptTextStyle(),
                            {0, 0, textWidth, 0}, {}, {}};
        // Reverses the text offset of drawStage. With the transcript at y 10, an inset of 4 and a
        // scroll of 30, a click at local y 34 falls at 34 - 10 - 4 + 30 = 50 in the text.
        const Point inText{local.x - l.transcript.x - textInsetHorizontal,
                           local.y - l.transcript.y - views_.textInsetVertical + views_.scrollOffset.value(now())};
        if (const auto index = textByteIndexAt(text, inText)) {
            for (const auto& link : views_.textLinks) {
                // The end of a range is exclusive: a link from 5 to 9 takes bytes 5 to 8. Text
                // outside the links leaves the click unhandled.
                if (*index >= link.start && *index < link.end) return textViewClickedOnLink(link.url);
            }
        }
    }
    return false;
}

} // namespace kestrova
