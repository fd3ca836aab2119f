// The compact capture presentations, the passive panel they share, the width-grow entrance, the cross-fade between
// the content stack and the loading row, and where the panel stands: at the bottom of a screen, next to an anchor
// rectangle, or under the pointer.
#include <cmath>

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"
#include "KestrovaCore/Overlay/VoiceLoadingPixelMatrixPolicy.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

namespace kestrova {

namespace {
using Placement = OverlayPlacementPolicy;
using Curve = OverlayAnimationCurve;
constexpr ScreenSize stageSize = VoiceWaveformDisplayPolicy::stageSize;
constexpr double crossFadeDuration = 0.28;
constexpr double entranceDuration = 0.3;

// An empty rectangle lets the pointer position go through the same anchor code as a real
// rectangle.
ScreenRect pointRect(ScreenPoint p) { return {p.x, p.y, 0, 0}; }
} // namespace

// The order matters: the pending hide is disarmed first, then the passive panel gets its anchor
// and waveform presentation, and the entrance comes after both because it places and sizes the
// panel from them.
void LegacyVoiceCaptionPanelController::showCompactCapture(const std::optional<ScreenRect>& anchorRect,
                                                           WaveformPresentation presentation, const char* sceneName,
                                                           const char* eventName) {
    beginPresentation();
    cancelHideWorkItem();
    // A session already running is kept, so switching between the standard and mini captures stays
    // within one session. hideImmediately clears the start time, which makes the next presentation
    // begin a new one.
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    configurePassivePanel(anchorRect, presentation);
    overlayDiagnosticSceneName_ = sceneName;
    showRecordingContent();
    waveformView_->setActive(true);
    showWaveformPanelEntranceIfNeeded();
    emitOverlayEvent(eventName);
}

void LegacyVoiceCaptionPanelController::showOverlay(const std::optional<ScreenRect>& anchorRect) {
    showCompactCapture(anchorRect, WaveformPresentation::standard, "compactCaptureStandard", "showOverlay");
}

void LegacyVoiceCaptionPanelController::showMiniOverlay(const std::optional<ScreenRect>& anchorRect) {
    showCompactCapture(anchorRect, WaveformPresentation::mini, "compactCaptureMini", "showMiniOverlay");
}

void LegacyVoiceCaptionPanelController::showMouseFollowingOverlay() {
    beginPresentation();
    cancelHideWorkItem();
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    configurePassivePanel(pointRect(finitePoint(display_->mouseLocation())), WaveformPresentation::mini);
    overlayDiagnosticSceneName_ = "compactCaptureCursorFollow";
    // configurePassivePanel was given an anchor and so named the strategy "anchoredRect"; this
    // replaces it.
    overlayDiagnosticAnchorStrategyName_ = "followsMouse";
    setTranscriptText("");
    showRecordingContent();
    waveformView_->setActive(true);
    // Must follow configurePassivePanel, which stops any following, and precede the entrance, so
    // that the anchor is the current pointer position when the panel is placed.
    startFollowingMouse();
    showWaveformPanelEntranceIfNeeded();
    emitOverlayEvent("showMouseFollowingOverlay");
}

void LegacyVoiceCaptionPanelController::setWaveformRowShown(WaveformPresentation presentation) {
    views_.waveformContainerHidden = false;
    views_.waveformHeight = presentation == WaveformPresentation::mini ? 18 : 28;
}

// Brings the panel back to a state that takes no mouse input, shows no contextual result and is
// anchored to the given rectangle, or to none. Both the presentations and the hide and reset paths
// rely on it to undo what an interactive result had set.
void LegacyVoiceCaptionPanelController::configurePassivePanel(const std::optional<ScreenRect>& anchorRect,
                                                              WaveformPresentation presentation) {
    // Stopped before the anchor is written below, or a later timer tick would replace that anchor
    // with the pointer position.
    stopFollowingMouse();
    overlayDiagnosticAnchorStrategyName_ = anchorRect ? "anchoredRect" : "screenBottom";
    applyWaveformPresentation(presentation);
    showsWaveformInTextPanel_ = true;
    setWaveformRowShown(presentation);
    isInteractiveContextualResult_ = false;
    contextualAnchorRect_ = anchorRect ? std::optional(finiteRect(*anchorRect)) : std::nullopt;
    contextualResultText_.clear();
    views_.contextualActionsHidden = true;
    copyFeedbackTask_.cancel();
    copyFeedbackTask_ = WorkItem();
    resetCopyResultButton();
    panel_->setIgnoresMouseEvents(true);
    views_.panelIgnoresMouse = true;
    views_.textSelectable = false;
    removeOutsideClickMonitor();
}

void LegacyVoiceCaptionPanelController::resetLoadingIndicators() {
    views_.loadingGlowActive = false;
    views_.loadingGlowHidden = true;
    loadingPixelMatrixView_->setHidden(true);
    loadingPixelMatrixView_->stopAnimating();
}

void LegacyVoiceCaptionPanelController::showRecordingContent() {
    isLoadingPresentationActive_ = false;
    resetLoadingIndicators();
    if (showsWaveformInTextPanel_) setWaveformRowShown(waveformPresentation_);
    transition(StackViewID::loadingRow, StackViewID::stack);
}

// Cross-fades two views over 0.28 s. Both stay unhidden while the fade runs, and the outgoing one
// is hidden when it ends. Reduced motion sets the same end state at once.
void LegacyVoiceCaptionPanelController::transition(StackViewID from, StackViewID to) {
    if (from == to) return;
    // Raised even when motion is reduced, so an older fade cannot finish late. If loadingRow to
    // stack is generation 4 and the way back starts as 5 before 0.28 s have passed, the first
    // block finds 5 and does not hide the loading row now in use.
    const auto generation = ++stackTransitionGeneration_;
    stackView(to).hidden = false;
    if (reduceMotion()) {
        stackView(from).hidden = true;
        stackView(from).alpha.set(0);
        stackView(to).alpha.set(1);
        return;
    }
    const double t = now();
    stackView(to).alpha.set(0);
    stackView(from).alpha.animate(0, t, crossFadeDuration, Curve::Kind::panelFade);
    stackView(to).alpha.animate(1, t, crossFadeDuration, Curve::Kind::panelFade);
    runAfter(crossFadeDuration, [generation, from](LegacyVoiceCaptionPanelController& self) {
        // A later transition or collapse raised the generation: this view may be in use again.
        if (self.stackTransitionGeneration_ == generation) self.stackView(from).hidden = true;
    });
}

// Plays the growing entrance on the first presentation after a hide. When the panel is already in
// use, or motion is reduced, it is just placed at its current size and brought to the front.
void LegacyVoiceCaptionPanelController::showWaveformPanelEntranceIfNeeded() {
    if (!isPanelPresentedForUse_ && !reduceMotion()) {
        const bool mini = waveformPresentation_ == WaveformPresentation::mini;
        const ScreenSize target =
            mini ? VoiceWaveformDisplayPolicy::miniPanelSize : VoiceWaveformDisplayPolicy::compactPanelSize;
        positionOverlay(target);
        views_.surfaceAlpha.set(1);
        views_.surfaceScale.set(1);
        // The surface starts at the full target height but 22 or 28 wide, so the width alone
        // grows. This is set before the panel is ordered front, otherwise the full width could
        // show first.
        applyRootSize({mini ? 22.0 : 28.0, target.height}, true);
        orderPanelFront();
        // Once this is set, a repeated presentation takes the path below and does not start the
        // growth again.
        isPanelPresentedForUse_ = true;
        animateRootWidth(target, mini ? 0.3 : 0.28);
        return;
    }
    positionOverlay(currentPanelSize_);
    views_.surfaceAlpha.set(1);
    views_.surfaceScale.set(1);
    orderPanelFront();
    isPanelPresentedForUse_ = true;
}

std::vector<OverlayScreenDescriptor> LegacyVoiceCaptionPanelController::screens() const {
    // Every screen in the display's order; one without a number has an empty identifier, which no preferred
    // identifier matches and no record writes.
    std::vector<OverlayScreenDescriptor> result;
    for (const auto& screen : display_->screens()) {
        result.push_back({screen.displayNumber ? std::to_string(*screen.displayNumber) : std::string(), screen.name,
                          finiteRect(screen.frame), finiteRect(screen.visibleFrame)});
    }
    return result;
}

std::optional<OverlayScreenDescriptor> LegacyVoiceCaptionPanelController::preferredScreen() const {
    return Placement::screenMatching(screens(), preferredScreenID_);
}

// Leaves the choice of screen to the placement policy, which gets the screens, the pointer and the
// preferred identifier. It serves panels without an anchor and is the last resort when no screen
// is found for one.
ScreenRect LegacyVoiceCaptionPanelController::frameForOverlay() const {
    const OverlayPlacementContext context{screens(), finitePoint(display_->mouseLocation()), preferredScreenID_};
    return Placement::frameForOverlay(context, std::nullopt);
}

// Computes the panel's frame and applies it if the policy finds it worth moving. The size counts
// just for an anchored panel; without an anchor the frame does not depend on it, which is why the
// resize code repositions for anchors alone.
void LegacyVoiceCaptionPanelController::positionOverlay(ScreenSize size) {
    ScreenRect frame;
    if (!contextualAnchorRect_) {
        frame = frameForOverlay();
    } else {
        const auto all = screens();
        auto screen = Placement::screenContaining(all, *contextualAnchorRect_);
        // An anchor that lies on no screen is placed on the first one; with no screens at all,
        // frameForOverlay decides.
        if (!screen && !all.empty()) screen = all.front();
        frame = screen ? VoicePanelPositioningPolicy::contextualFrame(*contextualAnchorRect_, finiteSize(size),
                                                                      stageSize, screen->visibleFrame,
                                                                      VoiceWaveformDisplayPolicy::screenEdgeInset,
                                                                      Placement::contextualGap)
                       : frameForOverlay();
    }
    // While following a resting pointer the timer keeps asking for the same placement. Such
    // requests are counted as no-ops and do not reach the panel.
    if (!Placement::shouldApplyPanelFrame(lastAppliedPanelFrame_, frame)) {
        ++counters_.panelFrameNoopCount;
        return;
    }
    lastAppliedPanelFrame_ = frame;
    ++counters_.panelFrameApplyCount;
    // A frame applied while following raises both this counter and panelFrameApplyCount.
    if (followsMouse_) ++counters_.mouseFollowFrameApplyCount;
    panel_->setFrame(frame, 0);
}

// A visible panel is located by its own frame, a hidden one by where it would appear. Without an
// anchor that is the pointer's screen, or else the first; an anchor outside the screens gives
// nullopt, with no fallback.
std::optional<OverlayScreenDescriptor> LegacyVoiceCaptionPanelController::presentationScreen() const {
    const auto all = screens();
    std::optional<OverlayScreenDescriptor> screen;
    if (isVisible()) {
        screen = Placement::screenContaining(all, panel_->frame());
    } else if (!contextualAnchorRect_) {
        screen = Placement::screenContaining(all, pointRect(finitePoint(display_->mouseLocation())));
        if (!screen && !all.empty()) screen = all.front();
    } else {
        screen = Placement::screenContaining(all, *contextualAnchorRect_);
    }
    return screen;
}

std::optional<std::string> LegacyVoiceCaptionPanelController::resolvedPresentationScreenID() const {
    const auto screen = presentationScreen();
    // A screen without a display number has an empty identifier, which is reported as no screen
    // rather than as an empty string.
    if (!screen || screen->id.empty()) return std::nullopt;
    return screen->id;
}

void LegacyVoiceCaptionPanelController::startFollowingMouse() {
    followsMouse_ = true;
    overlayDiagnosticAnchorStrategyName_ = "followsMouse";
    emitOverlayEvent("mouseFollowStarted");
    // Takes the first position now, so the anchor does not wait for the first timer tick.
    followMouseStep();
    mouseFollowTimer_.cancel();
    const auto weak = weakSelf();
    // The timer holds a weak reference and so does not keep the controller alive, and a tick that
    // arrives after following has stopped does nothing.
    mouseFollowTimer_ = mainQueue_.scheduleRepeating(VoiceOverlayHostController::mouseFollowInterval, [weak] {
        if (const auto self = weak.lock(); self && self->followsMouse_) self->followMouseStep();
    });
}

// The anchor is updated even while the panel is hidden, so that an entrance starts at the pointer;
// the panel itself is moved only when visible.
void LegacyVoiceCaptionPanelController::followMouseStep() {
    contextualAnchorRect_ = pointRect(finitePoint(display_->mouseLocation()));
    if (isVisible()) positionOverlay(currentPanelSize_);
}

void LegacyVoiceCaptionPanelController::stopFollowingMouse() {
    followsMouse_ = false;
    mouseFollowTimer_.cancel();
    mouseFollowTimer_ = WorkItem();
}

// Sets the starting state for animatePanelEntranceIfNeeded, which must follow: until it runs, the
// surface stays at alpha 0 and scale 0.96. With reduced motion the final values are set here and
// the other method returns at once.
void LegacyVoiceCaptionPanelController::preparePanelEntrance() {
    if (reduceMotion()) {
        views_.surfaceAlpha.set(1);
        views_.surfaceScale.set(1);
        return;
    }
    views_.surfaceAlpha.set(0);
    views_.surfaceScale.set(0.96);
}

void LegacyVoiceCaptionPanelController::animatePanelEntranceIfNeeded() {
    if (reduceMotion()) return;
    const double t = now();
    views_.surfaceAlpha.animate(1, t, entranceDuration, Curve::Kind::panelFade);
    views_.surfaceScale.animate(1, t, entranceDuration, Curve::Kind::panelFade);
}

bool LegacyVoiceCaptionPanelController::shouldAnimatePanelPresentation(ScreenSize target) const {
    return isVisible() && !reduceMotion() && Placement::sizeDiffers(visualPanelSize(), target);
}

// Swaps the content stack for the loading row at once, without a cross-fade, and lets the surface
// shrink around it to the target over 0.28 s.
void LegacyVoiceCaptionPanelController::animatePanelPresentationCollapse(ScreenSize target,
                                                                         std::function<void()> completion) {
    // Read before the transcript is cleared, so the text height can shrink from what it was.
    const double textHeight = views_.textHeight;
    clearTranscriptVisualForLoading();
    views_.waveformContainerHidden = true;
    // A fade still running toward the stack would otherwise hide the loading row when it ends,
    // after it was shown here.
    ++stackTransitionGeneration_;
    views_.stack.hidden = true;
    // The hidden flag keeps the stack out of sight; full alpha leaves it ready for when it is
    // unhidden.
    views_.stack.alpha.set(1);
    views_.loadingRow.hidden = false;
    views_.loadingRow.alpha.set(1);
    const auto weak = weakSelf();
    // The layout is settled before the caller's completion runs. If the controller is gone by
    // then, neither happens.
    auto wrapped = [weak, completion = std::move(completion)] {
        const auto self = weak.lock();
        if (!self) return;
        self->applyStackContentLayout(false);
        if (completion) completion();
    };
    // A text height of 40 is animated from 40 to 0 together with the surface, while one of 0.3
    // counts as no text and is left out of the animation.
    const bool collapsesText = textHeight > 0.5;
    animatePanelSize(visualPanelSize(), target, 0.28, false, PanelResizeEasing::stateTransition,
                     collapsesText ? std::optional(textHeight) : std::nullopt,
                     collapsesText ? std::optional(0.0) : std::nullopt, std::move(wrapped), true);
}

} // namespace kestrova
