// Hiding (with its short fade) and reset of the legacy panel.
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

namespace kestrova {

namespace {
constexpr double hideFadeDuration = 0.28;
} // namespace

// Ends the session and stops the tasks and animations at once, then takes one of three ways out. A
// panel that is not visible is finalized directly, reduced motion orders it out and finalizes, and
// otherwise the surface fades for 0.28 s and the delayed block does both.
void LegacyVoiceCaptionPanelController::hideImmediately() {
    finishOverlayDiagnosticSessionIfNeeded("hide");
    isPanelPresentedForUse_ = false;
    isLoadingPresentationActive_ = false;
    // A cross-fade still waiting to hide its outgoing view finds a newer generation and leaves the
    // views alone.
    ++stackTransitionGeneration_;
    // Read before finalizing, because configurePassivePanel clears this flag on the way.
    const bool notify = isInteractiveContextualResult_;
    cancelHideWorkItem();
    retryAction_ = nullptr;
    views_.retryButtonHidden = true;
    views_.contextualActionsHidden = true;
    contextualResultText_.clear();
    copyFeedbackTask_.cancel();
    copyFeedbackTask_ = WorkItem();
    cancelPanelResizeAnimation();
    cancelTranscriptScramble();
    waveformView_->setActive(false);
    waveformView_->setAmplitude(0);
    emitOverlayEvent("hide");
    // The session ended with its summary; a presentation during the fade begins the next one.
    overlayDiagnosticStartedAt_.reset();
    // Both a later hide and beginPresentation raise this number. If this hide takes 5 and a
    // presentation follows during the fade, the delayed block sees 6 and neither orders the panel
    // out nor clears its content.
    const auto generation = ++hideGeneration_;
    if (!isVisible()) {
        finalizeHiddenPresentation(notify);
        return;
    }
    if (reduceMotion()) {
        orderPanelOut();
        finalizeHiddenPresentation(notify);
        return;
    }
    views_.surfaceAlpha.animate(0, now(), hideFadeDuration, OverlayAnimationCurve::Kind::panelFade);
    runAfter(hideFadeDuration, [generation, notify](LegacyVoiceCaptionPanelController& self) {
        // A presentation since this hide raised the generation: it keeps the panel and its content.
        if (self.hideGeneration_ == generation) {
            self.orderPanelOut();
            self.finalizeHiddenPresentation(notify);
        }
        // The surface is opaque again for the next presentation, unless a newer hide is fading it now.
        const bool newerFade = self.views_.surfaceAlpha.isAnimating(self.now()) && self.views_.surfaceAlpha.to == 0;
        // With one hide at 0 s and another at 0.1 s, the first block runs at 0.28 s while the
        // second fade lasts until 0.38 s. Setting the alpha to 1 then would flash the surface.
        if (!newerFade) self.views_.surfaceAlpha.set(1);
    });
}

void LegacyVoiceCaptionPanelController::finalizeHiddenPresentation(bool notifyContextualResultHidden) {
    resetCopyResultButton();
    configurePassivePanel(std::nullopt, WaveformPresentation::standard);
    resetLoadingIndicators();
    views_.loadingRow.hidden = true;
    views_.loadingRow.alpha.set(0);
    views_.stack.hidden = false;
    views_.stack.alpha.set(1);
    setTranscriptText("");
    overlayDiagnosticSceneName_ = "hidden";
    latestRealtimeTranscriptSnapshot_.reset();
    overlayDiagnosticStartedAt_.reset();
    overlayDiagnosticInteractionMode_.reset();
    overlayDiagnosticTranscriptOverflow_ = false;
    if (notifyContextualResultHidden && onContextualResultHidden_) {
        // The callback runs last, when the content is already cleared, and from a local copy, so
        // it may replace the member while it is running.
        auto callback = onContextualResultHidden_;
        callback();
    }
}

// Has to come before new content is shown, since raising the generation is what disarms the
// delayed block of hideImmediately.
void LegacyVoiceCaptionPanelController::beginPresentation() {
    ++hideGeneration_;
    // A hide still fading gives the surface back at once; its completion will leave the panel alone.
    const double t = now();
    if (views_.surfaceAlpha.isAnimating(t) && views_.surfaceAlpha.to == 0) views_.surfaceAlpha.set(1);
}

void LegacyVoiceCaptionPanelController::reset() {
    // The session is closed while its counters and start time still hold their values; both are
    // cleared further down.
    finishOverlayDiagnosticSessionIfNeeded("reset");
    beginPresentation();
    cancelHideWorkItem();
    ++stackTransitionGeneration_;
    configurePassivePanel(std::nullopt, WaveformPresentation::standard);
    retryAction_ = nullptr;
    views_.retryButtonHidden = true;
    resetLoadingIndicators();
    views_.loadingRow.hidden = true;
    views_.loadingRow.alpha.set(0);
    views_.stack.hidden = false;
    views_.stack.alpha.set(1);
    views_.surfaceAlpha.set(1);
    views_.surfaceScale.set(1);
    waveformView_->setAmplitude(0);
    waveformView_->setActive(false);
    showsWaveformInTextPanel_ = true;
    contextualResultText_.clear();
    copyFeedbackTask_.cancel();
    copyFeedbackTask_ = WorkItem();
    resetCopyResultButton();
    views_.contextualActionsHidden = true;
    setWaveformRowShown(waveformPresentation_);
    cancelTranscriptScramble();
    setTranscriptText("");
    isLoadingPresentationActive_ = false;
    // Without animation an idle surface takes this size at once, while a resize still running is
    // retargeted to it. The size record uses the scene name from before it becomes "hidden" below.
    updatePanelSize(waveformPresentation_ == WaveformPresentation::mini ? VoiceWaveformDisplayPolicy::miniPanelSize
                                                                        : VoiceWaveformDisplayPolicy::compactPanelSize,
                    false);
    latestRealtimeTranscriptSnapshot_.reset();
    overlayDiagnosticStartedAt_.reset();
    overlayDiagnosticSessionID_ = crypto::makeUUID();
    overlayDiagnosticInteractionMode_.reset();
    didLogFirstExpandedTranscript_ = false;
    didLogOverlayDiagnosticSummary_ = false;
    counters_ = {};
    overlayDiagnosticTranscriptOverflow_ = false;
    overlayDiagnosticSceneName_ = "hidden";
    overlayDiagnosticAnchorStrategyName_ = "screenBottom";
    // With no remembered frame, the next positionOverlay has no earlier placement to compare
    // against.
    lastAppliedPanelFrame_.reset();
}

} // namespace kestrova
