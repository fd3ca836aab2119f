/*
 * Draws the loading dots as a function of the time since the animation started, so frames need no
 * stepping and a missed one does no harm. Starting and stopping set the clock and request a
 * redraw; each request raises a flag and calls the display handler if there is one. With a handler
 * a repeating timer makes further requests, while an owner without one calls draw() on its own
 * schedule. The wrapper ties the animation to its own lifetime and sets no handler.
 */
#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Overlay/VoiceLoadingPixelMatrixPolicy.h"

namespace kestrova {

using namespace drawing;

VoiceLoadingPixelMatrixView::VoiceLoadingPixelMatrixView(MainQueue& mainQueue, ReduceMotionProvider reduceMotion)
    : mainQueue_(mainQueue),
      reduceMotion_(std::move(reduceMotion)),
      self_(std::make_shared<VoiceLoadingPixelMatrixView*>(this)) {}

VoiceLoadingPixelMatrixView::~VoiceLoadingPixelMatrixView() { animationTimer_.cancel(); }

void VoiceLoadingPixelMatrixView::startAnimating() {
    // A repeated start must not reset the clock, or the wave would jump back to its beginning at
    // every update() of the wrapper.
    if (isAnimating_) return;
    isAnimating_ = true;
    animationStartedAt_ = mainQueue_.uptime();
    startAnimationTimerIfNeeded();
    isHidden_ = false;
    setNeedsDisplay();
}

void VoiceLoadingPixelMatrixView::stopAnimating() {
    if (!isAnimating_) return;
    // Cleared before the redraw request, so a handler that draws at once gets the empty picture
    // and the last dots disappear.
    isAnimating_ = false;
    animationTimer_.cancel();
    animationTimer_ = WorkItem();
    setNeedsDisplay();
}

// Swapping one handler for another keeps the running timer, since setNeedsDisplay() looks up the
// current handler at each request.
void VoiceLoadingPixelMatrixView::setDisplayHandler(std::function<void()> handler) {
    displayHandler_ = std::move(handler);
    if (!displayHandler_) {
        animationTimer_.cancel();
        animationTimer_ = WorkItem();
    } else if (isAnimating_) {
        startAnimationTimerIfNeeded();
    }
}

// Without a display handler a firing would only raise the flag nobody reads: no timer then.
void VoiceLoadingPixelMatrixView::startAnimationTimerIfNeeded() {
    if (animationTimer_.isValid() || !displayHandler_) return;
    std::weak_ptr<VoiceLoadingPixelMatrixView*> weak = self_;
    MainQueue* queue = &mainQueue_;
    animationTimer_ = mainQueue_.scheduleRepeating(redrawInterval, [weak, queue] {
        // A firing already queued when the animation stops, or when the view goes, changes nothing.
        queue->post([weak] {
            if (const auto view = weak.lock(); view && (*view)->isAnimating_) (*view)->setNeedsDisplay();
        });
    });
}

// The flag and count are updated before the handler runs, so a handler that draws and clears the
// flag leaves it cleared.
void VoiceLoadingPixelMatrixView::setNeedsDisplay() {
    needsDisplay_ = true;
    ++displayRequestCount_;
    if (displayHandler_) displayHandler_();
}

// Full opacity stays 1 (0.58 + 0.42), while lower values are dimmed further: 0.5 becomes 0.5 *
// (0.29 + 0.42) = 0.355. The cap holds results at 1 for inputs above 1.
double VoiceLoadingPixelMatrixView::dotAlpha(double scanOpacity) {
    return std::min(scanOpacity * (0.58 * scanOpacity + 0.42), 1.0);
}

Node VoiceLoadingPixelMatrixView::draw(Size bounds) const {
    // Asked at each draw, so a changed motion setting shows in the next picture without a restart.
    const bool reduce = reduceMotion_ && reduceMotion_();
    const double elapsed = isAnimating_ ? mainQueue_.uptime() - animationStartedAt_ : 0;
    return drawPicture(bounds, elapsed, reduce, isAnimating_);
}

Node VoiceLoadingPixelMatrixView::drawPicture(Size bounds, double elapsed, bool reduceMotion, bool isAnimating) {
    GroupNode group;
    const double side = std::min(drawing::finiteOrZero(bounds.width), drawing::finiteOrZero(bounds.height));
    // Written as a negated comparison so that a NaN side also yields the empty group. For bounds
    // of 36 x 24 the side is 24, the offset (6, 0) and the scale 2.
    if (!(side > 0.5) || !isAnimating) return group;
    // A square of that side centred in the bounds, drawn in a 12 x 12 space; the grid's rows count upwards, so
    // row 0 is the bottom row.
    group.offset = {(bounds.width - side) / 2, (bounds.height - side) / 2};
    group.scaleX = side / intrinsicSide;
    group.scaleY = side / intrinsicSide;
    for (const VoiceLoadingPixelMatrixCell& cell :
         VoiceLoadingPixelMatrixPolicy::cells({0, 0, intrinsicSide, intrinsicSide})) {
        const double opacity = VoiceLoadingPixelMatrixPolicy::scanOpacity(elapsed, cell.diagonalBand, reduceMotion);
        if (!(opacity > 0.003)) continue;
        const double diameter = cell.rect.width * VoiceLoadingPixelMatrixPolicy::litDotScale;
        const double centerX = cell.rect.x + cell.rect.width / 2;
        // Flips the cell's centre for drawing with y down: a centre 2 above the bottom lands at y
        // = 10 of 12.
        const double centerY = intrinsicSide - (cell.rect.y + cell.rect.height / 2);
        group.children.push_back(FillNode{
            Shape::ellipse({centerX - diameter / 2, centerY - diameter / 2, diameter, diameter}),
            Color::white(dotAlpha(opacity))});
    }
    return group;
}

LoadingPixelMatrixRepresentable::LoadingPixelMatrixRepresentable(
    MainQueue& mainQueue, VoiceLoadingPixelMatrixView::ReduceMotionProvider reduceMotion)
    : view_(std::make_unique<VoiceLoadingPixelMatrixView>(mainQueue, std::move(reduceMotion))) {
    // With no display handler set, this starts the clock and raises the redraw flag but creates no
    // timer.
    view_->startAnimating();
}

LoadingPixelMatrixRepresentable::~LoadingPixelMatrixRepresentable() { view_->stopAnimating(); }

} // namespace kestrova
