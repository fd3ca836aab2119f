// The dictation start: the shortcut's begin route becomes a running recognition session, with the session's state
// reset, its dictionary resolved and the focused field read while the recogniser starts.
#include <string>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

namespace {

constexpr double startFailedStatusSeconds = 1.4;

} // namespace

void AppDelegate::beginTranscription() {
    // A start is in flight: the second request leaves no trace.
    if (state_.beginSessionTask) return;
    logSessionRoute("begin_transcription_requested", "begin", std::nullopt);
    captionPanel().setDiagnosticInteractionMode(std::string("voice_input"));
    captionPanel().showOverlay(std::nullopt);

    const std::uint64_t generation = ++state_.beginSessionGeneration;
    std::weak_ptr<int> alive = lifetime_;
    auto body = [](AppDelegate* delegate, std::weak_ptr<int> delegateAlive) -> Task<void> {
        if (delegateAlive.expired()) co_return;
        co_await delegate->beginTranscriptionAfterSelectionCapture();
    };
    // However the task ends (finished, stopped early, cancelled), the guard is released, unless a newer start
    // already owns it.
    auto ended = [this, alive, generation](std::exception_ptr) {
        if (alive.expired() || state_.beginSessionGeneration != generation) return;
        state_.beginSessionTask.reset();
    };
    state_.beginSessionTask = spawnTask(platform_.context, body(this, alive), std::move(ended));
}

Task<void> AppDelegate::beginTranscriptionAfterSelectionCapture() {
    // Checked first after every wait: the delegate may be gone by then.
    const std::weak_ptr<int> alive = lifetime_;
    const std::uint64_t generation = state_.beginSessionGeneration;
    const auto isSuperseded = [this, generation] {
        return state_.isCurrentSessionCancelled || state_.beginSessionGeneration != generation;
    };

    // A new quality session.
    const std::string sessionID = crypto::makeUUID();
    state_.qualitySessionIDForCurrentSession = sessionID;
    state_.qualitySessionStartedAtForCurrentSession = platform_.clock.now();
    state_.qualityASRLatencyMsForCurrentSession.reset();
    state_.qualityRewriteStartedAtForCurrentSession.reset();

    const std::optional<RunningApplication> target = frontmostApplication();
    state_.targetApplicationForCurrentSession = target;

    // Per-session state from a clean slate.
    clearCurrentSessionContext();
    state_.focusedDraftMutationGenerationForCurrentSession.reset();
    state_.outputLanguageForCurrentSession = state_.selectedOutputLanguage;
    captionPanel().setSessionOutputLanguage(state_.selectedOutputLanguage);
    state_.isRewritingCurrentSession = false;
    state_.isScreenReplyInstructionSession = false;
    state_.forgetContextQuestion();
    state_.didDetectScreenReplyVoiceInstruction = false;

    // No learning from the previous insertion any more.
    dictionaryLearningMonitor().cancelObservation();
    state_.activeDictionaryLearningTasks = 0;
    if (state_.dictionaryLearningResetWorkItem) state_.dictionaryLearningResetWorkItem->cancel();
    state_.dictionaryLearningResetWorkItem.reset();

    if (state_.contextCaptureTask) state_.contextCaptureTask->cancel();
    state_.contextCaptureTask.reset();
    ocrRegionOverlay().hide();
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask.reset();

    if (permissionService().authorizationStatus() != MicrophoneAuthorizationStatus::authorized) {
        captionPanel().showPreparing(std::nullopt);
        requestMicrophonePermission();
        // The guard is released when the task ends; a later press starts afresh.
        co_return;
    }

    if (!captionPanel().isVisible()) {
        captionPanel().reset();
        captionPanel().showOverlay(std::nullopt);
    }

    const auto context = [&](VoicePersonalDictionary dictionary) {
        return VoiceRewriteContext(sessionID, target ? target->localizedName : std::nullopt,
                                   target ? target->bundleIdentifier : std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, false, std::move(dictionary));
    };
    // Awaited values are bound to locals first: g++ 12 mishandles temporaries inside a co_await expression.
    Task<VoicePersonalDictionary> resolving = effectiveDictionaryForVoiceSession(context({}));
    const VoicePersonalDictionary dictionary = co_await std::move(resolving);
    // Escape or quitting while the dictionary was resolved: no recogniser session for a session already over.
    if (alive.expired() || isSuperseded() || co_await isCurrentTaskCancelled()) co_return;
    state_.rewriteContextForCurrentSession = context(dictionary);

    recordQualitySessionMilestone("start_requested", {{"dictionary_terms", std::to_string(dictionary.terms().size())}},
                                  false);
    logSessionRoute("transcription_service_start_requested", "begin", std::string("voice_input"));
    startTranscriptionInBackground(sessionID, dictionary, state_.rewriteContextForCurrentSession);

    // The field is read while the recogniser starts; the reads are safe off the main thread. What could change the
    // field after the read is noted as the read begins: a write of ours still landing, or the user's input.
    const std::uint64_t generationAtRead = state_.draftMutationGeneration;
    const WallTime ownWritesSuppressedUntil = state_.draftMutationInvalidationSuppressedUntil;
    const bool ownWriteMayLand = platform_.clock.now() < ownWritesSuppressedUntil;
    AccessibilityActivator& activator = accessibilityActivator();
    const FocusedTextInserter& inserter = textInserter();
    auto capture = [&activator, &inserter, target, dictionary] {
        activator.activate(target);
        return inserter.captureTranscriptionSessionContext(target, dictionary, false);
    };
    Task<TranscriptionSessionAXSnapshot> reading = sessionBackgroundWork().captureSnapshot(std::move(capture));
    const TranscriptionSessionAXSnapshot snapshot = co_await std::move(reading);

    // Escape, a permission prompt, quitting or a newer start meanwhile: the snapshot belongs to no session.
    if (alive.expired() || isSuperseded() || co_await isCurrentTaskCancelled()) co_return;
    // Without a draft in the field, the text of our last write may stand in for it, once the target's facts (read
    // off the main thread like the snapshot) say it is still the same field.
    FocusedTargetFacts targetNow;
    if (!snapshot.hasEditableSelection && !snapshot.focusedDraft) {
        Task<FocusedTargetFacts> checking = focusedTargetFacts(target, true);
        targetNow = co_await std::move(checking);
        if (alive.expired() || isSuperseded() || co_await isCurrentTaskCancelled()) co_return;
    }
    applyTranscriptionSessionSnapshot(snapshot, targetNow);
    // A draft read from the field itself (not a selection, not the remembered text of our last write) is what the
    // insertion at the end decides on, unless the field may have changed by then.
    if (snapshot.focusedDraft && !snapshot.hasEditableSelection && !ownWriteMayLand) {
        state_.fieldReadingForCurrentSession =
            VoiceSessionState::FieldReading{*snapshot.focusedDraft, generationAtRead, ownWritesSuppressedUntil};
    }
}

