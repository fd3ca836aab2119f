// Construction, the content stack's layout switches, the small setters of the interface and the overlay
// diagnostics of the legacy panel.
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

#include <cmath>
#include <stdexcept>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"

namespace kestrova {

// The mouse handler is attached here and not in the constructor, because a weak reference to the
// controller needs the shared pointer that owns it. The handler holds it weakly, so the panel does
// not keep its own controller alive.
std::shared_ptr<LegacyVoiceCaptionPanelController> LegacyVoiceCaptionPanelController::create(
    VoiceOverlayHostServices services, std::optional<bool> showsSystemWindows) {
    auto controller = std::make_shared<LegacyVoiceCaptionPanelController>(
        PrivateTag{}, std::move(services),
        showsSystemWindows.value_or(VoiceOverlayHostController::defaultShowsSystemWindows()));
    controller->panel_->setMouseEventHandler(
        [weak = controller->weakSelf()](const PanelMouseEvent& event) {
            if (auto self = weak.lock()) self->handlePanelMouseEvent(event);
        });
    return controller;
}

// Only an event that panelClicks_ turns into a point goes further. Whether the click hit anything
// is of no interest here, so the result is dropped.
void LegacyVoiceCaptionPanelController::handlePanelMouseEvent(const PanelMouseEvent& event) {
    // The panel always covers the whole stage; a passive or hidden one lets the click through (clickStage).
    if (const auto point = panelClicks_.click(event, panel_->frame())) (void)clickStage(*point);
}

// The main queue and the display are required, and construction throws std::invalid_argument
// without them. The text measurer, clock, diagnostics logger and URL opener fall back to defaults,
// while the pasteboard and signpost callbacks are taken as given.
LegacyVoiceCaptionPanelController::LegacyVoiceCaptionPanelController(PrivateTag, VoiceOverlayHostServices services,
                                                                     bool showsSystemWindows)
    : mainQueue_(services.mainQueue ? *services.mainQueue
                                    : throw std::invalid_argument("the legacy panel needs a main queue")),
      display_(services.display ? services.display
                                : throw std::invalid_argument("the legacy panel needs a display")),
      textMeasurer_(services.textMeasurer ? services.textMeasurer : std::make_shared<PangoTextMeasurer>()),
      clock_(services.clock ? *services.clock : systemClock()),
      overlayDiagnosticsLogger_(services.diagnosticsLogger ? *services.diagnosticsLogger
                                                           : VoiceOverlayDiagnosticsLogger::shared()),
      urlOpener_(services.urlOpener ? services.urlOpener : processWorkspaceURLOpener()),
      copyTextToPasteboard_(std::move(services.copyTextToPasteboard)),
      signposter_(std::move(services.signpost)),
      showsSystemWindows_(showsSystemWindows) {
    // The preference is asked for at each call, so a change takes effect while the panel lives.
    // The views hold the display weakly, and once it is gone motion counts as not reduced.
    std::weak_ptr<DisplayPlatform> display = display_;
    const auto reduceMotion = [display] {
        const auto live = display.lock();
        return live && live->prefersReducedMotion();
    };
    // Both views must exist before buildContent, which reaches the matrix view through
    // configureLoadingView.
    waveformView_ = std::make_unique<VoiceWaveformView>(mainQueue_, reduceMotion);
    loadingPixelMatrixView_ = std::make_unique<VoiceLoadingPixelMatrixView>(mainQueue_, reduceMotion);
    views_.loadingLabelText = VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusAiProcessing);
    views_.retryButtonTitle = VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusRetry);
    overlayDiagnosticSessionID_ = crypto::makeUUID();

    const ScreenSize stage = VoiceWaveformDisplayPolicy::stageSize;
    panel_ = display_->makePanel({0, 0, stage.width, stage.height});
    // Status-window level, shown on every space and beside full-screen applications, no shadow, and passive
    // (clicks go through) until a presentation takes them.
    panel_->setLevel(PanelLevel::statusWindow);
    panel_->setIgnoresMouseEvents(true);
    panel_->setContentAlpha(1);
    buildContent();
}

// Stops every pending timer and task and removes the two click monitors from the display where
// they were registered, so that none of them outlives the controller there.
LegacyVoiceCaptionPanelController::~LegacyVoiceCaptionPanelController() {
    for (WorkItem* item : {&panelResizeFrameTimer_, &transcriptFadeRevealTimer_, &hideWorkItem_,
                           &transcriptScrambleTask_, &copyFeedbackTask_, &mouseFollowTimer_, &frameDrawingTimer_}) {
        item->cancel();
    }
    if (outsideClickGlobalMonitor_) display_->removeMouseDownMonitor(*outsideClickGlobalMonitor_);
    if (outsideClickLocalMonitor_) display_->removeMouseDownMonitor(*outsideClickLocalMonitor_);
}

