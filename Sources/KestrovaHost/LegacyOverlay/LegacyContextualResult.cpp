// The contextual result: the answer as selectable text with live links, the copy button and its confirmation,
// and the clicks outside the surface that dismiss it.
#include "KestrovaCore/Overlay/OverlayLinkDetector.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

namespace kestrova {

namespace {
// Seconds the copied symbol stays up before the delayed task in copyContextualResult puts the
// plain copy button back.
constexpr double copyConfirmationDuration = 0.9;
const drawing::Color copyTint = drawing::Color::white(0.72);
// The system green at 0.82.
const drawing::Color copiedTint{0.2, 0.78, 0.35, 0.82};
} // namespace

// Works for a hidden panel and for one already on screen. The interactive setup comes before the
// text is set, because applyDetectedLinks drops links while isInteractiveContextualResult_ is
// false.
void LegacyVoiceCaptionPanelController::showContextualResult(const std::string& text,
                                                             const std::optional<ScreenRect>& anchorRect) {
    beginPresentation();
    cancelHideWorkItem();
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    configureInteractiveContextualResult(anchorRect);
    overlayDiagnosticSceneName_ = "contextualResult";
    // The trimmed text is what the copy button copies; the display below receives the text as it
    // was passed in.
    contextualResultText_ = text::trimmed(text);
    resetCopyResultButton();
    resetLoadingIndicators();
    waveformView_->setActive(false);
    waveformView_->setAmplitude(0);
    showsWaveformInTextPanel_ = false;
    views_.contextualActionsHidden = false;
    views_.waveformContainerHidden = true;
    views_.waveformHeight = 0;
    showRecordingContent();
    // Read before the panel is ordered in, since afterwards it would be true either way. A panel
    // already on screen keeps its place and plays no second entrance.
    const bool wasVisible = isVisible();
    setTranscriptText(text);
    positionOverlay(currentPanelSize_);
    if (wasVisible) {
        orderPanelFront();
    } else {
        preparePanelEntrance();
        orderPanelFront();
        animatePanelEntranceIfNeeded();
    }
    installOutsideClickMonitor();
    emitOverlayEvent("showContextualResult");
}

void LegacyVoiceCaptionPanelController::configureInteractiveContextualResult(
    const std::optional<ScreenRect>& anchorRect) {
    stopFollowingMouse();
    overlayDiagnosticAnchorStrategyName_ = anchorRect ? "anchoredRect" : "screenBottom";
    applyWaveformPresentation(WaveformPresentation::standard);
    isInteractiveContextualResult_ = true;
    contextualAnchorRect_ = anchorRect ? std::optional(finiteRect(*anchorRect)) : std::nullopt;
    // clickStage rejects clicks while the panel ignores the mouse, so without this the copy button
    // and the links would be dead.
    panel_->setIgnoresMouseEvents(false);
    views_.panelIgnoresMouse = false;
    views_.textSelectable = true;
}

void LegacyVoiceCaptionPanelController::resetCopyResultButton() {
    views_.copySymbol = CopySymbol::copy;
    views_.copyAccessibilityLabel = "复制";
    views_.copyTint = copyTint;
}

// Copies the trimmed answer and confirms it on the button. An empty answer does nothing, and an
// unset copy function counts as a failed copy.
void LegacyVoiceCaptionPanelController::copyContextualResult() {
    const std::string text = text::trimmed(contextualResultText_);
    if (text.empty()) return;
    // A copy that did not reach the pasteboard shows no confirmation.
    if (!copyTextToPasteboard_ || !copyTextToPasteboard_(text)) return;
    // Drops the reset still pending from an earlier copy. With copies at 0 s and 0.5 s, that reset
    // would end the second confirmation at 0.9 s instead of 1.4 s.
    copyFeedbackTask_.cancel();
    views_.copySymbol = CopySymbol::copied;
    views_.copyAccessibilityLabel = "已复制";
    views_.copyTint = copiedTint;
    // The delayed task holds the controller weakly, so a pending reset does not keep it alive.
    const auto weak = weakSelf();
    copyFeedbackTask_ = mainQueue_.postAfter(copyConfirmationDuration, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->resetCopyResultButton();
        self->copyFeedbackTask_ = WorkItem();
    });
}

// The ranges stored here are byte offsets that clickStage compares with the index under the
// pointer, so the text passed must be the one on display.
void LegacyVoiceCaptionPanelController::applyDetectedLinks(const std::string& text) {
    views_.textLinks.clear();
    if (!isInteractiveContextualResult_) return;
    views_.textLinks = ContextualResultAttributedTextBuilder::make(text, OverlayLinkDetector::detectLinks(text)).links;
}

// True means the click is dealt with, even if nothing was opened; only an empty link is reported
// as unhandled.
bool LegacyVoiceCaptionPanelController::textViewClickedOnLink(const std::string& url) {
    if (url.empty()) return false;
    // Only web and mail links open; any other link counts as handled, so nothing else opens it either.
    if (OverlayLinkDetector::isOpenableURL(url)) urlOpener_->openURL(url);
    return true;
}

void LegacyVoiceCaptionPanelController::installOutsideClickMonitor() {
    // Showing a result twice must not leave two sets of monitors, so the earlier ones go first.
    removeOutsideClickMonitor();
    const auto weak = weakSelf();
    const auto handler = [this, weak](ScreenPoint) {
        // The check runs on a later turn and reads the pointer then.
        mainQueue_.post([weak] {
            if (const auto self = weak.lock()) self->outsideClickCheck();
        });
    };
    outsideClickGlobalMonitor_ = display_->addMouseDownMonitor(MouseMonitorScope::global, handler);
    outsideClickLocalMonitor_ = display_->addMouseDownMonitor(MouseMonitorScope::local, handler);
}

void LegacyVoiceCaptionPanelController::removeOutsideClickMonitor() {
    if (outsideClickGlobalMonitor_) display_->removeMouseDownMonitor(*outsideClickGlobalMonitor_);
    if (outsideClickLocalMonitor_) display_->removeMouseDownMonitor(*outsideClickLocalMonitor_);
    outsideClickGlobalMonitor_.reset();
    outsideClickLocalMonitor_.reset();
}

// Runs a turn after the click, when the result may already be hidden or replaced, hence the state
// is tested again.
void LegacyVoiceCaptionPanelController::outsideClickCheck() {
    if (!isInteractiveContextualResult_ || !isVisible()) return;
    const ScreenPoint pointer = finitePoint(display_->mouseLocation());
    const ScreenRect frame = panel_->frame();
    const ScreenSize surface = visualPanelSize();
    // The surface is narrower than the panel and centred in it, resting on its bottom edge as in
    // layout(). A 400-point panel at x 100 with a 300-point surface gives x 150, so a click at x
    // 120 dismisses although it lies inside the panel.
    const ScreenRect onScreen{frame.x + (frame.width - surface.width) / 2, frame.y, surface.width, surface.height};
    if (!onScreen.contains(pointer)) hideImmediately();
}

} // namespace kestrova
