// A held question released with a dragged rectangle whose text was recognised but no spoken instruction: the user's
// quick command runs on the recognised text and its answer is shown beside the question. Unlike the command on a
// selection, a failure shows an error status and never the recognised text.
#include <chrono>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"
#include "KestrovaHost/Session/Internal/CapturedTextEvents.h"
#include "KestrovaHost/Session/Internal/ErrorStatus.h"

namespace kestrova {

namespace {

// Runs the quick command on text read from the screen as a cancellable background task, then shows
// its answer or an error status. The starting method marks the session as rewriting, shows the
// loading caption and spawns the task with its own copies of the capture, context, start time and
// anchor. The task writes a diagnostic record, calls the rewrite service, reports analytics,
// writes the outcome record and only then touches the screen. Each wait may outlast the delegate
// or the session, so the lifetime token, the session's cancelled flag and the task's own
// cancellation are checked again before anything is shown.
constexpr const char* quickCommandMode = "quick_shortcut_command";

using session::cancelAndClear;

// The plaintext rule is applied last, once the reply preview and the error message are filled in,
// so text added after that call would bypass it.
ScreenReplyDiagnosticEvent quickCommandEvent(WallTime now, const std::string& name,
                                             const ScreenReplyCapturedContext& capture,
                                             const std::optional<std::string>& reply,
                                             const std::optional<std::string>& errorMessage, bool plaintextAllowed) {
    ScreenReplyDiagnosticEvent event =
        session::capturedTextEvent(now, name, capture, std::string(quickCommandMode));
    event.contextSource = "screen_region_ocr";
    // Without a reply both fields keep their defaults. The length is counted in graphemes rather
    // than bytes, so "né" counts as 2 although it takes 3 bytes in UTF-8.
    if (reply) {
        event.replyCharacters = static_cast<std::int64_t>(text::graphemeCount(*reply));
        event.replyPreview = reply;
    }
    event.errorMessage = errorMessage;
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

} // namespace

// Only the target application's name, its bundle identifier and the personal dictionary are known
// here; without a target application the first two are empty as well.
VoiceRewriteContext AppDelegate::contextualFallbackRewriteContext() const {
    const std::optional<RunningApplication>& target = state_.targetApplicationForCurrentSession;
    return VoiceRewriteContext(
        std::nullopt, target ? target->localizedName : std::nullopt, target ? target->bundleIdentifier : std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
        effectivePersonalDictionary());
}

void AppDelegate::generateQuickShortcutOCRTranslation(const ScreenReplyCapturedContext& capturedContext) {
    state_.isRewritingCurrentSession = true;
    // The question's own anchor wins and the mouse position of the capture is the fallback. It is
    // settled once and handed to the task, so the loading caption and the answer appear at the
    // same place even if the session's anchor changes meanwhile.
    const std::optional<ScreenRect> anchor = state_.contextQuestionAnchorRectForCurrentSession
                                                 ? state_.contextQuestionAnchorRectForCurrentSession
                                                 : capturedContext.mouseAnchorRectInScreen;
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiProcessing), anchor);
    refreshMenuState();
    // A context built here stays out of the session.
    const VoiceRewriteContext context = state_.rewriteContextForCurrentSession
                                            ? *state_.rewriteContextForCurrentSession
                                            : contextualFallbackRewriteContext();
    scheduleWorkflowLearningIfNeeded(context);
    // Taken before the task is spawned, so the reported duration includes the time spent writing
    // the first diagnostic record.
    const WallTime startedAt = platform_.clock.now();
    // The earlier task has to be cancelled before its handle is overwritten below, or it would run
    // on with nothing in this slot to stop it.
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask = spawnTask(platform_.context,
                                   quickShortcutOCRTask(lifetime_, capturedContext, context, startedAt, anchor));
}

