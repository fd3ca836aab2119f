// The screen reply's generation: once the instruction is known and the conversation captured, the model drafts a
// reply, which is typed into the focused input of the application in front at the long press and becomes the
// candidate of the Shift language swap. One generation per session.
#include <chrono>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"
#include "KestrovaHost/Session/Internal/CapturedTextEvents.h"

namespace kestrova {

namespace {

// Runs one reply from instruction to typed text. generateScreenReply can be entered before the
// capture exists, in which case it only stores the instruction, or after, when it claims the
// session, packs every input into a ScreenReplyGeneration and spawns screenReplyGenerationTask.
// That task logs, asks the model and reports the outcome, then hands over to insertScreenReply or
// finishScreenReplyWithError. The steps meet through state_, so the task checks its lifetime token
// after the logging and model waits before it touches members again.
constexpr double insertionSuppressionSeconds = 0.22;

using session::cancelAndClear;

// The structured messages one per line, as the swap's generation input lists them.
std::vector<std::string> messageLines(const std::string& structuredMessages) {
    std::vector<std::string> lines;
    // Empty input must give an empty list; the loop below would push one empty string for it.
    if (structuredMessages.empty()) return lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = structuredMessages.find('\n', start);
        // The last piece has no newline after it and runs to the end of the text. Blank lines are
        // kept: "a\nb" gives "a" and "b", while "a\n" gives "a" and an empty string.
        lines.push_back(structuredMessages.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

} // namespace

std::optional<std::string> AppDelegate::currentInteractionModeText() const {
    const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;
    if (!mode) return std::nullopt;
    return std::string(rawValue(*mode));
}

// Reached with the spoken instruction, with an empty string when the recogniser cannot start, and
// again from screenReplyCaptureTask with the parked instruction. An empty instruction is valid,
// and the reply is then drafted from the screen alone.
void AppDelegate::generateScreenReply(const std::string& voiceInstruction) {
    // finishScreenReplyWithError sets this flag, so a transcript arriving after a failure ends
    // here and shows no second status.
    if (state_.isCurrentSessionCancelled) return;
    if (!state_.isScreenReplyInstructionSession) {
        finishScreenReplyWithError(
            std::make_exception_ptr(ScreenReplyCaptureError(ScreenReplyCaptureError::Case::captureFailed)));
        return;
    }
    const std::string instruction = text::trimmed(voiceInstruction);
    if (!state_.screenReplyCapturedContextForCurrentSession) {
        // Parked until the capture arrives, which calls this again with it.
        state_.pendingScreenReplyVoiceInstruction = instruction;
        // The user has finished speaking and is now waiting. When the capture arrives, its task
        // clears this flag only if no instruction is parked.
        state_.isRewritingCurrentSession = true;
        captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiInputting),
                                   state_.contextQuestionAnchorRectForCurrentSession);
        refreshMenuState();
        return;
    }
    // Tested after the parking branch, so a parked call does not use up the session's single
    // generation.
    if (state_.didInsertCurrentSession) return;
    // Set before the model is asked, not after the insertion, so a second call during the request
    // returns above and leaves the running task alone.
    state_.didInsertCurrentSession = true;
    state_.isRewritingCurrentSession = true;
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiInputting), std::nullopt);
    refreshMenuState();

    // The generation must own its capture: insertScreenReply still reads it after
    // finishScreenReplyInstructionSession has reset the one in state_.
    ScreenReplyGeneration generation{*state_.screenReplyCapturedContextForCurrentSession,
                                     instruction,
                                     state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage),
                                     state_.rewriteContextForCurrentSession ? *state_.rewriteContextForCurrentSession
                                                                            : contextualFallbackRewriteContext(),
                                     VoiceRewriteStyle::standard,
                                     state_.targetApplicationForCurrentSession,
                                     platform_.clock.now()};
    // The style is derived from the context, so it can be filled in only once the generation holds
    // that context; the standard style above just fills the slot.
    generation.style = rewriteStyle(generation.context);
    // The capture task empties this slot before calling here, so it does not cancel itself.
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask = spawnTask(platform_.context, screenReplyGenerationTask(lifetime_, std::move(generation)));
}