void AppDelegate::applyTranscriptionSessionSnapshot(const TranscriptionSessionAXSnapshot& snapshot,
                                                    const FocusedTargetFacts& targetNow) {
    const std::optional<RunningApplication>& target = state_.targetApplicationForCurrentSession;
    state_.hasEditableSelectionForCurrentSession = snapshot.hasEditableSelection;
    state_.focusedDraftMutationGenerationForCurrentSession.reset();

    if (snapshot.hasEditableSelection) {
        // A selection is never a draft.
        state_.forgetFocusedDraft();
    } else if (snapshot.focusedDraft) {
        state_.focusedDraftForCurrentSession = snapshot.focusedDraft->text;
        state_.focusedDraftReadMethodForCurrentSession = snapshot.focusedDraft->method;
        state_.focusedDraftIsTrustedForCurrentSession = isFocusedDraftTrusted(*snapshot.focusedDraft, target);
    }

    if (!snapshot.hasEditableSelection && !state_.focusedDraftForCurrentSession) {
        const WallTime reference = state_.qualitySessionStartedAtForCurrentSession.value_or(platform_.clock.now());
        if (std::optional<std::string> accumulated = accumulatedSessionDraft(target, reference, targetNow)) {
            state_.focusedDraftForCurrentSession = std::move(*accumulated);
            state_.focusedDraftReadMethodForCurrentSession = FocusedTextAccessMethod::sessionAccumulator;
            state_.focusedDraftIsTrustedForCurrentSession = true;
            if (state_.latestTrustedFocusedDraftRecord) {
                state_.focusedDraftMutationGenerationForCurrentSession =
                    state_.latestTrustedFocusedDraftRecord->mutationGeneration;
            }
        }
    }

    state_.rewriteContextForCurrentSession =
        snapshot.rewriteContext.withSessionMetadata(state_.qualitySessionIDForCurrentSession, std::nullopt);
    recordQualitySessionMilestone("context_ready", {}, false);

    const std::optional<std::string>& draft = state_.focusedDraftForCurrentSession;
    if (draft && !draft->empty() && !state_.focusedDraftIsTrustedForCurrentSession) {
        // The user's own text stays out of the prompts.
        state_.rewriteContextForCurrentSession = state_.rewriteContextForCurrentSession->removingFocusedTextPreview();
    }
}

