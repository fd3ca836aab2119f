// A dictation spoken over selected text is an instruction about that text: the answer is shown as a contextual
// result next to the question, never inserted.
#include <chrono>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"

namespace kestrova {

// Sends the selected text and the spoken instruction to the rewrite service and shows the answer
// beside the question. Diagnostic records frame the request: one before it and one for its
// outcome, all built by the same local helper under one capture identifier. Errors, including an
// empty selection or instruction, are collected in one exception pointer, so analytics, the
// failure record and the status share a single path. After each wait the lifetime token is checked
// before the delegate is used, and cancellation is checked before the result or the status is
// shown.
Task<void> AppDelegate::selectedTextCommand(std::weak_ptr<int> alive, FinalRewriteRequest request) {
    if (alive.expired()) co_return;
    // Fixed once for the whole run, so the generating record and the outcome record carry the same
    // identifier even when the session has none and a new one is made.
    const std::string captureID = state_.contextQuestionCaptureIDForCurrentSession.value_or(crypto::makeUUID());
    const WallTime startedAt = platform_.clock.now();
    // A request without a selection becomes an empty string here and fails at the emptiness test
    // below rather than at this line.
    const std::string selectedText = request.selectedTextContext ? request.selectedTextContext->text : std::string();
    // The reference stays valid across the waits because request is a by-value parameter and lives
    // in the coroutine's frame.
    const std::string& instruction = request.finalText;
    ScreenReplyDiagnosticsLogger& logger = ScreenReplyDiagnosticsLogger::shared();
    // The interaction mode is read as each record is built.
    const auto step = [&](session::SelectedTextCommandStep fields) {
        const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;
        return session::selectedTextCommandEvent(
            platform_.clock.now(), fields, captureID,
            mode ? std::optional<std::string>(std::string(rawValue(*mode))) : std::nullopt, request.targetApplication,
            selectedText, instruction, plaintextDiagnosticsAllowed());
    };
    ScreenReplyDiagnosticEvent generating = step({"context_question_generating", std::nullopt, std::nullopt});
    co_await session::appendAndWait(logger, std::move(generating));
    if (alive.expired()) co_return;

    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    const std::string trimmedSelection = text::trimmed(selectedText);
    const std::string trimmedInstruction = text::trimmed(instruction);
    std::string answer;
    std::exception_ptr failure;
    try {
        // Thrown inside the try block so that blank input takes the same path as a failed request:
        // an instruction of two spaces trims to nothing, no request is sent, and the failure
        // record and error status follow.
        if (trimmedSelection.empty() || trimmedInstruction.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
        // The prompt and both lengths use the trimmed texts, so a selection of " abc " is counted
        // as 3. The arguments go by position and must keep this order.
        DeepSeekFinalRewriteService::CompletionArguments arguments{
            VoiceRewritePromptPolicy::selectedTextCommandPromptPlan(trimmedSelection, trimmedInstruction,
                                                                    request.outputLanguage, request.style,
                                                                    &request.context),
            "selected_text_command",
            request.outputLanguage,
            request.style,
            static_cast<std::int64_t>(text::graphemeCount(trimmedSelection)),
            static_cast<std::int64_t>(text::graphemeCount(trimmedInstruction)),
            request.context,
            rewriteTemperature(request.style),
            std::nullopt,
            std::nullopt,
            nullptr};
        answer = co_await service->complete(std::move(arguments));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // Cancellation is not an outcome: it leaves no analytics event, no failure record and no
    // status.
    if (failure && rewriting::isCancellation(failure)) co_return;

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - startedAt);
    // Reported before the later cancellation checks, so a finished request is counted even if its
    // answer is then not shown.
    analytics().captureAnalyticsEvent("ai.operation.completed",
                                      {{"feature", request.featureName},
                                       {"operation", "selected_text_command"},
                                       {"success", failure ? "false" : "true"},
                                       {"fallback_used", "false"},
                                       {"duration_ms", std::to_string(elapsed.count())}},
                                      request.context, request.style);

    if (!failure) {
        // Checked before the record is written, so a cancelled task leaves no success record.
        if (co_await isCurrentTaskCancelled()) co_return;
        ScreenReplyDiagnosticEvent succeeded = step({"context_question_succeeded", answer, std::nullopt});
        co_await session::appendAndWait(logger, std::move(succeeded));
        if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
        if (co_await isCurrentTaskCancelled()) co_return;
        // The anchor is read from the session only now, which is sound because the checks above
        // have just shown that the session is still this task's.
        showContextualResult(answer, state_.contextQuestionAnchorRectForCurrentSession);
        co_return;
    }

    ScreenReplyDiagnosticEvent failed =
        step({"context_question_failed", std::nullopt, rewriting::errorMessage(failure)});
    co_await session::appendAndWait(logger, std::move(failed));
    // A newer session's state is not this task's to clear: it was cancelled when that session took over.
    if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    // Only the failure path clears these here; on success the session state is left as it is for
    // the contextual result.
    state_.selectedTextContextForCurrentSession.reset();
    state_.contextQuestionCaptureIDForCurrentSession.reset();
    state_.isRewritingCurrentSession = false;
    // Drops the handle to this very task without cancelling it, so a later cancel does not reach
    // for a task that has ended. The steps that remain contain no further wait.
    state_.rewriteTask.reset();
    captionPanel().showStatus(VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusProcessingFailed,
                                                          interfaceLanguage()),
                              true, 1.4, std::nullopt);
    refreshMenuState();
}

} // namespace kestrova
