// The contextual actions not built yet, as the session reaches them: the screen reply says it is not available and
// starts nothing; the answer and the quick command on recognised screen text end whatever state the session holds,
// tell the user, and leave the session idle.
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

namespace {

constexpr double failureStatusSeconds = 1.8;

// An empty handle is skipped, so this can be called when no task is running. Resetting after the
// cancel means a second call finds nothing left to cancel.
template <typename Handle>
void cancelAndClear(std::optional<Handle>& handle) {
    if (handle) handle->cancel();
    handle.reset();
}

} // namespace

void AppDelegate::beginScreenReply() { reportFeatureNotAvailable("screen reply"); }

// Every event feeds the waveform, but only a partial transcript marks an instruction as heard. The
// mark lasts until finishScreenReplyInstructionSession clears it.
void AppDelegate::handleScreenReplyInstructionEvent(const VoiceRealtimeEvent& event) {
    captionPanel().applyWaveformOnly(event, false, true);
    if (event.as<VoiceRealtimeEvent::PartialTranscript>()) state_.didDetectScreenReplyVoiceInstruction = true;
}

// The instruction is ignored. The session state is closed first, so the status and the menu
// refresh come after the flags are already cleared.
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
    // The mode is cleared only if it belongs to the screen reply. With heldContextQuestion set,
    // for example, it stays as it is, so ending a reply doesn't wipe another flow's mode.
    if (state_.contextCaptureInteractionModeForCurrentSession == ContextCaptureInteractionMode::focusedInputScreenReply) {
        state_.contextCaptureInteractionModeForCurrentSession.reset();
    }
}

// Both arguments are ignored. The mode, capture ID and start time are dropped together, so no part
// of this question carries over into the next one.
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

// Clears the same question state as generateMouseContextAnswer, and also the quick command flag
// and the region selection.
void AppDelegate::generateQuickShortcutOCRTranslation(const ScreenReplyCapturedContext&) {
    reportFeatureNotAvailable("quick command on recognised text");
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    state_.contextCaptureInteractionModeForCurrentSession.reset();
    state_.contextQuestionCaptureIDForCurrentSession.reset();
    state_.contextQuestionStartedAt.reset();
    cancelAndClear(state_.contextCaptureTask);
    (void)ocrRegionDragController_.stop();
    // The highlight goes at once because no answer will appear beside it, whereas
    // showContextualResult leaves it up until the answer is dismissed.
    ocrRegionOverlay_.hide();
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusProcessingFailed), true,
                              failureStatusSeconds, std::nullopt);
    refreshMenuState();
}

} // namespace kestrova
