// The double long press: while the key is held the user speaks an instruction and may drag a rectangle over the
// screen; at the release the question's context is gathered (the selection, or the text recognised in the
// rectangle) and the question resolves into an answer, the quick command on the recognised text, or a status.
#include "KestrovaCore/ContextualActions/VoiceHeldContextQuestionPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"

namespace kestrova {

namespace {

// Labels the session in diagnostics, analytics and the caption panel while the question is still
// open. Three of the resolution routes later replace it on the caption panel with a label of their
// own; the instruction-only route keeps it.
constexpr const char* heldMode = "held_context_question";
constexpr double neutralStatusSeconds = 1.0;

using session::cancelAndClear;

// Builds the diagnostic record of one release from whatever the capture produced. Each optional
// input fills its own group of fields, so a failed capture still gives a record with the
// instruction and the error message.
ScreenReplyDiagnosticEvent releaseResolvedEvent(WallTime now, const AppDelegate::HeldQuestionCapture& capture,
                                                const std::optional<SelectedTextContext>& selection,
                                                const std::optional<ScreenReplyCapturedContext>& captured,
                                                const std::exception_ptr& captureError, bool plaintextAllowed) {
    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(now);
    event.captureID = capture.captureID;
    event.event = "held_context_question_release_resolved";
    event.interactionMode = heldMode;
    if (capture.application) {
        event.appName = capture.application->localizedName;
        event.bundleIdentifier = capture.application->bundleIdentifier;
    }
    if (captured) {
        event.captureMode = std::string(rawValue(captured->captureMode));
        event.lineCount = static_cast<std::int64_t>(captured->lines.size());
        event.visibleTextCharacters = text::characterCount(captured->visibleText);
        event.structuredMessagesCharacters = text::characterCount(captured->structuredMessages);
        event.visibleText = captured->visibleText;
        event.structuredMessages = captured->structuredMessages;
        event.lines = captured->lines;
    }
    if (capture.region) {
        const ScreenReplyDiagnosticRect rect{capture.region->x, capture.region->y, capture.region->width,
                                             capture.region->height};
        event.mouseRegion = rect;
        event.mouseRegionInScreen = rect;
    }
    // Only recognised text counts as a source here. A question about selected text also reports
    // "none" and is recognised by its selectedText fields.
    event.contextSource = captured ? "manual_region_ocr" : "none";
    if (selection) {
        event.selectedTextCharacters = text::characterCount(selection->text);
        event.selectedText = selection->text;
    }
    event.voiceInstructionCharacters = text::characterCount(capture.instruction);
    event.voiceInstruction = capture.instruction;
    if (captureError) event.errorMessage = rewriting::errorMessage(captureError);
    // Has to stay the last step: the rule is applied to the filled event, so a text assigned after
    // it would be recorded without the rule having seen it.
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

// The selected-text mode of the target's rewrite context the resolution's action reads; none when it reads none.
std::optional<bool> rewriteContextModeOfResolution(const std::optional<SelectedTextContext>& selection,
                                                   const std::optional<ScreenReplyCapturedContext>& captured,
                                                   const std::string& instruction) {
    using Action = VoiceHeldContextQuestionAction;
    // Asks the policy with the same three inputs as finishHeldContextQuestionResolution, so both
    // reach the same action. If the two calls drifted apart, an answer could start without the
    // target context that should have been read for it.
    switch (VoiceHeldContextQuestionPolicy::action(
        selection ? std::optional<std::string>(selection->text) : std::nullopt, instruction,
        captured ? std::optional<std::string>(captured->visibleText) : std::nullopt)) {
    // The inner check mirrors the resolution: an action whose text is missing ends in a status or
    // an error there, so reading the target's context would be wasted. True stands for
    // selected-text mode, false for recognised text.
    case Action::answerSelectedText: return selection ? std::optional<bool>(true) : std::nullopt;
    case Action::answerOCR:
    case Action::quickCommandOCR: return captured ? std::optional<bool>(false) : std::nullopt;
    case Action::answerInstructionOnly:
    case Action::ignore: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Starts a session in three stages: the state and tasks of the previous session are dropped, the
// two permissions are checked, and only then do the region drag and the transcription start.
// Nothing is answered here; that waits for the release and the final transcript.
void AppDelegate::beginHeldContextQuestion() {
    const std::optional<RunningApplication> target = frontmostApplication();
    state_.targetApplicationForCurrentSession = target;

    clearCurrentSessionContext();
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    state_.isScreenReplyInstructionSession = false;

    state_.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
    captionPanel().setDiagnosticInteractionMode(std::string(heldMode));
    // Carried through the capture into the release event and the plain question's events, so the
    // records of one question can be joined.
    state_.contextQuestionCaptureIDForCurrentSession = crypto::makeUUID();
    // A rectangle of zero size at the pointer. It is the anchor handed to the loading, status and
    // answer displays later in the session.
    state_.contextQuestionAnchorRectForCurrentSession = ScreenRect::at(platform_.desktop.mouseLocation(), ScreenSize{});
    state_.contextQuestionStartedAt = platform_.clock.now();
    // The held question's flags must start clean. A didFinalizeHeldContextQuestion left over from
    // an earlier question would make resolveHeldContextQuestionAfterRelease return at once, and
    // the new question would get no answer.
    state_.forgetHeldContextQuestion();
    state_.didDetectScreenReplyVoiceInstruction = false;
    dictionaryLearningMonitor().cancelObservation();
    // Work of an earlier session must not finish into this one. Because a new held question has
    // the same interaction mode as the old one, the old task's cancellation is what stops it.
    cancelAndClear(state_.contextCaptureTask);
    cancelAndClear(state_.rewriteTask);
    ocrRegionOverlay_.hide();

    // Both permission checks return before the drag controller and the recogniser are started, so
    // a refused session has neither of them to undo.
    if (permissionService_->authorizationStatus() != MicrophoneAuthorizationStatus::authorized) {
        stopActiveSessionForPermissionPrompt();
        captionPanel().showPreparing(std::nullopt);
        requestMicrophonePermission();
        return;
    }
    if (!hasScreenRecordingAccess()) {
        failHeldContextQuestionPermissionGate(true);
        return;
    }

    // The dragged region is read at the release, after the question is spoken: the models load meanwhile.
    mouseContextCaptureService_->prepareTextRecognition();
    state_.outputLanguageForCurrentSession.reset();
    captionPanel().setWaveformPaletteForNonVoiceInput();
    captionPanel().showMouseFollowingOverlay();
    ocrRegionOverlay_.hide();
    // The drag callback can fire later, when the delegate may be gone. The weak token is tested
    // before any member is touched through the captured pointer.
    std::weak_ptr<int> alive = lifetime_;
    ocrRegionDragController_.start([this, alive](std::optional<ScreenRect> region) {
        // The drag panels draw a reported rectangle themselves.
        if (!alive.expired() && !region) ocrRegionOverlay_.hide();
    });
    refreshMenuState();

    const VoicePersonalDictionary dictionary = effectivePersonalDictionary();
    // The recogniser starts with the target's names only, as a dictation does: reading the field would wait on the
    // target, and the answer's context is read at the release.
    state_.rewriteContextForCurrentSession =
        VoiceRewriteContext(std::nullopt, target ? target->localizedName : std::nullopt,
                            target ? target->bundleIdentifier : std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, false, dictionary);
    analytics().logShortcutRoute("transcription_service_start_requested",
                                 {.routeAction = std::string("beginHeldContextQuestion"),
                                  .interactionMode = std::string(heldMode)});
    // The callback undoes what was already started for this question, the drag and its overlay.
    startTranscriptionInBackground(std::nullopt, dictionary, state_.rewriteContextForCurrentSession, [this] {
        (void)ocrRegionDragController_.stop();
        ocrRegionOverlay_.hide();
    });
}

// Ends the session before any prompt appears, then shows a short status and schedules another look
// at the permissions.
void AppDelegate::failHeldContextQuestionPermissionGate(bool requestScreenRecording) {
    stopActiveSessionForPermissionPrompt();
    // Short-circuits twice: with false passed in, neither the prompt nor the settings pane
    // appears, and with true the pane opens only if the request itself reports no access.
    if (requestScreenRecording && !requestScreenRecordingAccess()) openScreenRecordingPrivacyPane();
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusNeedScreenRecordingShort), true, 1.6,
                              std::nullopt);
    schedulePermissionRefresh();
}

// Two events can resolve the question, the final transcript and the end of the session, and both
// count only after the release. A final transcript that arrives while the key is held is not
// resolved here, as the user may still be dragging.
void AppDelegate::handleHeldContextQuestionTranscriptionEvent(const VoiceRealtimeEvent& event) {
    captionPanel().applyWaveformOnly(event, true, false);
    if (const auto* final = event.as<VoiceRealtimeEvent::FinalTranscript>()) {
        if (state_.didReleaseHeldContextQuestion) resolveHeldContextQuestionAfterRelease(final->text);
    } else if (event.as<VoiceRealtimeEvent::SessionEnded>()) {
        if (state_.didReleaseHeldContextQuestion && !state_.didFinalizeHeldContextQuestion) {
            // Covers a session that ends without a final transcript. The last recoverable text
            // serves as the instruction, or an empty one if there is none, so a dragged region is
            // still captured and the loading display still gets an outcome.
            resolveHeldContextQuestionAfterRelease(state_.latestRecoverableASRText.value_or(""));
        }
    }
    refreshMenuState();
}

// Freezes the question as it stood at the release and starts the capture task. It does its work
// once per question and only while the session is still a held question.
void AppDelegate::resolveHeldContextQuestionAfterRelease(const std::string& voiceInstruction) {
    if (state_.contextCaptureInteractionModeForCurrentSession != ContextCaptureInteractionMode::heldContextQuestion) {
        return;
    }
    if (state_.didFinalizeHeldContextQuestion) return;
    // Set before any work starts: a final transcript is often followed by the session's end, and
    // the second event must not start a second capture.
    state_.didFinalizeHeldContextQuestion = true;

    // The task gets its own copies because the session state may change while it waits. The values
    // are positional and must follow the field order of HeldQuestionCapture. The instruction is
    // trimmed here, so one made only of spaces counts as empty in the steps that follow.
    HeldQuestionCapture capture{state_.heldContextQuestionManualOCRRegion,
                                state_.targetApplicationForCurrentSession,
                                ocrRegionOverlay_.windowNumber(),
                                state_.contextQuestionCaptureIDForCurrentSession.value_or(crypto::makeUUID()),
                                text::trimmed(voiceInstruction),
                                effectivePersonalDictionary()};
    // Only an instruction without a region is announced as being answered. "What is this?" with no
    // rectangle shows statusAiAnswering; the same words with a rectangle, or no words at all, show
    // statusProcessing, since text has to be gathered first.
    const VoiceInterfaceStringKey loading = !capture.region && !capture.instruction.empty()
                                                ? VoiceInterfaceStringKey::statusAiAnswering
                                                : VoiceInterfaceStringKey::statusProcessing;
    captionPanel().showLoading(sessionText(loading), state_.contextQuestionAnchorRectForCurrentSession);
    refreshMenuState();
    cancelAndClear(state_.contextCaptureTask);
    state_.contextCaptureTask = spawnTask(platform_.context, heldQuestionCaptureTask(lifetime_, std::move(capture)));
}

// Gathers the context, records the release, reads the target's rewrite context if the answer needs
// it, and hands over to finishHeldContextQuestionResolution. The parameters are taken by value so
// that they live in the coroutine frame. After an await, the lifetime token is tested before
// members are used again, because the delegate may have gone during the wait.
Task<void> AppDelegate::heldQuestionCaptureTask(std::weak_ptr<int> alive, HeldQuestionCapture capture) {
    if (alive.expired()) co_return;
    std::optional<SelectedTextContext> selection;
    std::optional<ScreenReplyCapturedContext> captured;
    std::exception_ptr captureError;
    // A region excludes the selection: once a rectangle was dragged, the selected text is not read
    // at all, even if the recognition fails.
    if (!capture.region) {
        // Kept whole first: a member taken straight from the awaited temporary is freed twice by GCC 12.
        Task<SelectedTextQuestionDetection> read = session::quickShortcutSelection(*textInserter_, capture.application);
        SelectedTextQuestionDetection detection = co_await std::move(read);
        selection = std::move(detection.context);
        if (alive.expired()) co_return;
    } else {
        const std::optional<RunningApplication>& application = capture.application;
        // Every argument and the awaited task are named locals: GCC 12 frees temporaries inside a co_await
        // expression twice.
        std::optional<std::string> appName = application ? application->localizedName : std::nullopt;
        std::optional<std::string> bundleID = application ? application->bundleIdentifier : std::nullopt;
        std::string mode(heldMode);
        std::string eventName("held_context_manual_region_ocr_captured");
        std::string captureSource("manual_region_ocr");
        try {
            Task<ScreenReplyCapturedContext> operation = mouseContextCaptureService_->capture(
                *capture.region, std::move(appName), std::move(bundleID), capture.highlightWindowNumber,
                std::move(mode), std::move(eventName), std::move(captureSource));
            captured = co_await std::move(operation);
        } catch (...) {
            // Kept instead of rethrown, so that the failure reaches the release event and the
            // resolution can decide how to present it.
            captureError = std::current_exception();
        }
        if (alive.expired()) co_return;
        // A cancelled capture ends quietly, with no release event and no status, because whoever
        // cancelled it has taken over the display.
        if (captureError && rewriting::isCancellation(captureError)) co_return;
    }
    ScreenReplyDiagnosticEvent releaseEvent = releaseResolvedEvent(platform_.clock.now(), capture, selection, captured,
                                                                   captureError, plaintextDiagnosticsAllowed());
    // Awaited before the session checks below, so the release is recorded even when the session
    // was cancelled in the meantime.
    Task<void> handOver = session::appendAndWait(ScreenReplyDiagnosticsLogger::shared(), std::move(releaseEvent));
    co_await std::move(handOver);
    if (alive.expired()) co_return;
    // During the waits the user may have cancelled the session or started one of another kind; its
    // state must not be overwritten with this result.
    if (state_.isCurrentSessionCancelled ||
        state_.contextCaptureInteractionModeForCurrentSession != ContextCaptureInteractionMode::heldContextQuestion) {
        co_return;
    }
    // A newer held question has the same mode and passes the check above. Only the cancellation of
    // this particular task tells the two apart.
    if (co_await isCurrentTaskCancelled()) co_return;
    // The target's rewrite context, when the answer uses it, is read off the main thread before the resolution.
    std::optional<VoiceRewriteContext> targetContext;
    if (const std::optional<bool> selectedTextMode =
            rewriteContextModeOfResolution(selection, captured, capture.instruction)) {
        Task<VoiceRewriteContext> reading =
            rewriteContextOffMainThread(state_.targetApplicationForCurrentSession, *selectedTextMode, capture.dictionary);
        targetContext = co_await std::move(reading);
        if (alive.expired()) co_return;
        // The second wait opens the same gap as the first, so the same checks are repeated before
        // the state is changed.
        if (state_.isCurrentSessionCancelled ||
            state_.contextCaptureInteractionModeForCurrentSession != ContextCaptureInteractionMode::heldContextQuestion) {
            co_return;
        }
        if (co_await isCurrentTaskCancelled()) co_return;
    }
    // Drops the handle of the task that is running this line. Otherwise
    // finishHeldContextQuestionWithoutAction, which cancels contextCaptureTask, would cancel its
    // own caller.
    state_.contextCaptureTask.reset();
    finishHeldContextQuestionResolution(selection, captured, capture.instruction, captureError, capture.dictionary,
                                        targetContext);
}

// Turns the gathered context into one outcome. A route that can answer prepares the session state,
// starts its generator and returns; the others leave the switch with a message and end in the
// shared status at the bottom.
void AppDelegate::finishHeldContextQuestionResolution(const std::optional<SelectedTextContext>& selectedTextContext,
                                                      const std::optional<ScreenReplyCapturedContext>& capturedContext,
                                                      const std::string& voiceInstruction,
                                                      const std::exception_ptr& captureError,
                                                      const VoicePersonalDictionary& personalDictionary,
                                                      const std::optional<VoiceRewriteContext>& targetRewriteContext) {
    using Action = VoiceHeldContextQuestionAction;
    const bool dragged = state_.heldContextQuestionManualOCRRegion.has_value();
    // A failed rectangle is reported before the policy is asked. With a region dragged, "summarise
    // this" spoken and a capture that threw, the user sees the error, not an answer made from the
    // instruction alone.
    if (!selectedTextContext && dragged && !capturedContext && captureError) {
        finishContextQuestionWithError(captureError);
        return;
    }
    const std::optional<RunningApplication> target = state_.targetApplicationForCurrentSession;
    const Action action = VoiceHeldContextQuestionPolicy::action(
        selectedTextContext ? std::optional<std::string>(selectedTextContext->text) : std::nullopt, voiceInstruction,
        capturedContext ? std::optional<std::string>(capturedContext->visibleText) : std::nullopt);
    // Each path that leaves the switch by break sets this first. A new case that breaks without a
    // message would dereference an empty optional below.
    std::optional<VoiceInterfaceStringKey> message;
    switch (action) {
    case Action::answerSelectedText:
        if (!selectedTextContext) {
            message = VoiceInterfaceStringKey::statusNoSelectedText;
            break;
        }
        ocrRegionOverlay_.hide();
        // The call at the end of this branch receives only the transcript, so the selection, the
        // mode and the rewrite context have to be in the session state before it. The spoken
        // instruction then travels as if it were an ordinary final transcript.
        state_.selectedTextContextForCurrentSession = selectedTextContext;
        state_.screenReplyCapturedContextForCurrentSession.reset();
        state_.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::selectedTextQuestion;
        captionPanel().setDiagnosticInteractionMode(std::string("selected_text_question"));
        state_.rewriteContextForCurrentSession = targetRewriteContext;
        state_.didInsertCurrentSession = false;
        insertFinalTextIfNeeded(VoiceRealtimeEvent::finalTranscript(voiceInstruction));
        return;
    case Action::answerOCR:
        if (!capturedContext) {
            message = VoiceInterfaceStringKey::statusNoRecognizedTextShort;
            break;
        }
        // Unlike the selected-text and instruction-only routes, this one leaves the region overlay
        // as it is. The recognised text is both stored for the session and passed directly to the
        // generator.
        state_.screenReplyCapturedContextForCurrentSession = capturedContext;
        state_.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::mouseContextQuestion;
        captionPanel().setDiagnosticInteractionMode(std::string("mouse_context_question"));
        state_.rewriteContextForCurrentSession = targetRewriteContext;
        state_.didInsertCurrentSession = false;
        generateMouseContextAnswer(*capturedContext, voiceInstruction);
        return;
    case Action::answerInstructionOnly:
        ocrRegionOverlay_.hide();
        state_.screenReplyCapturedContextForCurrentSession.reset();
        // Built from the target's names and the dictionary captured at the release; no field of
        // the target is read, since the answer depends on the instruction alone. The interaction
        // mode stays that of the held question.
        state_.rewriteContextForCurrentSession = VoiceRewriteContext(
            std::nullopt, target ? target->localizedName : std::nullopt,
            target ? target->bundleIdentifier : std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            false, personalDictionary);
        state_.didInsertCurrentSession = false;
        generatePlainContextQuestionAnswer(voiceInstruction);
        return;
    case Action::quickCommandOCR:
        if (!capturedContext) {
            if (captureError) {
                finishContextQuestionWithError(captureError);
                return;
            }
            message = VoiceInterfaceStringKey::statusNoRecognizedTextShort;
            break;
        }
        state_.screenReplyCapturedContextForCurrentSession = capturedContext;
        state_.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::quickShortcutCommand;
        state_.isQuickShortcutCommandSession = true;
        captionPanel().setDiagnosticInteractionMode(std::string("quick_shortcut_command"));
        state_.rewriteContextForCurrentSession = targetRewriteContext;
        generateQuickShortcutOCRTranslation(*capturedContext);
        return;
    case Action::ignore:
        if (captureError && dragged) {
            finishContextQuestionWithError(captureError);
            return;
        }
        message = VoiceInterfaceStringKey::statusNoInstruction;
        break;
    }
    finishHeldContextQuestionWithoutAction(sessionText(*message));
}

// Ends the session without an answer: state is forgotten, running work is cancelled, the drag is
// stopped, and the message is shown last so that none of this clean-up comes after it.
void AppDelegate::finishHeldContextQuestionWithoutAction(const std::string& message) {
    // Copied before the state is forgotten, because the status at the end still needs the place to
    // appear.
    const std::optional<ScreenRect> anchor = state_.contextQuestionAnchorRectForCurrentSession;
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    state_.isScreenReplyInstructionSession = false;
    state_.forgetHeldContextQuestion();
    state_.selectedTextContextForCurrentSession.reset();
    state_.screenReplyCapturedContextForCurrentSession.reset();
    state_.pendingScreenReplyVoiceInstruction.reset();
    state_.rewriteContextForCurrentSession.reset();
    state_.forgetContextQuestion();
    state_.latestRecoverableASRText.reset();
    cancelAndClear(state_.contextCaptureTask);
    cancelAndClear(state_.rewriteTask);
    state_.forgetActiveVoiceSession();
    transcriptionService()->cancel();
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();
    captionPanel().showStatus(message, false, neutralStatusSeconds, anchor);
    refreshMenuState();
}

} // namespace kestrova
