// The contextual actions as the session reaches them, until screen capture and the contextual answers exist: the
// gestures that would start one say it is not available and start nothing; the handlers the event hub and the
// failure path call end whatever state such a session holds, tell the user, and leave the session idle.
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

namespace {

constexpr double failureStatusSeconds = 1.8;

template <typename Handle>
void cancelAndClear(std::optional<Handle>& handle) {
    if (handle) handle->cancel();
    handle.reset();
}

} // namespace

void AppDelegate::beginQuickShortcutCommand() { reportFeatureNotAvailable("quick shortcut command"); }

void AppDelegate::beginScreenReply() { reportFeatureNotAvailable("screen reply"); }

void AppDelegate::beginHeldContextQuestion() { reportFeatureNotAvailable("held context question"); }

void AppDelegate::handleHeldContextQuestionTranscriptionEvent(const VoiceRealtimeEvent& event) {
    captionPanel().applyWaveformOnly(event, true, false);
    if (!state_.didReleaseHeldContextQuestion) return;
    if (const auto* final = event.as<VoiceRealtimeEvent::FinalTranscript>()) {
        resolveHeldContextQuestionAfterRelease(final->text);
    } else if (event.as<VoiceRealtimeEvent::SessionEnded>()) {
        resolveHeldContextQuestionAfterRelease(state_.latestRecoverableASRText.value_or(""));
    }
}

void AppDelegate::resolveHeldContextQuestionAfterRelease(const std::string&) {
    if (state_.didFinalizeHeldContextQuestion) return;
    state_.didFinalizeHeldContextQuestion = true;
    reportFeatureNotAvailable("held context question");
    finishHeldContextQuestionWithoutAction(sessionText(VoiceInterfaceStringKey::statusAnswerFailed));
}

void AppDelegate::finishHeldContextQuestionWithoutAction(const std::string& message) {
    state_.isRewritingCurrentSession = false;
    state_.contextCaptureInteractionModeForCurrentSession.reset();
    state_.didReleaseHeldContextQuestion = false;
    state_.didFinalizeHeldContextQuestion = false;
    state_.heldContextQuestionManualOCRRegion.reset();
    state_.contextQuestionCaptureIDForCurrentSession.reset();
    state_.contextQuestionAnchorRectForCurrentSession.reset();
    state_.contextQuestionStartedAt.reset();
    cancelAndClear(state_.contextCaptureTask);
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();
    captionPanel().showStatus(message, true, failureStatusSeconds, std::nullopt);
    refreshMenuState();
}

void AppDelegate::handleScreenReplyInstructionEvent(const VoiceRealtimeEvent& event) {
    captionPanel().applyWaveformOnly(event, false, true);
    if (event.as<VoiceRealtimeEvent::PartialTranscript>()) state_.didDetectScreenReplyVoiceInstruction = true;
}

void AppDelegate::generateScreenReply(const std::string&) {
    reportFeatureNotAvailable("screen reply");
    state_.isRewritingCurrentSession = false;
    finishScreenReplyInstructionSession();
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusInputFailed), true, failureStatusSeconds,
                              std::nullopt);
    refreshMenuState();
}

void AppDelegate::finishScreenReplyInstructionSession() {
    state_.isScreenReplyInstructionSession = false;
    state_.didDetectScreenReplyVoiceInstruction = false;
    state_.pendingScreenReplyVoiceInstruction.reset();
    state_.screenReplyCapturedContextForCurrentSession.reset();
    if (state_.contextCaptureInteractionModeForCurrentSession == ContextCaptureInteractionMode::focusedInputScreenReply) {
        state_.contextCaptureInteractionModeForCurrentSession.reset();
    }
}

void AppDelegate::generateMouseContextAnswer(const ScreenReplyCapturedContext&, const std::string&) {
    reportFeatureNotAvailable("mouse context question");
    state_.isRewritingCurrentSession = false;
    state_.contextCaptureInteractionModeForCurrentSession.reset();
    state_.contextQuestionCaptureIDForCurrentSession.reset();
    state_.contextQuestionStartedAt.reset();
    cancelAndClear(state_.contextCaptureTask);
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusMouseAnswerFailed), true,
                              failureStatusSeconds, std::nullopt);
    refreshMenuState();
}

void AppDelegate::startQuickShortcutCommandRewrite(const std::string&, const std::string&,
                                                   const std::optional<RunningApplication>&,
                                                   const VoiceRewriteContext&, const std::optional<ScreenRect>&) {
    reportFeatureNotAvailable("quick shortcut command");
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    if (state_.contextCaptureInteractionModeForCurrentSession == ContextCaptureInteractionMode::quickShortcutCommand) {
        state_.contextCaptureInteractionModeForCurrentSession.reset();
    }
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusProcessingFailed), true,
                              failureStatusSeconds, std::nullopt);
    refreshMenuState();
}

} // namespace kestrova
