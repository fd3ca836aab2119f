// The long press: while the user holds the key and speaks a short instruction, the front application's window around
// the focused input is captured and its conversation read. The instruction and the capture may finish in either
// order; whichever comes second starts the reply. The session ends quietly or with one error status.
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"
#include "KestrovaHost/Session/Internal/ErrorStatus.h"

namespace kestrova {

namespace {

using session::cancelAndClear;

} // namespace

void AppDelegate::beginScreenReply() {
    const std::optional<RunningApplication> target = frontmostApplication();
    state_.targetApplicationForCurrentSession = target;

    clearCurrentSessionContext();

    state_.isRewritingCurrentSession = true;
    state_.isScreenReplyInstructionSession = true;
    state_.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::focusedInputScreenReply;
    captionPanel().setDiagnosticInteractionMode(
        std::string(rawValue(ContextCaptureInteractionMode::focusedInputScreenReply)));
    state_.outputLanguageForCurrentSession = state_.selectedOutputLanguage;
    captionPanel().setSessionOutputLanguage(state_.selectedOutputLanguage);

    state_.contextQuestionCaptureIDForCurrentSession.reset();
    state_.contextQuestionAnchorRectForCurrentSession.reset();
    state_.contextQuestionStartedAt.reset();
    state_.didDetectScreenReplyVoiceInstruction = false;
    dictionaryLearningMonitor().cancelObservation();
    cancelAndClear(state_.contextCaptureTask);
    ocrRegionOverlay_.hide();
    // The slot itself is overwritten by the capture task below.
    if (state_.rewriteTask) state_.rewriteTask->cancel();

    captionPanel().reset();
    captionPanel().showMiniOverlay(std::nullopt);
    refreshMenuState();

    const VoicePersonalDictionary dictionary = effectivePersonalDictionary();
    // The recogniser starts with the target's names only, as a dictation does; the capture task reads the field's
    // context off the main thread before the reply can be drafted.
    const VoiceRewriteContext context(std::nullopt, target ? target->localizedName : std::nullopt,
                                      target ? target->bundleIdentifier : std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, false, dictionary);
    state_.rewriteContextForCurrentSession = context;
    startScreenReplyInstructionCapture(dictionary, context);

    // The permission prompt has ended the session: nothing may be captured for it.
    if (state_.isCurrentSessionCancelled) {
        state_.rewriteTask.reset();
        return;
    }
    screenReplyContextCaptureService_->prepareTextRecognition();
    auto ownHandle = std::make_shared<std::optional<TaskHandle>>();
    const TaskHandle handle =
        spawnTask(platform_.context, screenReplyCaptureTask(lifetime_, target, dictionary, ownHandle));
    *ownHandle = handle;
    state_.rewriteTask = handle;
}

void AppDelegate::startScreenReplyInstructionCapture(const VoicePersonalDictionary& personalDictionary,
                                                     const VoiceRewriteContext& rewriteContext) {
    if (permissionService_->authorizationStatus() != MicrophoneAuthorizationStatus::authorized) {
        captionPanel().showPreparing(std::nullopt);
        requestMicrophonePermission();
        finishScreenReplyInstructionSession();
        return;
    }
    analytics().logShortcutRoute(
        "transcription_service_start_requested",
        {.routeAction = std::string("beginScreenReply"),
         .interactionMode = std::string(rawValue(ContextCaptureInteractionMode::focusedInputScreenReply))});
    std::weak_ptr<int> alive = lifetime_;
    // A recogniser that cannot start leaves the screen: the reply is drafted from it alone, with no start-failure
    // status over the reply's loading scene.
    startTranscriptionInBackground(
        std::nullopt, personalDictionary, rewriteContext,
        [this, alive] {
            if (!alive.expired()) generateScreenReply("");
        },
        false);
}

Task<void> AppDelegate::screenReplyCaptureTask(std::weak_ptr<int> alive, std::optional<RunningApplication> target,
                                               VoicePersonalDictionary dictionary,
                                               std::shared_ptr<std::optional<TaskHandle>> ownHandle) {
    if (alive.expired()) co_return;
    // A result this session no longer wants frees the busy slot, unless a newer task already holds it.
    const auto forgetOwnHandle = [this, ownHandle] {
        if (*ownHandle && state_.rewriteTask && *state_.rewriteTask == **ownHandle) state_.rewriteTask.reset();
    };
    // The field's context and the input's frame, in one read off the main thread.
    Task<std::pair<VoiceRewriteContext, std::optional<AXRect>>> reading =
        rewriteContextAndInputFrameOffMainThread(target, std::move(dictionary));
    std::pair<VoiceRewriteContext, std::optional<AXRect>> field = co_await std::move(reading);
    if (alive.expired()) co_return;
    if (state_.isCurrentSessionCancelled || !state_.isScreenReplyInstructionSession) {
        forgetOwnHandle();
        co_return;
    }
    if (co_await isCurrentTaskCancelled()) co_return;
    state_.rewriteContextForCurrentSession = std::move(field.first);
    std::optional<AXRect> inputFrame = std::move(field.second);
    const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;
    std::optional<std::string> interactionMode =
        mode ? std::optional<std::string>(std::string(rawValue(*mode))) : std::nullopt;
    std::optional<ScreenReplyCapturedContext> captured;
    std::exception_ptr failure;
    try {
        std::optional<RunningApplication> application = target;
        std::optional<ScreenPoint> mouseLocation;
        Task<ScreenReplyCapturedContext> capture = screenReplyContextCaptureService_->capture(
            std::move(application), std::move(inputFrame), std::move(mouseLocation), std::move(interactionMode));
        captured = co_await std::move(capture);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (failure) {
        if (rewriting::isCancellation(failure)) co_return;
        if (state_.isCurrentSessionCancelled) {
            forgetOwnHandle();
            co_return;
        }
        finishScreenReplyWithError(failure);
        co_return;
    }
    if (co_await isCurrentTaskCancelled()) co_return;

    // The capture arrives.
    if (state_.isCurrentSessionCancelled || !state_.isScreenReplyInstructionSession) {
        forgetOwnHandle();
        co_return;
    }
    state_.screenReplyCapturedContextForCurrentSession = std::move(captured);
    state_.rewriteTask.reset();
    if (state_.pendingScreenReplyVoiceInstruction) {
        const std::string instruction = *state_.pendingScreenReplyVoiceInstruction;
        state_.pendingScreenReplyVoiceInstruction.reset();
        generateScreenReply(instruction);
        co_return;
    }
    // The user is still speaking: the reply starts when the instruction arrives.
    state_.isRewritingCurrentSession = false;
    refreshMenuState();
}

void AppDelegate::handleScreenReplyInstructionEvent(const VoiceRealtimeEvent& event) {
    captionPanel().applyWaveformOnly(event, false, true);
    if (event.as<VoiceRealtimeEvent::PartialTranscript>()) {
        if (state_.didDetectScreenReplyVoiceInstruction) return;
        state_.didDetectScreenReplyVoiceInstruction = true;
    }
    refreshMenuState();
}

void AppDelegate::finishScreenReplyInstructionSession() {
    state_.isScreenReplyInstructionSession = false;
    state_.forgetContextQuestion();
    state_.didDetectScreenReplyVoiceInstruction = false;
    state_.screenReplyCapturedContextForCurrentSession.reset();
    state_.pendingScreenReplyVoiceInstruction.reset();
}

void AppDelegate::finishScreenReplyWithError(const std::exception_ptr& error) {
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;
    finishScreenReplyInstructionSession();
    // Not cancelled: the caller is usually that very task.
    state_.rewriteTask.reset();
    state_.forgetFocusedFieldContext();
    cancelAndClear(state_.contextCaptureTask);
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();
    // The session is over: the instruction's recogniser stops and releases the microphone now (it would otherwise
    // stream on with nothing to hand its text to), and its late events are dropped, so a final transcript still on
    // its way is never typed as a dictation.
    state_.isCurrentSessionCancelled = true;
    if (state_.pendingTranscriptionStartCancellation) state_.pendingTranscriptionStartCancellation->store(true);
    transcriptionService()->cancel();

    using Key = VoiceInterfaceStringKey;
    Key message = mode == ContextCaptureInteractionMode::mouseContextQuestion ? Key::statusMouseAnswerFailed
                                                                              : Key::statusScreenReplyFailed;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ScreenReplyCaptureError& capture) {
        switch (capture.errorCase()) {
        case ScreenReplyCaptureError::Case::screenRecordingPermissionRequired:
            message = Key::statusNeedScreenRecordingShort;
            if (!requestScreenRecordingAccess()) openScreenRecordingPrivacyPane();
            break;
        case ScreenReplyCaptureError::Case::noRecognizedText: message = Key::statusNoRecognizedTextShort; break;
        case ScreenReplyCaptureError::Case::noMouseRegionText: message = Key::statusNoMouseRegionTextShort; break;
        default: break;
        }
    } catch (...) {
    }
    captionPanel().showStatus(sessionText(message), true, session::errorStatusSeconds, std::nullopt);
    refreshMenuState();
}

} // namespace kestrova
