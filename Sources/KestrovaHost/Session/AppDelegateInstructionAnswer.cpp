// A held question with a spoken instruction but no selected or recognised text: the model answers the instruction
// on its own and the answer is shown beside the pointer of the release.
#include <chrono>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"
#include "KestrovaHost/Session/Internal/CapturedTextEvents.h"

namespace kestrova {

namespace {

// The part that the generating, succeeded and failed events of one question have in common. The
// shared captureID joins them to each other and to the release event.
struct PlainQuestionRecord {
    std::string captureID;
    std::optional<RunningApplication> application;
    std::string instruction;
};

// Serves all three stages, told apart by the optional arguments: neither is given when the answer
// is being generated, the reply on success, the error message on failure.
ScreenReplyDiagnosticEvent plainQuestionEvent(WallTime now, const std::string& name, const PlainQuestionRecord& record,
                                              const std::optional<std::string>& reply,
                                              const std::optional<std::string>& errorMessage, bool plaintextAllowed) {
    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(now);
    event.captureID = record.captureID;
    event.event = name;
    event.interactionMode = std::string(rawValue(ContextCaptureInteractionMode::heldContextQuestion));
    if (record.application) {
        event.appName = record.application->localizedName;
        event.bundleIdentifier = record.application->bundleIdentifier;
    }
    event.contextSource = "instruction_only";
    // Counts what a reader sees as characters, not bytes: "café" counts as 4, although it takes at
    // least 5 bytes in UTF-8.
    event.voiceInstructionCharacters = static_cast<std::int64_t>(text::graphemeCount(record.instruction));
    event.voiceInstruction = record.instruction;
    if (reply) {
        event.replyCharacters = static_cast<std::int64_t>(text::graphemeCount(*reply));
        event.replyPreview = reply;
    }
    event.errorMessage = errorMessage;
    // Comes after the last text field is set, so the rule sees the whole event.
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

} // namespace

// Marks the session as rewriting, shows the loading display and starts the task that asks the
// model. The language, style, context and anchor are fixed here, so later changes to the session
// do not alter a question already under way.
void AppDelegate::generatePlainContextQuestionAnswer(const std::string& voiceInstruction) {
    state_.didInsertCurrentSession = true;
    state_.isRewritingCurrentSession = true;
    const std::optional<ScreenRect> anchor = state_.contextQuestionAnchorRectForCurrentSession;
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiAnswering), anchor);
    refreshMenuState();

    const VoiceOutputLanguage outputLanguage =
        state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage);
    // Only a reference into the session state, but the task's parameter is a value, so the
    // coroutine keeps its own copy.
    const std::optional<RunningApplication>& target = state_.targetApplicationForCurrentSession;
    const VoiceRewriteContext context = contextualFallbackRewriteContext();
    const VoiceRewriteStyle style = rewriteStyle(context);
    const std::string captureID = state_.contextQuestionCaptureIDForCurrentSession.value_or(crypto::makeUUID());
    // An answer still being generated is cancelled first; its task tests for this before showing
    // anything, so it cannot replace the newer answer.
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask = spawnTask(platform_.context, plainContextQuestionTask(lifetime_, captureID, target,
                                                                               voiceInstruction, outputLanguage, style,
                                                                               context, anchor));
}

// Records the start, asks the model, then records and shows either the answer or the failure. The
// lifetime, session and cancellation checks follow the awaits because each wait lets other
// main-thread work run.
Task<void> AppDelegate::plainContextQuestionTask(std::weak_ptr<int> alive, std::string captureID,
                                                 std::optional<RunningApplication> application,
                                                 std::string instruction, VoiceOutputLanguage outputLanguage,
                                                 VoiceRewriteStyle style, VoiceRewriteContext context,
                                                 std::optional<ScreenRect> anchor) {
    if (alive.expired()) co_return;
    ScreenReplyDiagnosticsLogger& logger = ScreenReplyDiagnosticsLogger::shared();
    const PlainQuestionRecord record{captureID, application, instruction};
    co_await session::appendAndWait(logger, plainQuestionEvent(platform_.clock.now(), "plain_question_generating",
                                                               record, std::nullopt, std::nullopt,
                                                               plaintextDiagnosticsAllowed()));
    if (alive.expired()) co_return;

    // The copy held in the coroutine frame keeps the service alive during the request, even if the
    // delegate goes away.
    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    const std::string trimmed = text::trimmed(instruction);
    std::string answer;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that an empty instruction takes the normal failure path, with
        // its event and error display, and no request is made.
        if (trimmed.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
        DeepSeekFinalRewriteService::CompletionArguments arguments{
            VoiceRewritePromptPolicy::plainQuestionPromptPlan(trimmed, outputLanguage, style, &context),
            "plain_question",
            outputLanguage,
            style,
            std::nullopt,
            static_cast<std::int64_t>(text::graphemeCount(trimmed)),
            context,
            rewriteTemperature(style),
            std::nullopt,
            std::nullopt,
            nullptr};
        answer = co_await service->complete(std::move(arguments));
    } catch (...) {
        // An await is not allowed inside a catch handler, so the exception is carried out of it
        // and handled below.
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (failure && rewriting::isCancellation(failure)) co_return;

    if (!failure) {
        // The request may complete although the task was cancelled. Testing here keeps a success
        // event from being written for an answer that will not be shown.
        if (co_await isCurrentTaskCancelled()) co_return;
        co_await session::appendAndWait(logger, plainQuestionEvent(platform_.clock.now(), "plain_question_succeeded",
                                                                   record, answer, std::nullopt,
                                                                   plaintextDiagnosticsAllowed()));
        // Repeated because writing the event was another wait. The lifetime test comes first, so
        // state_ is not read through a delegate that is gone.
        if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
        if (co_await isCurrentTaskCancelled()) co_return;
        showContextualResult(answer, anchor);
        co_return;
    }

    // The crash snapshot is taken before the next await, while the delegate is known to be alive
    // and its state still belongs to the failure.
    session::captureContextualCrash(failure, "plain_question", analytics().crashStateSnapshot(context, std::nullopt));
    co_await session::appendAndWait(logger, plainQuestionEvent(platform_.clock.now(), "plain_question_failed", record,
                                                               std::nullopt, rewriting::errorMessage(failure),
                                                               plaintextDiagnosticsAllowed()));
    if (alive.expired() || state_.isCurrentSessionCancelled) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    finishContextQuestionWithError(failure);
}

} // namespace kestrova
