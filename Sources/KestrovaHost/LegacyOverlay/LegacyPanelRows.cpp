// The one-line rows of the panel (loading, status, error status, retry, action and the permission notice), the
// button's action and the automatic hide.
#include <cmath>

#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"

namespace kestrova {

namespace {
// Both fonts are used here for measuring only: messageFont for the label and buttonFont for the
// button title. The widths they give decide the panel size, so a change of font changes every
// row's width.
constexpr TextFont messageFont{13, TextFontWeight::medium};
constexpr TextFont buttonFont{12, TextFontWeight::semibold};
using legacy_panel_rows::indicatorSide;
using legacy_panel_rows::rowSpacing;
constexpr double buttonTitlePadding = 34;
constexpr double permissionNoticeDuration = 12;
const drawing::Color plainLabelColor = drawing::Color::white(0.78);
const drawing::Color loadingLabelColor = drawing::Color::white(0.82);
// The system red at 0.9.
const drawing::Color errorLabelColor{1.0, 0.23, 0.19, 0.9};

// The rows differ only in width; their height is that of the status panel whatever the text.
double rowHeight() { return VoiceWaveformDisplayPolicy::statusPanelSize.height; }
} // namespace

// A measurement that is not finite counts as 0 and a negative one is raised to 0. Rounding up
// keeps a fraction of a point from being lost at the end of the label: 83.2 becomes 84.
double LegacyVoiceCaptionPanelController::measuredStatusTextWidth(const std::string& text) const {
    return std::ceil(std::max(finiteOrZero(textMeasurer_->singleLineWidth(text, messageFont)), 0.0));
}

// For a title measured at 40.3 the result is 41 + 34 = 75. An empty or unmeasurable title still
// leaves the 34 points of padding.
double LegacyVoiceCaptionPanelController::retryButtonWidth(const std::string& actionTitle) const {
    // The button's own width is its title and bezel, never more than the title plus the padding.
    return std::ceil(std::max(finiteOrZero(textMeasurer_->singleLineWidth(actionTitle, buttonFont)), 0.0)) +
           buttonTitlePadding;
}

// The indicator and its gap are added to the text before statusPanelWidth turns the sum into the
// panel's width, so they count towards whatever limits that policy applies.
ScreenSize LegacyVoiceCaptionPanelController::loadingPanelSize(const std::string& message) const {
    return {VoiceWaveformDisplayPolicy::statusPanelWidth(measuredStatusTextWidth(message) + indicatorSide +
                                                         rowSpacing),
            rowHeight()};
}

ScreenSize LegacyVoiceCaptionPanelController::retryPanelSize(const std::string& message,
                                                             const std::string& actionTitle) const {
    return {VoiceWaveformDisplayPolicy::statusPanelWidth(measuredStatusTextWidth(message) +
                                                         retryButtonWidth(actionTitle) + rowSpacing),
            rowHeight()};
}

// The handle is emptied as well as cancelled, because showActiveWaveform asks
// hideWorkItem_.isValid() whether a message is still waiting to be hidden.
void LegacyVoiceCaptionPanelController::cancelHideWorkItem() {
    hideWorkItem_.cancel();
    hideWorkItem_ = WorkItem();
}

// A panel that is already visible is left alone, so one row replacing another does not pass
// through this entrance. For a hidden panel the position, opacity and scale are set before it is
// ordered front, so that it does not appear first with its old ones.
void LegacyVoiceCaptionPanelController::onScreenStep() {
    if (isVisible()) return;
    positionOverlay(currentPanelSize_);
    views_.surfaceAlpha.set(1);
    views_.surfaceScale.set(1);
    orderPanelFront();
    isPanelPresentedForUse_ = true;
}

// Swaps the content stack for the row without a fade. The stack's opacity goes back to 1 while it
// is hidden, so an interrupted fade does not leave it transparent when it is next unhidden.
void LegacyVoiceCaptionPanelController::rowSwitch() {
    ++stackTransitionGeneration_;
    views_.stack.hidden = true;
    views_.stack.alpha.set(1);
    views_.loadingRow.hidden = false;
    views_.loadingRow.alpha.set(1);
}

// Status, retry and action messages reuse the loading row and its label, so they call this with
// false to remove the indicator from the row. The glow flags and the matrix view must change
// together, and the animation runs only while the matrix is shown.
void LegacyVoiceCaptionPanelController::setLoadingIndicatorVisible(bool visible) {
    views_.loadingGlowActive = visible;
    views_.loadingGlowHidden = !visible;
    loadingPixelMatrixView_->setHidden(!visible);
    if (visible) {
        loadingPixelMatrixView_->startAnimating();
    } else {
        loadingPixelMatrixView_->stopAnimating();
    }
}

// Shows the message beside the moving indicator, with no automatic hide. Depending on what is on
// screen it updates the existing loading row, collapses the visible stack into the row with an
// animation, or switches to the row directly.
void LegacyVoiceCaptionPanelController::showLoading(const std::string& message,
                                                    const std::optional<ScreenRect>& anchorRect) {
    beginPresentation();
    cancelHideWorkItem();
    cancelPanelResizeAnimation();
    ++stackTransitionGeneration_;
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    configurePassivePanel(anchorRect, WaveformPresentation::standard);
    overlayDiagnosticSceneName_ = "loading";
    // This must be read before the flag is set on the next line. It is true only when the loading
    // row is really what the user sees, and then the entrance and the row switch are left out.
    const bool already = isLoadingPresentationActive_ && !views_.loadingRow.hidden && views_.stack.hidden;
    isLoadingPresentationActive_ = true;
    retryAction_ = nullptr;
    views_.retryButtonHidden = true;
    setLoadingIndicatorVisible(true);
    views_.loadingLabelText = message;
    views_.loadingLabelColor = loadingLabelColor;
    waveformView_->setActive(false);
    waveformView_->setAmplitude(0);
    const ScreenSize size = loadingPanelSize(message);
    if (already) {
        resetTranscriptLayoutForLoading();
    } else {
        onScreenStep();
        const ScreenSize current = visualPanelSize();
        // A surface narrower than the row is widened first, and its height is kept if it is taller
        // than a row. The half point of tolerance avoids a resize for a rounding difference.
        if (current.width < size.width - 0.5) applyRootSize({size.width, std::max(current.height, rowHeight())}, true);
        // The collapse takes over the change to the row and its size, so this path returns before
        // the direct switch and resize below. It has to emit the event itself for that reason.
        if (!views_.stack.hidden && shouldAnimatePanelPresentation(size)) {
            animatePanelPresentationCollapse(size, nullptr);
            emitOverlayEvent("showLoading");
            return;
        }
        resetTranscriptLayoutForLoading();
        rowSwitch();
    }
    updatePanelSize(size, false);
    // onScreenStep places only a panel that was hidden, and with the size it had before. A visible
    // or resized panel is therefore placed against the anchor again with its new size.
    if (anchorRect) positionOverlay(size);
    emitOverlayEvent("showLoading");
}

void LegacyVoiceCaptionPanelController::updateLoadingMessage(const std::string& message) {
    // showStatus and showRetryOrAction clear this flag, so a progress message that arrives after
    // them cannot overwrite their text.
    if (!isLoadingPresentationActive_) return;
    views_.loadingLabelText = message;
    updatePanelSize(loadingPanelSize(message), false);
}

// Shows a plain message in the loading row, without indicator or button, and starts the countdown
// to hiding it. The colour of the label is the only thing isError changes.
void LegacyVoiceCaptionPanelController::showStatus(const std::string& message, bool isError, double autoHideDelay,
                                                   const std::optional<ScreenRect>& anchorRect) {
    beginPresentation();
    cancelHideWorkItem();
    cancelPanelResizeAnimation();
    ++stackTransitionGeneration_;
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    configurePassivePanel(anchorRect, WaveformPresentation::standard);
    overlayDiagnosticSceneName_ = "status";
    // Must be worked out before the flag is cleared and before rowSwitch, which hides the stack
    // and shows the row and would make the second half true every time. When a row was already up,
    // only its size needs changing.
    const bool shown = isLoadingPresentationActive_ || (views_.stack.hidden && !views_.loadingRow.hidden);
    isLoadingPresentationActive_ = false;
    retryAction_ = nullptr;
    views_.retryButtonHidden = true;
    setLoadingIndicatorVisible(false);
    views_.loadingLabelText = message;
    views_.loadingLabelColor = isError ? errorLabelColor : plainLabelColor;
    waveformView_->setActive(false);
    waveformView_->setAmplitude(0);
    onScreenStep();
    const ScreenSize size{VoiceWaveformDisplayPolicy::statusPanelWidth(measuredStatusTextWidth(message)), rowHeight()};
    rowSwitch();
    if (shown) {
        updatePanelSize(size, false);
    } else if (shouldAnimatePanelPresentation(size)) {
        const auto weak = weakSelf();
        // The collapse may end after the controller is gone, so the callback holds it weakly. It
        // places the panel again at the end, when an anchor was given.
        animatePanelPresentationCollapse(size, [weak, anchorRect, size] {
            const auto self = weak.lock();
            if (self && anchorRect) self->positionOverlay(size);
        });
    } else {
        resetTranscriptLayoutForLoading();
        updatePanelSize(size, false);
    }
    if (anchorRect) positionOverlay(size);
    emitOverlayEvent("showStatus");
    scheduleHide(autoHideDelay);
}

// The shared body of the retry and action rows. They differ in label colour and in the scene and
// event names, which go to the diagnostics. It takes no anchor, because configureRetryPanel drops
// the contextual one.
void LegacyVoiceCaptionPanelController::showRetryOrAction(const std::string& message, const std::string& actionTitle,
                                                          double autoHideDelay, std::function<void()> action,
                                                          bool isError, const char* sceneName, const char* eventName) {
    beginPresentation();
    cancelHideWorkItem();
    ++stackTransitionGeneration_;
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    configureRetryPanel();
    overlayDiagnosticSceneName_ = sceneName;
    isLoadingPresentationActive_ = false;
    // A new row replaces the action of the row before it, so the button runs only the latest one.
    retryAction_ = std::move(action);
    setLoadingIndicatorVisible(false);
    views_.retryButtonTitle = actionTitle;
    views_.retryButtonHidden = false;
    views_.loadingLabelText = message;
    views_.loadingLabelColor = isError ? errorLabelColor : plainLabelColor;
    waveformView_->setActive(false);
    waveformView_->setAmplitude(0);
    onScreenStep();
    const ScreenSize size = retryPanelSize(message, actionTitle);
    if (shouldAnimatePanelPresentation(size)) {
        animatePanelPresentationCollapse(size, nullptr);
    } else {
        resetTranscriptLayoutForLoading();
        rowSwitch();
        updatePanelSize(size, false);
    }
    emitOverlayEvent(eventName);
    scheduleHide(autoHideDelay);
}

void LegacyVoiceCaptionPanelController::showRetryStatus(const std::string& message, const std::string& actionTitle,
                                                        double autoHideDelay, std::function<void()> onRetry) {
    showRetryOrAction(message, actionTitle, autoHideDelay, std::move(onRetry), true, "retry", "showRetryStatus");
}

void LegacyVoiceCaptionPanelController::showActionStatus(const std::string& message, const std::string& actionTitle,
                                                         double autoHideDelay, std::function<void()> onAction) {
    showRetryOrAction(message, actionTitle, autoHideDelay, std::move(onAction), false, "action", "showActionStatus");
}

// Readies the panel for a row with a button: mouse following stops, and the anchor, text, buttons
// and copy feedback of a contextual result are dropped so that none of them shows around the row.
void LegacyVoiceCaptionPanelController::configureRetryPanel() {
    stopFollowingMouse();
    overlayDiagnosticAnchorStrategyName_ = "screenBottom";
    applyWaveformPresentation(WaveformPresentation::standard);
    isInteractiveContextualResult_ = false;
    contextualAnchorRect_.reset();
    contextualResultText_.clear();
    views_.contextualActionsHidden = true;
    copyFeedbackTask_.cancel();
    copyFeedbackTask_ = WorkItem();
    resetCopyResultButton();
    // The panel must take mouse events here or the button could not be clicked. The flag in views_
    // is kept equal to the panel's setting.
    panel_->setIgnoresMouseEvents(false);
    views_.panelIgnoresMouse = false;
    views_.textSelectable = false;
    removeOutsideClickMonitor();
}

// The action is moved out and the member cleared before the call. A second click then finds
// nothing to run, and an action that shows another retry row does not have its new action wiped
// afterwards.
void LegacyVoiceCaptionPanelController::performRetryAction() {
    if (!retryAction_) return;
    auto action = std::move(retryAction_);
    retryAction_ = nullptr;
    views_.retryButtonHidden = true;
    action();
}

// A retry row whose button opens the accessibility privacy settings and then hides the panel. The
// opener is captured apart from the controller, so the settings can open even when the controller
// no longer exists.
void LegacyVoiceCaptionPanelController::showPermissionNotice(const VoicePermissionGuidance& guidance) {
    const auto weak = weakSelf();
    auto opener = urlOpener_;
    showRetryStatus(guidance.explanation, guidance.actionTitle, permissionNoticeDuration, [weak, opener] {
        SystemPermissionRequester::openFirstAvailableURL(SystemPermissionRequester::accessibilityPrivacyPaneURLs(),
                                                         *opener);
        if (const auto self = weak.lock()) self->hideImmediately();
    });
}

// Without an anchor this is just a reset. With one, the passive panel is also configured and
// placed at its current size, ahead of the content that follows.
void LegacyVoiceCaptionPanelController::showPreparing(const std::optional<ScreenRect>& anchorRect) {
    reset();
    if (!anchorRect) return;
    configurePassivePanel(anchorRect, WaveformPresentation::standard);
    positionOverlay(currentPanelSize_);
}

// A new delay replaces the pending one, so at most one automatic hide is waiting at a time.
void LegacyVoiceCaptionPanelController::scheduleHide(double delay) {
    cancelHideWorkItem();
    // Written as a negation so that a delay that is not a number also hides at once, as zero and
    // negative delays do.
    if (!(delay > 0)) {
        hideImmediately();
        return;
    }
    const auto weak = weakSelf();
    hideWorkItem_ = mainQueue_.postAfter(delay, [weak] {
        if (const auto self = weak.lock()) self->hideImmediately();
    });
}

} // namespace kestrova
