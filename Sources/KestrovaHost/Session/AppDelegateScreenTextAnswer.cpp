// A held question about the text recognised in the rectangle the user dragged: the model answers the spoken
// instruction with that text, and the answer is shown beside the question; nothing is typed.
#include <chrono>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"
#include "KestrovaHost/Session/Internal/CapturedTextEvents.h"

namespace kestrova {

// Takes a capture and an instruction that are both ready, and carries them through one model
// request to a result shown at an anchor on the screen. generateMouseContextAnswer does not test
// the session flags or wait for missing input, so its caller must have settled both. It gathers
// the inputs in a ScreenTextAnswer and replaces the current rewrite task with
// screenTextAnswerTask. That task logs, asks, reports, and ends in showContextualResult or
// finishContextQuestionWithError, or silently when it was cancelled or the delegate is gone.
void AppDelegate::generateMouseContextAnswer(const ScreenReplyCapturedContext& capturedContext,
                                             const std::string& voiceInstruction) {
    // Set although no text is inserted: the flag marks the session's one result as taken, and
    // generateScreenReply also returns on it.
    state_.didInsertCurrentSession = true;
    state_.isRewritingCurrentSession = true;
    // The session's anchor wins over the one stored with the capture; if neither is set, the
    // anchor stays empty. The same value serves the loading scene and the final result, so both
    // use one position.
    const std::optional<ScreenRect> anchor = state_.contextQuestionAnchorRectForCurrentSession
                                                 ? state_.contextQuestionAnchorRectForCurrentSession
                                                 : capturedContext.mouseAnchorRectInScreen;
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiAnswering), anchor);
    refreshMenuState();

    // The answer comes in the selected output language, whatever the session's own.
    ScreenTextAnswer answer{capturedContext,
                            voiceInstruction,
                            anchor,
                            state_.selectedOutputLanguage,
                            state_.rewriteContextForCurrentSession ? *state_.rewriteContextForCurrentSession
                                                                   : contextualFallbackRewriteContext(),
                            VoiceRewriteStyle::standard,
                            analytics().currentAnalyticsFeatureName(),
                            platform_.clock.now()};
    // Filled in afterwards because it is derived from the context that the answer has just
    // received.
    answer.style = rewriteStyle(answer.context);
    // The older task is cancelled before its handle is overwritten; afterwards nothing here could
    // reach it through the slot.
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask = spawnTask(platform_.context, screenTextAnswerTask(lifetime_, std::move(answer)));
}

// The answer is taken by value and lives in the coroutine frame, which keeps the capture reference
// and the step lambda valid while the task is suspended.
Task<void> AppDelegate::screenTextAnswerTask(std::weak_ptr<int> alive, ScreenTextAnswer answer) {
    if (alive.expired()) co_return;
    ScreenReplyDiagnosticsLogger& logger = ScreenReplyDiagnosticsLogger::shared();
    const ScreenReplyCapturedContext& capture = answer.capture;
    const auto step = [&](const std::string& name, const std::optional<std::string>& reply,
                          const std::optional<std::string>& errorMessage) {
        // Records carry the instruction as it was received; the trimmed copy made further down is
        // used for the prompt and the character count. The plaintext permission is asked for again
        // with each record.
        return session::capturedTextAnswerEvent(platform_.clock.now(), name, capture, currentInteractionModeText(),
                                                answer.instruction, reply, errorMessage,
                                                plaintextDiagnosticsAllowed());
    };
    ScreenReplyDiagnosticEvent generating = step("mouse_context_generating", std::nullopt, std::nullopt);
    Task<void> handOver = session::appendAndWait(logger, std::move(generating));
    co_await std::move(handOver);
    if (alive.expired()) co_return;

    // Holding a shared copy keeps the service alive until the request has finished.
    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    const std::string visibleText = text::trimmed(capture.visibleText);
    const std::string instruction = text::trimmed(answer.instruction);
    std::string result;
    std::exception_ptr failure;
    try {
        // The structured messages are not used here: only the recognised text counts.
        if (visibleText.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
        // Graphemes are counted, so a letter with a combining accent counts once. With 120 in the
        // text and 15 in the instruction, the arguments below receive 120 and 135.
        const auto visibleCharacters = static_cast<std::int64_t>(text::graphemeCount(visibleText));
        // An empty instruction is not rejected; only missing recognised text stops the request.
        DeepSeekFinalRewriteService::CompletionArguments arguments{
            VoiceRewritePromptPolicy::mouseContextCommandPromptPlan(visibleText, instruction, answer.outputLanguage,
                                                                    answer.style, &answer.context),
            "mouse_context_command",
            answer.outputLanguage,
            answer.style,
            visibleCharacters,
            visibleCharacters + static_cast<std::int64_t>(text::graphemeCount(instruction)),
            answer.context,
            rewriteTemperature(answer.style),
            std::nullopt,
            std::nullopt,
            nullptr};
        Task<std::string> request = service->complete(std::move(arguments));
        result = co_await std::move(request);
    } catch (...) {
        // Kept for later because the failure path has to await its record, which a handler does
        // not allow.
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // A cancelled request is not a failure: it leaves no event, record or status, and the busy
    // flag stays as it is for whichever task took over.
    if (failure && rewriting::isCancellation(failure)) co_return;

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - answer.startedAt);
    // The feature name was read when the answer was set up, so a session change during the request
    // does not alter the label. The event is sent before the cancellation checks, so an answer
    // that is then dropped still counts.
    analytics().captureAnalyticsEvent("ai.operation.completed",
                                      {{"feature", answer.feature},
                                       {"operation", "mouse_context_command"},
                                       {"success", failure ? "false" : "true"},
                                       {"fallback_used", "false"},
                                       {"duration_ms", std::to_string(elapsed.count())}},
                                      answer.context, answer.style);

    if (!failure) {
        // Cancellation may come too late to stop the request, so a finished answer is tested
        // before it is recorded.
        if (co_await isCurrentTaskCancelled()) co_return;
        ScreenReplyDiagnosticEvent succeeded = step("mouse_context_succeeded", result, std::nullopt);
        Task<void> written = session::appendAndWait(logger, std::move(succeeded));
        co_await std::move(written);
        // Writing the record suspends the task, and the session may end meanwhile; the answer is
        // then dropped, not shown over whatever came next.
        if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
        if (co_await isCurrentTaskCancelled()) co_return;
        showContextualResult(result, answer.anchor);
        co_return;
    }

    // The crash report and the failed record come before the session checks, so a failure is
    // reported even when the session has ended and no status is shown.
    session::captureContextualCrash(failure, "mouse_context_command", analytics().crashStateSnapshot());
    ScreenReplyDiagnosticEvent failed = step("mouse_context_failed", std::nullopt, rewriting::errorMessage(failure));
    Task<void> written = session::appendAndWait(logger, std::move(failed));
    co_await std::move(written);
    if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    finishContextQuestionWithError(failure);
}

} // namespace kestrova
