// The double press: the user's quick command (translate or tidy up) runs on the text selected in the front
// application and the answer is shown beside the pointer of the press. Nothing is recorded and nothing typed; when
// the model fails, the selection itself is shown, cleaned by the fallback rules and with dictionary spellings.
#include <chrono>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"

namespace kestrova {

namespace {

constexpr const char* quickCommandRoute = "beginQuickShortcutCommand";

// The detection's values as the route log carries them; `found` and the selected-text count are the caller's.
VoiceSessionAnalytics::ShortcutRouteDetails detectionRouteDetails(const SelectedTextQuestionDetection& detection,
                                                                  double durationMs) {
    VoiceSessionAnalytics::ShortcutRouteDetails details;
    details.routeAction = quickCommandRoute;
    details.selectedTextDetectionDurationMs = durationMs;
    details.selectedTextDetectionSource = detection.source;
    details.selectedTextDetectionFound = detection.context.has_value();
    if (detection.context) {
        // Counts characters as a reader sees them, not bytes: an "e" followed by a combining
        // accent is one.
        details.selectedTextCharacters = static_cast<std::int64_t>(text::graphemeCount(detection.context->text));
    }
    details.selectedTextFocusedChainCount = detection.focusedChainCount;
    details.selectedTextSearchRootCount = detection.searchRootCount;
    details.selectedTextScannedNodeCount = detection.scannedNodeCount;
    details.selectedTextDidUseRecursiveScan = detection.didUseRecursiveScan;
    details.selectedTextDidSeeAXSelectionSignal = detection.didSeeAXSelectionSignal;
    details.selectedTextShouldFallbackToMouseContext = detection.shouldFallbackToMouseContext;
    details.selectedTextClipboardDurationMs = detection.clipboardDurationMs;
    details.selectedTextClipboardDidChange = detection.clipboardDidChange;
    if (detection.clipboardTextCharacters) details.selectedTextClipboardTextCharacters = *detection.clipboardTextCharacters;
    details.selectedTextClipboardRestoreSucceeded = detection.clipboardRestoreSucceeded;
    return details;
}

} // namespace

// Fixes the place of the press and hands the slow work to a task. A second press is ignored for as
// long as beginSessionTask holds a handle.
void AppDelegate::beginQuickShortcutCommand() {
    if (state_.beginSessionTask) return;
    // The pointer is read at the moment of the press, as a rectangle without size, because it may
    // have moved by the time there is something to show.
    const ScreenRect triggerAnchor = ScreenRect::at(platform_.desktop.mouseLocation(), ScreenSize{});
    state_.contextQuestionAnchorRectForCurrentSession = triggerAnchor;
    analytics().logShortcutRoute("begin_quick_shortcut_command_requested", {.routeAction = quickCommandRoute});

    // Each start gets its own number, so that the end of an old task cannot clear the handle of a
    // newer one. If this start is 5 and a later one has raised the counter to 6, the callback of 5
    // does nothing.
    const std::uint64_t generation = ++state_.beginSessionGeneration;
    std::weak_ptr<int> alive = lifetime_;
    // Values are passed as parameters so that they live in the coroutine's frame; the lambda
    // object itself is gone when this method returns.
    auto body = [](AppDelegate* delegate, std::weak_ptr<int> delegateAlive, ScreenRect anchor) -> Task<void> {
        if (delegateAlive.expired()) co_return;
        co_await delegate->beginQuickShortcutCommandAfterSelectionCapture(anchor);
    };
    // Runs whether the body finished normally or with an exception, and the exception is not
    // looked at. Without this reset, further presses would be turned away at the top.
    auto ended = [this, alive, generation](std::exception_ptr) {
        if (alive.expired() || state_.beginSessionGeneration != generation) return;
        state_.beginSessionTask.reset();
    };
    state_.beginSessionTask = spawnTask(platform_.context, body(this, alive, triggerAnchor), std::move(ended));
}

// Clears the traces of the previous session, reads dictionary and context, then the selection, and
// either starts the rewrite or reports that no text is selected. Each wait is followed by a
// lifetime check, because the delegate may be gone when it ends.
Task<void> AppDelegate::beginQuickShortcutCommandAfterSelectionCapture(ScreenRect triggerAnchor) {
    const std::weak_ptr<int> alive = lifetime_;
    // Read before the first wait, so the command stays with the application that was in front at
    // the start even if the user switches while the selection is being read.
    const std::optional<RunningApplication> target = frontmostApplication();
    state_.targetApplicationForCurrentSession = target;
    state_.contextQuestionAnchorRectForCurrentSession = triggerAnchor;
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusReadingSelection), triggerAnchor);

    clearCurrentSessionContext();
    state_.isRewritingCurrentSession = false;

    // The marks of this session are set after the old context has been cleared, so that the
    // clearing cannot undo them.
    state_.isQuickShortcutCommandSession = true;
    state_.isScreenReplyInstructionSession = false;
    state_.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::quickShortcutCommand;
    captionPanel().setDiagnosticInteractionMode(std::string(rawValue(ContextCaptureInteractionMode::quickShortcutCommand)));
    state_.outputLanguageForCurrentSession.reset();
    captionPanel().setWaveformPaletteForNonVoiceInput();

    state_.contextQuestionCaptureIDForCurrentSession.reset();
    // From here on the trigger anchor travels as an argument.
    state_.contextQuestionAnchorRectForCurrentSession.reset();
    state_.contextQuestionStartedAt.reset();
    state_.didDetectScreenReplyVoiceInstruction = false;
    dictionaryLearningMonitor().cancelObservation();
    // Work left over from an earlier session is cancelled and its handle dropped, so that it does
    // not compete with this command for the caption.
    if (state_.contextCaptureTask) state_.contextCaptureTask->cancel();
    state_.contextCaptureTask.reset();
    ocrRegionOverlay_.hide();
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask.reset();

    Task<VoicePersonalDictionary> readingDictionary = personalDictionary_->read();
    const VoicePersonalDictionary dictionary = co_await std::move(readingDictionary);
    if (alive.expired()) co_return;
    Task<VoiceRewriteContext> readingContext = rewriteContextOffMainThread(target, false, dictionary);
    VoiceRewriteContext sessionContext = co_await std::move(readingContext);
    if (alive.expired()) co_return;
    // Two separate signs of an ending: the session's flag and the cancellation of this task.
    // Either one stops the command before state_ is changed further.
    if (state_.isCurrentSessionCancelled || co_await isCurrentTaskCancelled()) co_return;
    state_.rewriteContextForCurrentSession = std::move(sessionContext);

    // Taken after the dictionary and the context have been read, so the reported duration covers
    // the detection alone.
    const WallTime startedAt = platform_.clock.now();
    const SelectedTextQuestionDetection detection = co_await session::quickShortcutSelection(*textInserter_, target);
    if (alive.expired()) co_return;
    // Escape while the selection was read: nothing further of this command may run.
    if (state_.isCurrentSessionCancelled || co_await isCurrentTaskCancelled()) co_return;

    const double durationMs =
        std::chrono::duration<double, std::milli>(platform_.clock.now() - startedAt).count();
    analytics().logShortcutRoute("quick_shortcut_selected_text_detection_finished",
                                 detectionRouteDetails(detection, durationMs));

    if (detection.context) {
        analytics().logShortcutRoute("quick_shortcut_selected_text_found", {.routeAction = quickCommandRoute});
        state_.contextQuestionCaptureIDForCurrentSession = crypto::makeUUID();
        // Stored before the second context is read, so the selection is already part of the
        // session state by then. That second context, not the first, goes to the rewrite.
        state_.selectedTextContextForCurrentSession = detection.context;
        Task<VoiceRewriteContext> readingSelectionContext = rewriteContextOffMainThread(target, true, dictionary);
        const VoiceRewriteContext context = co_await std::move(readingSelectionContext);
        if (alive.expired()) co_return;
        if (state_.isCurrentSessionCancelled || co_await isCurrentTaskCancelled()) co_return;
        state_.rewriteContextForCurrentSession = context;
        // The selection is passed twice on purpose of role: the first copy is sent to the model,
        // the second is what the fallback works on if the model fails.
        startQuickShortcutCommandRewrite(detection.context->text, detection.context->text, target, context,
                                         triggerAnchor);
        co_return;
    }

    // Begins with the same detection values as the event above and then sets the fields that must
    // read as not found, whatever the detection reported.
    VoiceSessionAnalytics::ShortcutRouteDetails notFound = detectionRouteDetails(detection, durationMs);
    notFound.interactionMode = std::string(rawValue(ContextCaptureInteractionMode::quickShortcutCommand));
    notFound.selectedTextDetectionFound = false;
    notFound.selectedTextCharacters.reset();
    notFound.selectedTextShouldFallbackToMouseContext = false;
    notFound.errorMessage = "selected_text_required";
    analytics().logShortcutRoute("quick_shortcut_selected_text_not_found", std::move(notFound));
    captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusNoSelectedText), false, 1.0, triggerAnchor);
    // No rewrite follows, so the session's command marks are taken back here. Left set,
    // isQuickShortcutCommandSession would go on refusing the language toggle.
    state_.isQuickShortcutCommandSession = false;
    state_.contextCaptureInteractionModeForCurrentSession.reset();
    refreshMenuState();
}