// The parameters are taken by value so that they live in the coroutine frame; the capture
// reference and the step lambda below point into it across every suspension.
Task<void> AppDelegate::screenReplyGenerationTask(std::weak_ptr<int> alive, ScreenReplyGeneration generation) {
    // The delegate may be gone by the time the task first runs, so the token is tested before any
    // member is used.
    if (alive.expired()) co_return;
    ScreenReplyDiagnosticsLogger& logger = ScreenReplyDiagnosticsLogger::shared();
    const ScreenReplyCapturedContext& capture = generation.capture;
    // The interaction mode is read as each record is built.
    const auto step = [&](const std::string& name, const std::optional<std::string>& reply,
                          const std::optional<std::string>& errorMessage) {
        return session::capturedTextAnswerEvent(platform_.clock.now(), name, capture, currentInteractionModeText(),
                                                generation.instruction, reply, errorMessage,
                                                plaintextDiagnosticsAllowed());
    };
    // Awaited ahead of the request, so this record is handed over before the model is asked.
    ScreenReplyDiagnosticEvent generating = step("generating", std::nullopt, std::nullopt);
    Task<void> handOver = session::appendAndWait(logger, std::move(generating));
    co_await std::move(handOver);
    if (alive.expired()) co_return;

    // A shared copy keeps the service alive for the whole request, even if the member changes or
    // the delegate goes away.
    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    const std::string visibleText = text::trimmed(capture.visibleText);
    const std::string structuredMessages = text::trimmed(capture.structuredMessages);
    std::string reply;
    // A handler may not contain co_await, so the exception is carried out of the try block and
    // dealt with below.
    std::exception_ptr failure;
    try {
        // An instruction without any screen text is not enough. Throwing inside the try sends this
        // case through the same analytics, record and error status as a failed request.
        if (visibleText.empty() && structuredMessages.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
        // The longer text counts, not the sum: 400 visible characters and 250 in the messages give
        // 400, and a 30-character instruction makes the total passed below 430.
        const std::int64_t screenCharacters = std::max(text::characterCount(visibleText), text::characterCount(structuredMessages));
        DeepSeekFinalRewriteService::CompletionArguments arguments{
            VoiceRewritePromptPolicy::screenReplyPromptPlan(visibleText, structuredMessages, generation.instruction,
                                                            generation.outputLanguage, generation.style,
                                                            &generation.context),
            "screen_reply",
            generation.outputLanguage,
            generation.style,
            std::nullopt,
            screenCharacters + text::characterCount(generation.instruction),
            generation.context,
            rewriteTemperature(generation.style),
            std::nullopt,
            std::nullopt,
            nullptr};
        Task<std::string> request = service->complete(std::move(arguments));
        reply = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // Cancellation ends without a record, an analytics event or a status, and leaves the busy flag
    // and task slot alone, since a newer task may already hold them.
    if (failure && rewriting::isCancellation(failure)) co_return;

    // Measured from the building of the generation, so time spent parked for the capture is left
    // out. The cast truncates: 1250.7 ms is reported as 1250.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - generation.startedAt);
    analytics().captureAnalyticsEvent("ai.operation.completed",
                                      {{"feature", "long_press_reply"},
                                       {"operation", "screen_reply"},
                                       {"success", failure ? "false" : "true"},
                                       {"fallback_used", "false"},
                                       {"duration_ms", std::to_string(elapsed.count())}},
                                      generation.context, generation.style);

    if (!failure) {
        // A request can still return a reply after the task was cancelled; such a reply is neither
        // recorded nor typed.
        if (co_await isCurrentTaskCancelled()) co_return;
        ScreenReplyDiagnosticEvent succeeded = step("succeeded", reply, std::nullopt);
        Task<void> written = session::appendAndWait(logger, std::move(succeeded));
        co_await std::move(written);
        // The session may have ended while the record was being written. The task's own
        // cancellation, raised when another task replaces it, is a separate signal and is tested
        // next.
        if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
        if (co_await isCurrentTaskCancelled()) co_return;
        insertScreenReply(reply, generation);
        co_return;
    }

    session::captureContextualCrash(failure, "screen_reply", analytics().crashStateSnapshot());
    ScreenReplyDiagnosticEvent failed = step("failed", std::nullopt, rewriting::errorMessage(failure));
    Task<void> written = session::appendAndWait(logger, std::move(failed));
    co_await std::move(written);
    if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    finishScreenReplyWithError(failure);
}

void AppDelegate::insertScreenReply(const std::string& reply, const ScreenReplyGeneration& generation) {
    state_.insertedTextPreview = reply;
    state_.isRewritingCurrentSession = false;
    // Worked out before the clean-up and the insertion, so it describes the field as it was before
    // the reply. A trusted field with no draft or only blanks gives true; a draft of "Hi" or an
    // untrusted field gives false.
    const bool allowsTrustedDraftFallback =
        state_.focusedDraftIsTrustedForCurrentSession &&
        (!state_.focusedDraftForCurrentSession || text::trimmed(*state_.focusedDraftForCurrentSession).empty());

    finishScreenReplyInstructionSession();
    // Forgotten, not cancelled: this runs inside that very task.
    state_.rewriteTask.reset();
    state_.forgetFocusedFieldContext();
    cancelAndClear(state_.contextCaptureTask);
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();

    // The field's change caused by this insertion is not the user's edit.
    suppressDraftMutationInvalidation(insertionSuppressionSeconds);
    try {
        // If this throws, the handler ends the session with an error status and returns, so no
        // draft or swap candidate is remembered for text that was not inserted.
        textInserter_->insert(reply, generation.target);
    } catch (...) {
        finishScreenReplyWithError(std::current_exception());
        return;
    }
    rememberTrustedFocusedDraft(reply, generation.target);
    const ScreenReplyCapturedContext& capture = generation.capture;
    // The seed takes the capture's texts untrimmed, unlike the prompt, so messageLines may return
    // blank entries here.
    PostInsertionLanguageSwapSeed seed{
        PostInsertionLanguageSwapGenerationInput::screenReply(capture.visibleText,
                                                              messageLines(capture.structuredMessages),
                                                              generation.instruction),
        generation.outputLanguage,
        generation.style,
        allowsTrustedDraftFallback,
        {}};
    rememberPostInsertionLanguageSwapCandidate(reply, seed, generation.context, generation.target,
                                               VoiceContinuousRewriteInsertionMode::insertAtCursor);
    // Kept after the candidate is stored, so that a waiting toggle is handled with this reply
    // already in place.
    consumePendingOutputLanguageToggleIfNeeded();
    captionPanel().showInsertedText(reply);
    refreshMenuState();
}

} // namespace kestrova
