// The surface's size: applied at once, animated with the frame-stepped out-curve or as one animation group on
// the state-transition curve, retargeted, finished and cancelled, and the "panelSizeChanged" record.
#include <cmath>

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

namespace kestrova {

namespace {
using Curve = OverlayAnimationCurve;
constexpr double defaultResizeDuration = 0.28;
constexpr double frameTimerInterval = 0.016;

bool withinTolerance(ScreenSize a, ScreenSize b) { return !OverlayPlacementPolicy::sizeDiffers(a, b); }

// Drops the fraction instead of rounding, so 199.8 by 47.2 gives "199x47". finiteOrZero comes
// first because casting a NaN or an infinity to an integer is undefined.
std::string wholeSize(ScreenSize size) {
    return std::to_string(static_cast<long long>(std::trunc(finiteOrZero(size.width)))) + "x" +
           std::to_string(static_cast<long long>(std::trunc(finiteOrZero(size.height))));
}
} // namespace

double LegacyVoiceCaptionPanelController::easedFraction(PanelResizeEasing easing, double progress) {
    return OverlayAnimationCurve::value(easing == PanelResizeEasing::aggressiveOut ? Curve::Kind::aggressiveOut
                                                                                  : Curve::Kind::panelStateTransition,
                                        progress);
}

// Writes the layout height and the drawn height together, for changes without animation and for
// single frames; animatePanelSizeWithCoreAnimation sets the two apart.
void LegacyVoiceCaptionPanelController::setTextHeight(double height) {
    views_.textHeight = height;
    views_.presentedTextHeight.set(height);
}

// Makes the layout size and the drawn size agree at once. The frame-stepped resize calls it for
// each frame, and every finished resize ends here with the exact target.
void LegacyVoiceCaptionPanelController::applyRootSize(ScreenSize size, bool refreshDisplay) {
    size = finiteSize(size);
    currentPanelSize_ = size;
    views_.rootWidth = size.width;
    views_.rootHeight = size.height;
    views_.presentedWidth.set(size.width);
    views_.presentedHeight.set(size.height);
    views_.cornerRadius = surfaceCornerRadius(size.height);
    updateWaveformWidth(size.width);
    // An anchored frame is computed from the size, so it has to follow each change.
    if (contextualAnchorRect_) positionOverlay(size);
    (void)refreshDisplay; // frames are drawn from the model at the next display tick
}

void LegacyVoiceCaptionPanelController::emitPanelSizeChanged(ScreenSize from, ScreenSize to) {
    emitOverlayEvent("panelSizeChanged",
                     "scene=" + overlayDiagnosticSceneName_ + " from=" + wholeSize(from) + " to=" + wholeSize(to));
}

// A target within tolerance of the current size does nothing, not even a record. Otherwise the
// change is recorded and then animated, applied at once, or handed to the resize already running.
void LegacyVoiceCaptionPanelController::updatePanelSize(ScreenSize target, bool animated, bool animateWidthOnly,
                                                        std::optional<double> duration) {
    target = finiteSize(target);
    const ScreenSize current = visualPanelSize();
    if (withinTolerance(current, target)) return;
    emitPanelSizeChanged(current, target);
    if (animated && isVisible() && !reduceMotion()) {
        // The last argument is false because the size change was recorded just above; true would
        // record it twice.
        animatePanelSize(current, target, duration.value_or(defaultResizeDuration), animateWidthOnly,
                         PanelResizeEasing::stateTransition, std::nullopt, std::nullopt, nullptr, false);
        return;
    }
    if (!panelResizeFrameTimer_.isValid() && !isCoreAnimationPanelResizeInFlight_) {
        cancelPanelResizeAnimation();
        applyRootSize(target, true);
        return;
    }
    // A resize is under way, so even a request without animation redirects it instead of jumping,
    // and its completion is kept.
    retargetPanelResize(target, std::nullopt);
}

void LegacyVoiceCaptionPanelController::animatePanelSize(ScreenSize, ScreenSize to, std::optional<double> duration,
                                                         bool animateWidthOnly, PanelResizeEasing easing,
                                                         std::optional<double> textHeightFrom,
                                                         std::optional<double> textHeightTo,
                                                         std::function<void()> completion, bool emitDiagnostic) {
    to = finiteSize(to);
    const double seconds = duration.value_or(defaultResizeDuration);
    // Cancelling comes before the new completion is stored, since it clears that member. The
    // completion of the replaced resize is dropped without being run.
    cancelPanelResizeAnimation();
    panelResizeCompletion_ = std::move(completion);
    // The start is always what the surface holds now, whatever the caller thought it was.
    const ScreenSize start = visualPanelSize();
    if (withinTolerance(start, to)) {
        // Nothing is left to animate, but finishing still applies the exact target and text height
        // and runs the completion.
        finishPanelResizeAnimation(to, textHeightTo, panelResizeCompletion_);
        return;
    }
    if (emitDiagnostic) emitPanelSizeChanged(start, to);
    if (easing == PanelResizeEasing::stateTransition) {
        animatePanelSizeWithCoreAnimation(to, seconds, textHeightFrom, textHeightTo, panelResizeCompletion_);
        return;
    }
    if (textHeightFrom) setTextHeight(*textHeightFrom);
    activePanelResize_ = ActivePanelResize{start, to, now(), seconds, easing, animateWidthOnly, textHeightFrom,
                                           textHeightTo};
    const auto weak = weakSelf();
    const auto step = [weak] {
        if (const auto self = weak.lock()) self->stepPanelResizeAnimation();
    };
    panelResizeFrameTimer_ = mainQueue_.scheduleRepeating(frameTimerInterval, step);
    // The timer's first fire comes at once (on the next turn of the queue), then every 16 ms.
    const WorkItem timer = panelResizeFrameTimer_;
    mainQueue_.post([weak, timer] {
        const auto self = weak.lock();
        if (self && !timer.isCancelled()) self->stepPanelResizeAnimation();
    });
}

void LegacyVoiceCaptionPanelController::stepPanelResizeAnimation() {
    // A step may still arrive after the resize was cancelled or finished.
    if (!panelResizeFrameTimer_.isValid() || panelResizeFrameTimer_.isCancelled() || !activePanelResize_) return;
    const ActivePanelResize resize = *activePanelResize_;
    // Progress runs from 0 to 1 by elapsed time, so 0.07 s into 0.28 s is 0.25. A duration of zero
    // counts as complete and avoids dividing by it.
    const double progress =
        resize.duration > 0 ? std::clamp((now() - resize.startTime) / resize.duration, 0.0, 1.0) : 1.0;
    const double e = easedFraction(resize.easing, progress);
    // The eased fraction, not the raw progress, scales the distance: from 100 to 200 wide, a
    // fraction of 0.25 gives 125.
    const ScreenSize size{resize.fromSize.width + (resize.toSize.width - resize.fromSize.width) * e,
                          resize.fromSize.height + (resize.toSize.height - resize.fromSize.height) * e};
    if (resize.textHeightFrom && resize.textHeightTo) {
        setTextHeight(*resize.textHeightFrom + (*resize.textHeightTo - *resize.textHeightFrom) * e);
    }
    applyRootSize(size, true);
    if (progress >= 1) {
        // The timer is cleared before finishing, because the completion may start a new resize
        // whose own timer must survive.
        panelResizeFrameTimer_.cancel();
        panelResizeFrameTimer_ = WorkItem();
        finishPanelResizeAnimation(resize.toSize, resize.textHeightTo, panelResizeCompletion_);
    }
}

// Gives the layout its final size now and lets the drawn size follow the curve. A delayed block
// finishes the resize, unless the generation has changed by then.
void LegacyVoiceCaptionPanelController::animatePanelSizeWithCoreAnimation(ScreenSize target, double duration,
                                                                          std::optional<double> textHeightFrom,
                                                                          std::optional<double> textHeightTo,
                                                                          std::function<void()> completion) {
    // This also clears panelResizeCompletion_, which callers may have just set; the by-value
    // parameter keeps the function so that the next line can restore it.
    cancelPanelResizeAnimation();
    panelResizeCompletion_ = std::move(completion);
    const ScreenSize start = visualPanelSize();
    if (withinTolerance(start, target)) {
        finishPanelResizeAnimation(target, textHeightTo, panelResizeCompletion_);
        return;
    }
    const double t = now();
    activePanelResize_ = ActivePanelResize{start,         target,       t, duration, PanelResizeEasing::stateTransition,
                                           false,         textHeightFrom, textHeightTo};
    // Redraws stay suspended until the resize is finished or cancelled, both of which call
    // resumeWaveformRedraws.
    waveformView_->redrawSuspended = true;
    if (textHeightFrom) setTextHeight(*textHeightFrom);
    const auto generation = ++panelResizeAnimationGeneration_;
    isCoreAnimationPanelResizeInFlight_ = true;
    // The constraints hold the target at once; what shows follows the curve from where the surface is.
    views_.rootWidth = target.width;
    views_.rootHeight = target.height;
    views_.presentedWidth.animate(target.width, t, duration, Curve::Kind::panelStateTransition);
    views_.presentedHeight.animate(target.height, t, duration, Curve::Kind::panelStateTransition);
    if (textHeightTo) {
        views_.textHeight = *textHeightTo;
        views_.presentedTextHeight.animate(*textHeightTo, t, duration, Curve::Kind::panelStateTransition);
    }
    // The corner radius and the anchored frame take their target values at once; they do not
    // follow the curve.
    views_.cornerRadius = surfaceCornerRadius(target.height);
    if (contextualAnchorRect_) positionOverlay(target);
    runAfter(duration, [generation, target, textHeightTo](LegacyVoiceCaptionPanelController& self) {
        // A newer resize or a cancel raised the generation and took over.
        if (self.panelResizeAnimationGeneration_ != generation) return;
        self.finishPanelResizeAnimation(target, textHeightTo, self.panelResizeCompletion_);
    });
}

void LegacyVoiceCaptionPanelController::resumeWaveformRedraws() {
    if (!waveformView_->redrawSuspended) return;
    waveformView_->redrawSuspended = false;
}

// Shared end of both kinds of resize. The completion is taken by value, so clearing the member
// below does not destroy the function about to run.
void LegacyVoiceCaptionPanelController::finishPanelResizeAnimation(ScreenSize target,
                                                                   std::optional<double> textHeightTo,
                                                                   std::function<void()> completion) {
    // The running state is cleared first, so that a completion asking for another size finds the
    // surface idle and does not retarget a finished resize.
    activePanelResize_.reset();
    isCoreAnimationPanelResizeInFlight_ = false;
    resumeWaveformRedraws();
    if (textHeightTo) setTextHeight(*textHeightTo);
    applyRootSize(target, false);
    // Cleared before it runs, so a resize the completion starts keeps its own completion.
    panelResizeCompletion_ = nullptr;
    if (completion) completion();
}

// Stops either kind of resize where it stands and drops its completion without calling it. Code
// that still needs the completion must save it first, as retargetPanelResize does.
void LegacyVoiceCaptionPanelController::cancelPanelResizeAnimation() {
    panelResizeFrameTimer_.cancel();
    panelResizeFrameTimer_ = WorkItem();
    if (isCoreAnimationPanelResizeInFlight_) {
        // Turns the pending delayed finish into a no-op; otherwise it would later force the old
        // target.
        ++panelResizeAnimationGeneration_;
        // The layout already holds the target, so the size on screen is written back. A growth
        // from 28 to 200 stopped when 120 is showing stays at 120 instead of jumping to 200.
        commitPresentedPanelSize();
        isCoreAnimationPanelResizeInFlight_ = false;
    }
    // Unlike the size, the drawn text height is not frozen midway; it takes the layout height.
    views_.presentedTextHeight.set(views_.textHeight);
    activePanelResize_.reset();
    panelResizeCompletion_ = nullptr;
    resumeWaveformRedraws();
}

ScreenSize LegacyVoiceCaptionPanelController::presentedPanelSize() const {
    const double t = now();
    const ScreenSize presented{views_.presentedWidth.value(t), views_.presentedHeight.value(t)};
    // A drawn size of 0.5 or less in either direction is not usable as a starting point, so 0 by
    // 47 falls back to visualPanelSize.
    if (presented.width > 0.5 && presented.height > 0.5) return presented;
    return visualPanelSize();
}

// Writes the sizes and corner radius as applyRootSize does, but neither moves the panel nor
// updates the waveform width.
void LegacyVoiceCaptionPanelController::commitPresentedPanelSize() {
    const ScreenSize size = presentedPanelSize();
    currentPanelSize_ = size;
    views_.rootWidth = size.width;
    views_.rootHeight = size.height;
    views_.presentedWidth.set(size.width);
    views_.presentedHeight.set(size.height);
    views_.cornerRadius = surfaceCornerRadius(size.height);
}

// Redirects a running resize and does nothing when idle. A resize on the state-transition curve is
// cancelled and started anew, while a frame-stepped one keeps its timer and gets new values.
void LegacyVoiceCaptionPanelController::retargetPanelResize(std::optional<ScreenSize> target,
                                                            std::optional<double> textHeightTo) {
    if (isCoreAnimationPanelResizeInFlight_) {
        const ScreenSize newTarget = target ? finiteSize(*target)
                                            : (activePanelResize_ ? activePanelResize_->toSize : visualPanelSize());
        // The completion, text heights and duration are collected before the cancel below, which
        // clears the completion and the active resize.
        auto completion = panelResizeCompletion_;
        const double textHeightNow = views_.textHeight;
        const std::optional<double> textEnd =
            textHeightTo ? textHeightTo : (activePanelResize_ ? activePanelResize_->textHeightTo : std::nullopt);
        const double duration = activePanelResize_ ? activePanelResize_->duration : defaultResizeDuration;
        cancelPanelResizeAnimation();
        panelResizeCompletion_ = completion;
        if (withinTolerance(visualPanelSize(), newTarget)) {
            // The surface is already at the new target, so the resize ends here and its completion
            // still runs.
            finishPanelResizeAnimation(newTarget, textEnd, completion);
            return;
        }
        // The full duration again, from the size on screen.
        animatePanelSizeWithCoreAnimation(newTarget, duration, textHeightNow, textEnd, completion);
        return;
    }
    if (!activePanelResize_) return;
    ActivePanelResize resize = *activePanelResize_;
    if (target) resize.toSize = finiteSize(*target);
    resize.fromSize = visualPanelSize();
    // The clock starts over with the same duration: a 0.28 s resize redirected after 0.1 s ends
    // 0.38 s after it began.
    resize.startTime = now();
    if (textHeightTo) {
        resize.textHeightFrom = views_.textHeight;
        resize.textHeightTo = textHeightTo;
    }
    activePanelResize_ = resize;
}

// Both dimensions are passed on, so the width moves alone only if the surface already has the
// target's height, as the entrance arranges beforehand.
void LegacyVoiceCaptionPanelController::animateRootWidth(ScreenSize target, std::optional<double> duration) {
    animatePanelSize(visualPanelSize(), target, duration.value_or(defaultResizeDuration), false,
                     PanelResizeEasing::stateTransition, std::nullopt, std::nullopt, nullptr, true);
}

} // namespace kestrova