// Starts the model call as the session's rewrite task. The target application is accepted but not
// used, since the answer is shown and not typed.
void AppDelegate::startQuickShortcutCommandRewrite(const std::string& sourceText, const std::string& originalText,
                                                   const std::optional<RunningApplication>&,
                                                   const VoiceRewriteContext& rewriteContext,
                                                   const std::optional<ScreenRect>& anchorRect) {
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiProcessing), anchorRect);
    refreshMenuState();
    scheduleWorkflowLearningIfNeeded(rewriteContext);
    // Taken before the task is spawned, so the reported duration includes any time the task waits
    // for its turn.
    const WallTime startedAt = platform_.clock.now();
    // One handle is kept for the rewrite, so an earlier task is cancelled before its handle is
    // overwritten; afterwards nothing here could reach it.
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask = spawnTask(platform_.context, quickShortcutCommandTask(lifetime_, sourceText, originalText,
                                                                               rewriteContext, startedAt, anchorRect));
}

// Every value comes in by copy, because the references given to startQuickShortcutCommandRewrite
// may no longer be valid when the task resumes.
Task<void> AppDelegate::quickShortcutCommandTask(std::weak_ptr<int> alive, std::string sourceText,
                                                 std::string originalText, VoiceRewriteContext context,
                                                 WallTime startedAt, std::optional<ScreenRect> anchor) {
    if (alive.expired()) co_return;
    // A shared pointer of its own keeps the service alive through the request, even if the
    // delegate goes away in the meantime.
    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    std::string answer;
    std::exception_ptr failure;
    try {
        // The command in force when the request is sent.
        answer = co_await service->handleQuickShortcutCommand(sourceText, state_.voiceShortcutQuickCommand, context);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // A cancellation is not a model failure: no event is sent and no fallback shown. The overlay
    // is hidden unless the session itself was cancelled, in which case it is left alone.
    if (failure && rewriting::isCancellation(failure)) {
        if (!state_.isCurrentSessionCancelled) captionPanel().hideRecordingOverlay();
        co_return;
    }

    // Both outcomes are reported, before the cancellation checks below. A failed request therefore
    // counts as success false and fallback used true, even if its text is never shown.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - startedAt);
    analytics().captureAnalyticsEvent("ai.operation.completed",
                                      {{"feature", "double_click_quick_command"},
                                       {"operation", "quick_shortcut_command"},
                                       {"success", failure ? "false" : "true"},
                                       {"fallback_used", failure ? "true" : "false"},
                                       {"duration_ms", std::to_string(elapsed.count())}},
                                      context, VoiceRewriteStyle::standard);
    // On failure the original selection is first cleaned by the fallback rules and then given the
    // dictionary's spellings, in that order. A successful answer is shown as it came, even if it
    // is empty.
    const std::string shown =
        failure ? VoicePersonalDictionaryTextProtector::protect(VoiceRewriteFallbackPolicy::fallbackText(originalText),
                                                                context.personalDictionary())
                : answer;
    // Checked once more right before showing, so that a command cancelled at the last moment does
    // not put up a result.
    if (co_await isCurrentTaskCancelled()) co_return;
    if (state_.isCurrentSessionCancelled) co_return;
    showContextualResult(shown, anchor);
}

} // namespace kestrova