// Without system windows the visibility is a flag, so the presentation steps run the same way with
// no window on screen.
bool LegacyVoiceCaptionPanelController::isVisible() const {
    return showsSystemWindows_ ? panel_->isOnScreen() : simulatedPanelVisibility_;
}

// The visibility changes before updateFrameTimer is called, so isVisible already gives the new
// answer there. orderPanelOut keeps the same order.
void LegacyVoiceCaptionPanelController::orderPanelFront() {
    if (showsSystemWindows_) {
        panel_->orderFrontWithoutActivating();
    } else {
        simulatedPanelVisibility_ = true;
    }
    updateFrameTimer();
}

void LegacyVoiceCaptionPanelController::orderPanelOut() {
    if (showsSystemWindows_) {
        panel_->orderOut();
    } else {
        simulatedPanelVisibility_ = false;
    }
    updateFrameTimer();
}

// The step is skipped if the controller has gone by then. Otherwise the locked pointer keeps it
// alive until the step returns.
void LegacyVoiceCaptionPanelController::runAfter(double seconds,
                                                 std::function<void(LegacyVoiceCaptionPanelController&)> step) {
    const auto weak = weakSelf();
    mainQueue_.postAfter(seconds, [weak, step = std::move(step)] {
        if (const auto self = weak.lock()) step(*self);
    });
}

// Sets the first state: an empty, visible stack with the waveform, and the transcript, loading row
// and buttons hidden. The presented sizes start equal to the root sizes so that nothing animates
// at first, and the panel size is applied last, when the content values are in place.
void LegacyVoiceCaptionPanelController::buildContent() {
    views_.rootWidth = VoiceWaveformDisplayPolicy::panelSize.width;
    views_.rootHeight = VoiceWaveformDisplayPolicy::panelSize.height;
    views_.presentedWidth.set(views_.rootWidth);
    views_.presentedHeight.set(views_.rootHeight);
    views_.cornerRadius = surfaceCornerRadius(VoiceWaveformDisplayPolicy::compactPanelSize.height);
    views_.surfaceAlpha.set(1);
    views_.surfaceScale.set(1);
    configureTranscriptView();
    configureContextualActionsView();
    configureWaveformContainer();
    configureLoadingView();
    views_.stack.hidden = false;
    views_.stack.alpha.set(1);
    views_.stackSpacing = 0;
    views_.stackInsetTop = views_.stackInsetBottom = 10;
    views_.stackInsetLeft = views_.stackInsetRight = 14;
    views_.textHeight = 0;
    views_.presentedTextHeight.set(0);
    views_.waveformHeight = 28;
    views_.transcriptContainerWidth = 236;
    views_.waveformWidth = 236;
    updatePanelSize(VoiceWaveformDisplayPolicy::panelSize, false);
}

void LegacyVoiceCaptionPanelController::configureTranscriptView() {
    views_.transcriptScroll.hidden = true;
    views_.transcriptScroll.alpha.set(0);
    views_.textSelectable = false;
    views_.textInsetVertical = 6;
    views_.topFade.hidden = true;
    views_.topFade.alpha.set(0);
    views_.scrollOffset.set(0);
}

void LegacyVoiceCaptionPanelController::configureContextualActionsView() {
    views_.contextualActionsHidden = true;
    resetCopyResultButton();
}

// The bleeds are equal and opposite, and they match what applyWaveformPresentation sets for the
// standard form.
void LegacyVoiceCaptionPanelController::configureWaveformContainer() {
    views_.waveformContainerHidden = false;
    views_.waveformTopBleed = -14;
    views_.waveformBottomBleed = 14;
}

// The row starts both hidden and transparent; rowSwitch reverses both when a message is shown.
void LegacyVoiceCaptionPanelController::configureLoadingView() {
    views_.loadingGlowHidden = true;
    views_.loadingGlowActive = false;
    views_.loadingRow.hidden = true;
    views_.loadingRow.alpha.set(0);
    loadingPixelMatrixView_->setHidden(true);
    views_.retryButtonHidden = true;
    views_.loadingLabelColor = drawing::Color::white(0.82);
}