// The parameters are taken by value because the coroutine outlives the call that spawned it;
// references would dangle after its first suspension.
Task<void> AppDelegate::quickShortcutOCRTask(std::weak_ptr<int> alive, ScreenReplyCapturedContext capture,
                                             VoiceRewriteContext context, WallTime startedAt,
                                             std::optional<ScreenRect> anchor) {
    if (alive.expired()) co_return;
    ScreenReplyDiagnosticsLogger& logger = ScreenReplyDiagnosticsLogger::shared();
    ScreenReplyDiagnosticEvent generating =
        quickCommandEvent(platform_.clock.now(), "quick_shortcut_mouse_ocr_generating", capture, std::nullopt,
                          std::nullopt, plaintextDiagnosticsAllowed());
    // Awaited before the request starts, so the generating record is handed over ahead of the
    // outcome record.
    Task<void> handOver = session::appendAndWait(logger, std::move(generating));
    co_await std::move(handOver);
    if (alive.expired()) co_return;

    // This local owner keeps the service alive across the wait, even if the delegate goes away or
    // replaces its own pointer.
    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    std::string answer;
    std::exception_ptr failure;
    try {
        // The recognised text as captured (the service trims it) and the command in force now.
        std::string sourceText = capture.visibleText;
        VoiceShortcutQuickCommand command = state_.voiceShortcutQuickCommand;
        VoiceRewriteContext requestContext = context;
        Task<std::string> request =
            service->handleQuickShortcutCommand(std::move(sourceText), command, std::move(requestContext));
        answer = co_await std::move(request);
    } catch (...) {
        // A coroutine may not await inside a catch handler, so the exception is kept and dealt
        // with after the block.
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // A cancelled request ends here, before analytics, and counts neither as a success nor as a
    // failure.
    if (failure && rewriting::isCancellation(failure)) co_return;

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - startedAt);
    analytics().captureAnalyticsEvent("ai.operation.completed",
                                      {{"feature", "double_click_quick_command"},
                                       {"operation", "quick_shortcut_mouse_ocr"},
                                       {"success", failure ? "false" : "true"},
                                       {"fallback_used", "false"},
                                       {"duration_ms", std::to_string(elapsed.count())}},
                                      context, VoiceRewriteStyle::standard);

    if (!failure) {
        if (co_await isCurrentTaskCancelled()) co_return;
        ScreenReplyDiagnosticEvent succeeded =
            quickCommandEvent(platform_.clock.now(), "quick_shortcut_mouse_ocr_succeeded", capture, answer,
                              std::nullopt, plaintextDiagnosticsAllowed());
        Task<void> written = session::appendAndWait(logger, std::move(succeeded));
        co_await std::move(written);
        // The token is tested first because state_ belongs to the delegate and may be gone after
        // the wait.
        if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
        // Needed besides the session flag: starting another quick command cancels this task
        // without setting that flag.
        if (co_await isCurrentTaskCancelled()) co_return;
        showContextualResult(answer, anchor);
        co_return;
    }

    ScreenReplyDiagnosticEvent failed =
        quickCommandEvent(platform_.clock.now(), "quick_shortcut_mouse_ocr_failed", capture, std::nullopt,
                          rewriting::errorMessage(failure), plaintextDiagnosticsAllowed());
    Task<void> written = session::appendAndWait(logger, std::move(failed));
    co_await std::move(written);
    if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    finishQuickShortcutOCRWithError(failure);
}

void AppDelegate::finishQuickShortcutOCRWithError(const std::exception_ptr&) {
    // Other work of this session that checks the flag after a wait now stops without showing
    // anything over the error.
    state_.isCurrentSessionCancelled = true;
    state_.isRetryingASRConnection = false;
    state_.didInsertCurrentSession = true;
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;

    state_.selectedTextContextForCurrentSession.reset();
    state_.forgetFocusedFieldContext();
    state_.screenReplyCapturedContextForCurrentSession.reset();
    state_.forgetContextQuestion();

    cancelAndClear(state_.contextCaptureTask);
    // This is the handle of the very task that is calling. The call is that task's last step and
    // nothing here waits, so the cancellation cuts nothing short.
    cancelAndClear(state_.rewriteTask);
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();

    // The wording depends on the command in force, not on the exception: quickTranslate has its
    // own message and any other command gets the general one.
    const VoiceInterfaceStringKey message = state_.voiceShortcutQuickCommand == VoiceShortcutQuickCommand::quickTranslate
                                                ? VoiceInterfaceStringKey::statusQuickTranslateFailed
                                                : VoiceInterfaceStringKey::statusProcessingFailed;
    captionPanel().showStatus(sessionText(message), true, session::errorStatusSeconds, std::nullopt);
    refreshMenuState();
}

} // namespace kestrova