void AppDelegate::startTranscriptionInBackground(const std::optional<std::string>& sessionID,
                                                 const VoicePersonalDictionary& personalDictionary,
                                                 const std::optional<VoiceRewriteContext>& rewriteContext,
                                                 std::function<void()> onStartFailed, bool reportsStartFailure) {
    std::weak_ptr<int> alive = lifetime_;
    VoiceSessionBackgroundWork& work = sessionBackgroundWork();
    // Each event travels to the main thread in a task of its own, in the order the recogniser reported them.
    auto deliver = [this, alive](VoiceRealtimeEvent event) {
        if (alive.expired()) return;
        auto handle = [](AppDelegate* delegate, std::weak_ptr<int> delegateAlive,
                         VoiceRealtimeEvent delivered) -> Task<void> {
            if (delegateAlive.expired()) co_return;
            delegate->handleTranscriptionEvent(delivered);
        };
        spawnTask(platform_.context, handle(this, alive, std::move(event)));
    };
    RealtimeTranscriptionControlling::EventHandler onEvent = work.mainQueueEventRelay(std::move(deliver));

    std::shared_ptr<RealtimeTranscriptionControlling> service = transcriptionService();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    state_.pendingTranscriptionStartCancellation = cancelled;
    auto start = [service, sessionID, personalDictionary, rewriteContext, onEvent = std::move(onEvent), cancelled] {
        runCancellableTranscriptionStart(*service, *cancelled,
                                         [&] { service->start(sessionID, personalDictionary, rewriteContext, onEvent); });
    };
    auto completion = [this, alive, cancelled, onStartFailed = std::move(onStartFailed),
                       reportsStartFailure](std::exception_ptr failure) {
        if (alive.expired()) return;
        if (state_.pendingTranscriptionStartCancellation == cancelled) state_.pendingTranscriptionStartCancellation.reset();
        // After Escape the "cancelled" status stays: a start that failed meanwhile is not the user's concern.
        if (failure && !cancelled->load()) {
            // The reason is the recogniser's to log; the user sees that the start failed.
            if (onStartFailed) {
                onStartFailed();
            } else {
                recordQualitySessionMilestone("asr_start_failed", {}, true);
            }
            if (reportsStartFailure) {
                captionPanel().showStatus(VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusStartFailed,
                                                                      interfaceLanguage()),
                                          true, startFailedStatusSeconds, std::nullopt);
            }
        }
        refreshMenuState();
    };
    work.runStart(std::move(start), std::move(completion));
}

void AppDelegate::runCancellableTranscriptionStart(RealtimeTranscriptionControlling& service,
                                                   const std::atomic<bool>& cancelled,
                                                   const std::function<void()>& start) {
    if (cancelled.load()) return;
    start();
    // Escape came before the recogniser took the start in hand, so its cancel() found nothing to stop: the
    // session just started is abandoned here instead.
    if (cancelled.load()) service.cancel();
}

VoiceSessionBackgroundWork& AppDelegate::sessionBackgroundWork() {
    if (!sessionBackgroundWork_) sessionBackgroundWork_ = std::make_unique<VoiceSessionBackgroundWork>(platform_.mainQueue);
    return *sessionBackgroundWork_;
}

void AppDelegate::logSessionRoute(const std::string& event, const std::optional<std::string>& routeAction,
                                  const std::optional<std::string>& interactionMode,
                                  const std::optional<std::string>& errorMessage) {
    analytics().logShortcutRoute(
        event, {.routeAction = routeAction, .interactionMode = interactionMode, .errorMessage = errorMessage});
    if (std::optional<std::string> feature = VoiceSessionAnalytics::analyticsFeatureName(event, std::nullopt, routeAction)) {
        analytics().captureAnalyticsEvent(
            "feature.completed",
            {{"feature", *feature}, {"trigger_kind", "unknown"}, {"route_action", routeAction.value_or("unknown")}});
    }
}

// What the last session read, captured, inserted or failed; every kind of session starts without it.
void AppDelegate::clearCurrentSessionContext() {
    state_.selectedTextContextForCurrentSession.reset();
    state_.forgetFocusedFieldContext();
    state_.screenReplyCapturedContextForCurrentSession.reset();
    state_.pendingScreenReplyVoiceInstruction.reset();
    state_.didInsertCurrentSession = false;
    state_.isCurrentSessionCancelled = false;
    state_.insertedTextPreview.reset();
    state_.latestRecoverableASRText.reset();
    state_.pendingFailedTranscriptionRetry.reset();
}

} // namespace kestrova