// Up to 48.5 points the ends are full half circles: a height of 48 gives a radius of 24. A taller
// surface gets the fixed radius of the expanded panel.
double LegacyVoiceCaptionPanelController::surfaceCornerRadius(double height) {
    return height <= 48.5 ? height / 2 : VoiceWaveformDisplayPolicy::expandedPanelCornerRadius;
}

// With text, the 388 points are the 420 of the expanded panel less 16 on each side, the same
// values setTranscriptText writes. Without text, the spacing is 0 and the width and vertical
// insets depend on the waveform's form.
void LegacyVoiceCaptionPanelController::applyStackContentLayout(bool hasTranscriptContent) {
    if (hasTranscriptContent) {
        views_.stackSpacing = 20;
        views_.stackInsetTop = views_.stackInsetLeft = views_.stackInsetBottom = views_.stackInsetRight = 16;
        views_.transcriptContainerWidth = 388;
        return;
    }
    const bool mini = waveformPresentation_ == WaveformPresentation::mini;
    views_.stackSpacing = 0;
    views_.stackInsetTop = views_.stackInsetBottom = mini ? 15 : 10;
    views_.stackInsetLeft = views_.stackInsetRight = 14;
    views_.transcriptContainerWidth = mini ? 118 : 236;
}

// The member is set first because both the stack layout and the waveform width are derived from
// it. Whether the text layout is kept depends on the last transcript, so this can be called while
// text is showing.
void LegacyVoiceCaptionPanelController::applyWaveformPresentation(WaveformPresentation presentation) {
    waveformPresentation_ = presentation;
    applyStackContentLayout(!lastTranscriptText_.empty());
    const bool mini = presentation == WaveformPresentation::mini;
    views_.waveformHeight = mini ? 18 : 28;
    const double bleed = mini ? 10 : 14;
    views_.waveformTopBleed = -bleed;
    views_.waveformBottomBleed = bleed;
    updateWaveformWidth(currentPanelSize_.width);
}

// The mini form wins over everything else. The wide waveform needs both a live text panel and a
// surface wider than the compact capsule; otherwise the standard 236 applies.
void LegacyVoiceCaptionPanelController::updateWaveformWidth(double surfaceWidth) {
    if (waveformPresentation_ == WaveformPresentation::mini) {
        views_.waveformWidth = 118;
    } else if (showsWaveformInTextPanel_ && surfaceWidth > VoiceWaveformDisplayPolicy::compactPanelSize.width) {
        views_.waveformWidth = 388;
    } else {
        views_.waveformWidth = 236;
    }
}

void LegacyVoiceCaptionPanelController::setOnContextualResultHidden(std::function<void()> callback) {
    onContextualResultHidden_ = std::move(callback);
}

// Only stores the snapshot. It has to arrive before the setTranscriptText call for the same text,
// or the scramble seed and the logged revision belong to the snapshot before it.
void LegacyVoiceCaptionPanelController::syncRealtimeTranscript(
    const std::optional<RealtimeTranscriptSnapshot>& snapshot) {
    latestRealtimeTranscriptSnapshot_ = snapshot;
}

// The language serves here only to choose the waveform's colours. An unchanged palette returns
// early, so the view is not asked to switch to the colours it already has.
void LegacyVoiceCaptionPanelController::setSessionOutputLanguage(VoiceOutputLanguage language) {
    const VoiceWaveformPalette palette = VoiceWaveformDisplayPolicy::palette(language);
    if (waveformPalette_ == palette) return;
    waveformPalette_ = palette;
    waveformView_->switchPalette(palette);
}

// Borrows the palette of one output language; no language setting is stored by this call.
void LegacyVoiceCaptionPanelController::setWaveformPaletteForNonVoiceInput() {
    setSessionOutputLanguage(VoiceOutputLanguage::simplifiedChinese);
}

