// What each recognised gesture of the global shortcut does: the monitor's callbacks, the route log of every step,
// Escape, and the invalidation of the tracked draft when the user types or clicks elsewhere.
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"

namespace kestrova {

namespace {

// The switch has no default, so a compiler can warn when a new recogniser state is added without a
// mapping. The return after it covers only values outside the enumeration.
VoiceShortcutSessionState sessionState(RealtimeTranscriptionState state) {
    switch (state) {
    case RealtimeTranscriptionState::idle: return VoiceShortcutSessionState::idle;
    case RealtimeTranscriptionState::running: return VoiceShortcutSessionState::running;
    case RealtimeTranscriptionState::finishing: return VoiceShortcutSessionState::finishing;
    }
    return VoiceShortcutSessionState::idle;
}

using session::cancelAndClear;

} // namespace

std::string AppDelegate::sessionText(VoiceInterfaceStringKey key) const {
    return VoiceInterfaceStrings::text(key, interfaceLanguage());
}

RealtimeTranscriptionState AppDelegate::recognizerState() { return transcriptionService()->state(); }

// The recogniser alone is not enough: it reads idle while a session is still being started and
// again while the finished text is being rewritten. The task handles and the rewriting flag cover
// those two phases.
bool AppDelegate::isSessionIdleForGestures() {
    return recognizerState() == RealtimeTranscriptionState::idle && !state_.beginSessionTask && !state_.rewriteTask &&
           !state_.isRewritingCurrentSession;
}

// Every step goes to the route log, but an analytics event follows only when event, trigger and
// action together map to a feature name. Renaming one of these strings at a call site can
// therefore silently stop its analytics event.
void AppDelegate::logGestureRoute(const std::string& event, const std::string& triggerKind,
                                  const std::optional<std::string>& routeAction) {
    analytics_->logShortcutRoute(event, {.triggerKind = triggerKind, .routeAction = routeAction});
    if (const std::optional<std::string> feature =
            VoiceSessionAnalytics::analyticsFeatureName(event, triggerKind, routeAction)) {
        analytics_->captureAnalyticsEvent("feature.completed", {{"feature", *feature},
                                                                {"trigger_kind", triggerKind},
                                                                {"route_action", routeAction.value_or("unknown")}});
    }
}

void AppDelegate::startShortcutMonitor() {
    if (!platform_.keyboard) {
        reportFeatureNotAvailable("voice shortcut");
        refreshMenuState();
        return;
    }
    // The monitor is created once and kept; a later call starts the same one again with the
    // shortcut and callbacks of that moment. Its log callback refers to the platform's logger
    // without owning it, so the logger must outlive the monitor.
    if (!shortcutMonitor_) {
        ShortcutDiagnosticsLogger& logger = platform_.shortcutLogger;
        shortcutMonitor_ = std::make_unique<GlobalVoiceShortcutMonitor>(
            platform_.mainQueue, *platform_.keyboard,
            [&logger](ShortcutDiagnosticEvent event) { logger.log(std::move(event)); }, platform_.clock);
    }
    std::weak_ptr<int> alive = lifetime_;
    // Every callback does nothing once the delegate is gone.
    auto call = [this, alive](void (AppDelegate::*handler)()) {
        return [this, alive, handler] {
            if (!alive.expired()) (this->*handler)();
        };
    };
    GlobalVoiceShortcutMonitor::Callbacks callbacks;
    callbacks.onTrigger = call(&AppDelegate::handleShortcutTriggered);
    callbacks.onDoubleTrigger = call(&AppDelegate::handleShortcutDoubleTriggered);
    callbacks.onTripleTrigger = call(&AppDelegate::handleShortcutTripleTriggered);
    // A single press waits for a possible second one only while nothing runs; the press that stops a dictation
    // acts at its release.
    callbacks.shouldDelayShortPressForDoubleTrigger = [this, alive] {
        // The token is tested first because the idle check uses members. With the delegate gone
        // the answer is false, so no press is held back.
        return !alive.expired() && isSessionIdleForGestures();
    };
    callbacks.onLongPress = call(&AppDelegate::handleShortcutLongPressed);
    callbacks.onLongPressEnded = call(&AppDelegate::handleShortcutLongPressEnded);
    callbacks.onDoubleLongPress = call(&AppDelegate::handleShortcutDoubleLongPressed);
    callbacks.onDoubleLongPressEnded = call(&AppDelegate::handleShortcutDoubleLongPressEnded);
    callbacks.onCancel = call(&AppDelegate::cancelCurrentSessionFromEscape);
    callbacks.onOutputLanguageToggle = [this, alive] {
        if (alive.expired()) return;
        // One gesture serves two moments: while the session is eligible it changes the language of
        // the running dictation, otherwise it tries to switch text that was already inserted. The
        // second path receives the current time.
        if (isEligibleForSessionOutputLanguageToggle()) {
            handleOutputLanguageToggleDuringVoiceInput();
        } else {
            handlePostInsertionOutputLanguageToggleIfPossible(platform_.clock.now());
        }
    };
    callbacks.onPotentialDraftMutation = call(&AppDelegate::handlePotentialDraftMutation);
    const bool started = shortcutMonitor_->start(state_.voiceShortcut, std::move(callbacks));
    shortcutMonitor_->onSuspendedShortcutAttempt = [this, alive] {
        if (alive.expired()) return;
        if (welcomeWindowController && welcomeWindowController->isWindowVisible()) welcomeWindowController->present();
    };
    if (!started) {
        // A failed start has two explanations for the user. If listening to input is permitted,
        // the shortcut is reported as taken; if not, the missing permission is reported, as that
        // is what the user has to grant first.
        const VoiceInterfaceStringKey key = platform_.keyboard->listenEventAccess.preflightListenEventAccess()
                                                ? VoiceInterfaceStringKey::statusShortcutInUse
                                                : VoiceInterfaceStringKey::statusNeedInputMonitoring;
        captionPanel().showStatus(sessionText(key), true, 1.8, std::nullopt);
    }
    refreshMenuState();
}

void AppDelegate::handleShortcutTriggered() {
    logGestureRoute("single_trigger_received", "single");
    // A pending session start does not block the single press: the start ignores it itself.
    if (state_.isRewritingCurrentSession || state_.rewriteTask) {
        logGestureRoute("single_trigger_ignored_busy", "single");
        return;
    }
    // The policy turns recogniser state and trigger kind into one action. Only begin and finish do
    // anything here; any other action ends with the log line, which still shows what was decided.
    const VoiceShortcutTriggerAction action =
        VoiceShortcutTriggerPolicy::action(sessionState(recognizerState()), VoiceShortcutTriggerKind::single);
    logGestureRoute("single_trigger_routed", "single", std::string(description(action)));
    if (action == VoiceShortcutTriggerAction::begin) {
        beginTranscription();
    } else if (action == VoiceShortcutTriggerAction::finish) {
        stopTranscription();
    }
}

void AppDelegate::routeMultiPressGesture(VoiceShortcutTriggerKind kind, const std::string& triggerKind,
                                         const std::string& receivedEvent, const std::string& busyEvent,
                                         const std::string& routedEvent) {
    logGestureRoute(receivedEvent, triggerKind);
    // Unlike a single press, these gestures are also refused while a session start is pending,
    // because they would open a different kind of session on top of it. The refusal is logged
    // under the caller's own event name.
    if (state_.isRewritingCurrentSession || state_.rewriteTask || state_.beginSessionTask) {
        logGestureRoute(busyEvent, triggerKind);
        return;
    }
    const VoiceShortcutTriggerAction action = VoiceShortcutTriggerPolicy::action(sessionState(recognizerState()), kind);
    logGestureRoute(routedEvent, triggerKind, std::string(description(action)));
    if (action == VoiceShortcutTriggerAction::beginQuickCommand) {
        beginQuickShortcutCommand();
    } else if (action == VoiceShortcutTriggerAction::beginContextQuestion) {
        beginHeldContextQuestion();
    }
}

void AppDelegate::handleShortcutDoubleTriggered() {
    routeMultiPressGesture(VoiceShortcutTriggerKind::doubleTrigger, "double", "double_trigger_received",
                           "double_trigger_ignored_busy", "double_trigger_routed");
}

void AppDelegate::handleShortcutTripleTriggered() {
    routeMultiPressGesture(VoiceShortcutTriggerKind::triple, "triple", "triple_trigger_received",
                           "triple_trigger_ignored_busy", "triple_trigger_routed");
}

// Routed when the hold is recognised, not when it is released; handleShortcutDoubleLongPressEnded
// deals with the release.
void AppDelegate::handleShortcutDoubleLongPressed() {
    routeMultiPressGesture(VoiceShortcutTriggerKind::doubleHold, "double_hold", "double_hold_received",
                           "double_hold_ignored_busy", "double_hold_routed");
}

void AppDelegate::handleShortcutLongPressed() {
    logGestureRoute("long_press_received", "long");
    // A long press skips the trigger policy, as it has only one meaning. It needs the full idle
    // state, so holding the key during a dictation is logged as busy and changes nothing.
    if (isSessionIdleForGestures()) {
        logGestureRoute("long_press_routed", "long", std::string("beginScreenReply"));
        beginScreenReply();
    } else {
        logGestureRoute("long_press_ignored_busy", "long");
    }
}

void AppDelegate::handleShortcutLongPressEnded() {
    // The release also arrives when the long press itself was refused as busy. Without this check,
    // it would stop a dictation that the hold never started.
    if (!state_.isScreenReplyInstructionSession) return;
    logGestureRoute("long_press_end_received", "long_end");
    switch (recognizerState()) {
    // If the recogniser is not running at the release, there is no speech to wait for and the
    // reply is generated with an empty instruction. A running one is stopped first; one that is
    // finishing has already been told to stop and needs nothing more.
    case RealtimeTranscriptionState::idle: generateScreenReply(""); break;
    case RealtimeTranscriptionState::running: stopTranscription(); break;
    case RealtimeTranscriptionState::finishing: break;
    }
}

void AppDelegate::handleShortcutDoubleLongPressEnded() {
    // Only a held context question reacts to this release. After a refused double hold the mode is
    // something else, and the running session stays untouched.
    if (state_.contextCaptureInteractionModeForCurrentSession != ContextCaptureInteractionMode::heldContextQuestion) {
        return;
    }
    logGestureRoute("double_hold_end_received", "double_hold_end");
    // Set before the recogniser is stopped or the question resolved, so whatever runs next already
    // sees the key as released.
    state_.didReleaseHeldContextQuestion = true;
    const ScreenPoint mouse = platform_.desktop.mouseLocation();
    // The anchor is a rectangle without size at the pointer: a release at x 300, y 200 gives 300,
    // 200, 0, 0.
    state_.contextQuestionAnchorRectForCurrentSession = ScreenRect{mouse.x, mouse.y, 0, 0};
    // Stopping the drag ends the region selection and yields the drawn region, if there is one.
    // That region stays visible as a manual selection; without one the overlay is hidden.
    state_.heldContextQuestionManualOCRRegion = ocrRegionDragController_.stop();
    if (state_.heldContextQuestionManualOCRRegion) {
        ocrRegionOverlay_.show(*state_.heldContextQuestionManualOCRRegion, OCRRegionHighlightStyle::manualSelection,
                               std::nullopt);
    } else {
        ocrRegionOverlay_.hide();
    }
    switch (recognizerState()) {
    // An idle recogniser will deliver no further text, so the question is resolved now with the
    // last recoverable text, or with an empty one. In the running case the stop leads to the final
    // text instead.
    case RealtimeTranscriptionState::idle:
        resolveHeldContextQuestionAfterRelease(state_.latestRecoverableASRText.value_or(""));
        break;
    case RealtimeTranscriptionState::running: stopTranscription(); break;
    case RealtimeTranscriptionState::finishing: break;
    }
}

void AppDelegate::cancelCurrentSessionFromEscape() {
    // A contextual capture in progress counts as a running session too, and so does a recogniser still starting
    // (it reads idle until it runs).
    if (isSessionIdleForGestures() && !state_.contextCaptureTask && !state_.pendingTranscriptionStartCancellation)
        return;
    // The session is cleared before the status is shown and the menu refreshed, so the menu is
    // rebuilt from the cleared state.
    abandonCurrentSession();
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusCancelled), false, 0.8, std::nullopt);
    refreshMenuState();
}

void AppDelegate::abandonCurrentSession() {
    // The flags come first and the tasks and the recogniser last. Whatever those still report
    // while being cancelled then meets a session already marked as ended and is ignored by
    // insertFinalTextIfNeeded.
    state_.isCurrentSessionCancelled = true;
    // A recogniser still starting cannot be reached through the task handles alone; this shared
    // flag tells the pending start that it is no longer wanted.
    if (state_.pendingTranscriptionStartCancellation) state_.pendingTranscriptionStartCancellation->store(true);
    state_.isRetryingASRConnection = false;
    // Set although nothing was inserted: it marks the session's one final text as used up, so a
    // late one is not taken.
    state_.didInsertCurrentSession = true;
    state_.insertedTextPreview.reset();
    state_.latestRecoverableASRText.reset();
    state_.pendingFailedTranscriptionRetry.reset();

    state_.outputLanguageForCurrentSession.reset();
    // The panel may still show a language chosen for this session only, so it is put back to the
    // general selection along with the state.
    captionPanel().setSessionOutputLanguage(state_.selectedOutputLanguage);

    state_.selectedTextContextForCurrentSession.reset();
    state_.forgetFocusedFieldContext();
    state_.screenReplyCapturedContextForCurrentSession.reset();
    state_.pendingScreenReplyVoiceInstruction.reset();
    state_.targetApplicationForCurrentSession.reset();
    state_.forgetContextQuestion();
    state_.forgetHeldContextQuestion();
    state_.isRewritingCurrentSession = false;
    state_.isScreenReplyInstructionSession = false;
    state_.isQuickShortcutCommandSession = false;
    state_.didDetectScreenReplyVoiceInstruction = false;

    dictionaryLearningMonitor().cancelObservation();
    state_.activeDictionaryLearningTasks = 0;
    cancelAndClear(state_.dictionaryLearningResetWorkItem);

    cancelAndClear(state_.beginSessionTask);
    cancelAndClear(state_.contextCaptureTask);
    cancelAndClear(state_.rewriteTask);
    transcriptionService()->cancel();
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();
}