// A missing mode and one made only of whitespace both clear the value, so the diagnostics do not
// carry a blank mode.
void LegacyVoiceCaptionPanelController::setDiagnosticInteractionMode(const std::optional<std::string>& mode) {
    const std::string trimmed = mode ? text::trimmed(*mode) : std::string();
    overlayDiagnosticInteractionMode_ = trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

// Trimmed in the same way: a blank identifier means no preference.
void LegacyVoiceCaptionPanelController::setPreferredScreenID(const std::optional<std::string>& screenID) {
    const std::string trimmed = screenID ? text::trimmed(*screenID) : std::string();
    preferredScreenID_ = trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

// Diagnostics.

void LegacyVoiceCaptionPanelController::setDiagnosticSessionID(const std::optional<std::string>& sessionID) {
    // A missing or empty identifier leaves the current session as it is.
    if (!sessionID || sessionID->empty()) return;
    // As the hosted overlay: attached after a session ended, the identifier starts the next session, which counts
    // from zero and writes its own summary; attached while one runs, the counters stay.
    if (!overlayDiagnosticStartedAt_) {
        counters_ = {};
        didLogOverlayDiagnosticSummary_ = false;
    }
    overlayDiagnosticSessionID_ = *sessionID;
    // The start time is set again even when a session is running, so latencies count from the
    // moment of attaching. The first-transcript flag and the last logged revision are cleared with
    // it, and both can be logged again under the new identifier.
    overlayDiagnosticStartedAt_ = now();
    didLogFirstExpandedTranscript_ = false;
    lastLoggedVisibleTranscriptRevision_.reset();
    emitOverlayEvent("diagnosticSessionAttached", "sessionID=" + *sessionID);
}

// Starts a session under a fresh identifier, for presentations that find none running. Everything
// counted or logged once per session is cleared here, so a new field of that kind must be reset
// here as well.
void LegacyVoiceCaptionPanelController::beginOverlayDiagnosticSession() {
    overlayDiagnosticSessionID_ = crypto::makeUUID();
    overlayDiagnosticStartedAt_ = now();
    didLogFirstExpandedTranscript_ = false;
    didLogOverlayDiagnosticSummary_ = false;
    lastLoggedVisibleTranscriptRevision_.reset();
    counters_ = {};
    overlayDiagnosticTranscriptOverflow_ = false;
    lastAppliedPanelFrame_.reset();
}

// Sends the event to the signpost callback, if there is one, and to the diagnostics log. Empty
// details are logged as absent.
void LegacyVoiceCaptionPanelController::emitOverlayEvent(const std::string& event, const std::string& details) {
    if (signposter_) signposter_(event, details);
    logOverlayDiagnostic(event, std::nullopt, details.empty() ? std::nullopt : std::optional(details));
}

void LegacyVoiceCaptionPanelController::logOverlayDiagnostic(const std::string& event,
                                                             std::optional<std::int64_t> latencyMs,
                                                             const std::optional<std::string>& details) {
    logRecord(event, latencyMs, details, false);
}

// Writes one summary at most for each session, and none when no session was started. The flag is
// set before the record is written.
void LegacyVoiceCaptionPanelController::finishOverlayDiagnosticSessionIfNeeded(const std::string& reason) {
    if (!overlayDiagnosticStartedAt_ || didLogOverlayDiagnosticSummary_) return;
    didLogOverlayDiagnosticSummary_ = true;
    logRecord("session_summary", OverlayDiagnosticRecord::latencyMs(overlayDiagnosticStartedAt_, now()),
              "reason=" + reason, true);
}

// Gathers the panel's current state into a record, so an event must be logged after the fields it
// describes, such as the scene name, have been updated.
void LegacyVoiceCaptionPanelController::logRecord(const std::string& event, std::optional<std::int64_t> latencyMs,
                                                  const std::optional<std::string>& details, bool withCounters) {
    OverlayDiagnosticContext context;
    context.sessionID = overlayDiagnosticSessionID_;
    context.overlayImplementation = "legacy";
    context.interactionMode = overlayDiagnosticInteractionMode_;
    context.scene = overlayDiagnosticSceneName_;
    context.anchorStrategy = overlayDiagnosticAnchorStrategyName_;
    // Without a screen both screen fields stay unset. A screen with an empty identifier is still
    // recorded by its name.
    if (const auto screen = presentationScreen()) {
        if (!screen->id.empty()) context.screenID = screen->id;
        context.screenName = screen->name;
    }
    context.visualSize = currentPanelSize_;
    if (latestRealtimeTranscriptSnapshot_) context.transcriptRevision = latestRealtimeTranscriptSnapshot_->revision;
    // The legacy panel counts no lines; whether the transcript overflowed is always written.
    context.transcriptOverflow = overlayDiagnosticTranscriptOverflow_;
    // The counters are passed for the session summary only; other events get a null pointer in
    // their place.
    OverlayDiagnosticRecord::handOver(
        mainQueue_, overlayDiagnosticsLogger_,
        OverlayDiagnosticRecord::make(context, clock_.now(), event, latencyMs, details,
                                      withCounters ? &counters_ : nullptr));
}

} // namespace kestrova