void AppDelegate::handlePotentialDraftMutation() {
    // The application's own synthetic input is not the user's.
    if (platform_.clock.now() < state_.draftMutationInvalidationSuppressedUntil) return;
    // Raised for every accepted input, even when there is no draft record to clear.
    state_.draftMutationGeneration += 1;
    if (state_.latestTrustedFocusedDraftRecord) {
        clearAccumulatedSessionDraft("user_keyboard_or_pointer_input", frontmostApplication());
    }
    // Must be read before the swap state is reset below, because afterwards nothing would show
    // that a swap was running.
    const bool swapInFlight =
        state_.postInsertionLanguageSwapState && state_.postInsertionLanguageSwapState->inFlightTargetLanguage;
    // The prefetched translation belongs to the text as it was before this input. Its task is
    // cancelled before the handle is dropped, and the pending toggle is forgotten with it.
    if (state_.postInsertionLanguageSwapPrefetch) state_.postInsertionLanguageSwapPrefetch->task.cancel();
    state_.postInsertionLanguageSwapPrefetch.reset();
    state_.postInsertionLanguageSwapState.reset();
    state_.pendingOutputLanguageToggleTarget.reset();
    state_.pendingOutputLanguageToggleRequestedAt.reset();
    // Only a swap in flight is stopped here. If the user types while an ordinary dictation is
    // being rewritten, this is false, so that rewrite and its loading panel carry on.
    if (swapInFlight) {
        cancelAndClear(state_.rewriteTask);
        state_.isRewritingCurrentSession = false;
        captionPanel().reset();
        refreshMenuState();
    }
}

} // namespace kestrova
