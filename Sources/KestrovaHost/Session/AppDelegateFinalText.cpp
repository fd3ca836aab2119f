// The end of a dictation's speech: which sessions rewrite stable partials ahead of time, taking the final text once
// per session with its loading text, the hand-over by interaction mode, and the adoption of a speculative rewrite.
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteTierStrategy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Shared/DictationTimeline.h"
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/DiagnosticText.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace {

// Passed to the draft policy in insertFinalTextIfNeeded as its upper limit for the focused draft.
// It is the only place the limit is set, so the rewrite source and the insertion mode chosen there
// both depend on it.
constexpr long long maximumFocusedDraftCharacters = 2000;

// The providers a session's speculative attempts may use, read once per session on the provider file queue (the
// first read answers the later ones); "deepseek" alone when the files name none or cannot be read.
using SpeculativeProviderRead = std::function<std::set<std::string>()>;

// The result is kept behind a shared pointer, so every copy of the returned function uses the same
// one. The read ahead of time and each later attempt hold their own copy, yet the files are read
// once per session. The shared value has no lock: the copies must all run on the one serial queue.
SpeculativeProviderRead speculativeProviderRead(RewriteProviderOptionsSource source, Environment environment) {
    auto read = std::make_shared<std::optional<std::set<std::string>>>();
    return [source = std::move(source), environment = std::move(environment), read] {
        if (*read) return **read;
        std::set<std::string> providerIDs;
        try {
            // A source supplied by the platform replaces the credential files entirely; the two
            // lists are never merged.
            if (source) {
                for (const RewriteModelState::ProviderOption& option : source().options) providerIDs.insert(option.id);
            } else {
                const DeepSeekProviderMenu menu = DeepSeekCredentialStore::availableProviderOptions(
                    DeepSeekCredentialStore::defaultFileURL(environment),
                    DeepSeekCredentialStore::defaultBundledFileURL(environment));
                for (const DeepSeekProviderOption& option : menu.options) providerIDs.insert(option.id);
            }
        } catch (...) {
            // An exception can come after some ids were already inserted. Dropping them makes a
            // half-read list behave like an unreadable one, so the fallback below applies.
            providerIDs.clear();
        }
        // An empty set is replaced before it is stored, so callers get at least one id. The
        // fallback is kept like any other answer: after a failed read, later attempts in the
        // session see "deepseek" and do not try the files again.
        if (providerIDs.empty()) providerIDs.insert("deepseek");
        *read = providerIDs;
        return providerIDs;
    };
}

// Runs the blocking file access on the given queue while the calling coroutine is suspended. Both
// the read ahead and the attempts go through here, which keeps access to the shared result serial.
Task<std::set<std::string>> readSpeculativeProviders(std::shared_ptr<SerialQueue> queue, SpeculativeProviderRead read) {
    Task<std::set<std::string>> reading = performOn<std::set<std::string>>(std::move(queue), std::move(read));
    std::set<std::string> providerIDs = co_await std::move(reading);
    co_return providerIDs;
}

// Reads the providers ahead of the attempts and hands them to `deliver` on the caller's context.
Task<void> readSpeculativeProvidersAhead(std::shared_ptr<SerialQueue> queue, SpeculativeProviderRead read,
                                         std::function<void(std::set<std::string>)> deliver) {
    Task<std::set<std::string>> reading = readSpeculativeProviders(std::move(queue), std::move(read));
    std::set<std::string> providerIDs = co_await std::move(reading);
    deliver(std::move(providerIDs));
}

// One speculative attempt: the output language is read when the attempt runs; style, context and the providers were
// fixed at the session's set-up. Reports its text through `completion`; a failure reaches the manager through the
// task's end.
Task<void> speculativeAttempt(AppDelegate* delegate, std::weak_ptr<int> alive,
                              std::shared_ptr<DeepSeekFinalRewriteService> service, SpeculativeProviderRead providers,
                              VoiceRewriteStyle style, VoiceRewriteContext context, std::string partial,
                              int attemptIndex, VoiceSpeculativeRewriteManager::AttemptCompletion completion) {
    // The delegate is a raw pointer, so the lifetime token must be checked before it is used.
    // Throwing, instead of returning, makes the task end with a failure, which the spawner passes
    // on to the manager; a plain return would leave the attempt without any answer.
    if (alive.expired()) rewriting::throwCancellation();
    Task<std::set<std::string>> reading = readSpeculativeProviders(service->providerFileQueue(), providers);
    const std::set<std::string> providerIDs = co_await std::move(reading);
    // The delegate may have gone, or the attempt may have been cancelled, while the provider read
    // was suspended. Both are checked again before the session state is read and before a request
    // is sent.
    if (alive.expired()) rewriting::throwCancellation();
    co_await rewriting::throwIfCancelled();
    const VoiceSessionState& state = delegate->state();
    // The session's own language wins over the general selection. Because it is read here, a
    // language switch in the middle of a dictation reaches the next attempt, while one that has
    // already passed this line keeps its old language.
    const VoiceOutputLanguage language = state.outputLanguageForCurrentSession.value_or(state.selectedOutputLanguage);
    const auto isAvailable = [&providerIDs](std::string_view id) { return providerIDs.contains(std::string(id)); };
    // The attempt's index and the available ids together decide provider and tier, so attempts in
    // one session may go to different ones. The predicate refers to the local set and is only used
    // during this call.
    const VoiceSpeculativeRewriteTierStrategy::Plan plan =
        VoiceSpeculativeRewriteTierStrategy::plan(attemptIndex, isAvailable);
    DictationTimeline::shared().mark("speculative_requested");
    std::string text =
        co_await service->speculativeRewrite(std::move(partial), plan.providerID, plan.tier, language, style,
                                             std::move(context));
    // Reached only when the request returned a text. A failed or cancelled attempt leaves a
    // "speculative_requested" mark in the timeline with no answer mark after it.
    DictationTimeline::shared().mark("speculative_answered");
    completion(std::move(text));
}

} // namespace

// Only plain dictation qualifies. A selection object whose text is empty counts as no selection,
// so such a session still qualifies; screen replies, quick commands and sessions with a context
// interaction mode do not.
bool AppDelegate::isEligibleForSpeculativeRewrite() const {
    const bool hasSelectedText =
        state_.selectedTextContextForCurrentSession && !state_.selectedTextContextForCurrentSession->text.empty();
    return !state_.isScreenReplyInstructionSession && !state_.isQuickShortcutCommandSession &&
           !state_.contextCaptureInteractionModeForCurrentSession && !hasSelectedText;
}

// Nearly the same test as isEligibleForSpeculativeRewrite, but without the quick command flag.
// With that flag set and no interaction mode, no selected text and no screen reply, this returns
// true while the other returns false, so the two cannot simply be merged.
bool AppDelegate::shouldDeferDirectInputInsertionUntilSessionEnded() const {
    const bool hasSelectedText =
        state_.selectedTextContextForCurrentSession && !state_.selectedTextContextForCurrentSession->text.empty();
    return !state_.isScreenReplyInstructionSession && !hasSelectedText &&
           !state_.contextCaptureInteractionModeForCurrentSession;
}

void AppDelegate::setupSpeculativeRewriteManagerIfEligible() {
    // The old manager is reset on the main queue, and the posted closure holds its own reference.
    // It therefore lives until that reset has run, even though the state drops or replaces it
    // further down.
    if (std::shared_ptr<VoiceSpeculativeRewriteManager> previous = state_.speculativeRewriteManager) {
        platform_.mainQueue.post([previous] { previous->resetForNewSession(); });
    }
    if (!isEligibleForSpeculativeRewrite()) {
        // With no manager in the state, tryAdoptSpeculativeRewriteResult returns nothing at once
        // and the final text takes the normal rewrite. Keeping the old manager would let an
        // earlier session's result be considered.
        state_.speculativeRewriteManager.reset();
        return;
    }
    // The provider files are read on the rewrite service's provider file queue, never here.
    SpeculativeProviderRead providers = speculativeProviderRead(platform_.availableProviderOptions, platform_.environment);
    // Context and style are copied now and shared by all attempts of this session, so later
    // changes to the state do not reach them. Without a session context the attempts work with a
    // blank one and an empty personal dictionary.
    VoiceRewriteContext context = state_.rewriteContextForCurrentSession.value_or(
        VoiceRewriteContext(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, false, VoicePersonalDictionary{}));
    std::weak_ptr<int> alive = lifetime_;
    std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;
    const VoiceRewriteStyle style = state_.selectedRewriteStyle;
    boost::asio::io_context* taskContext = &platform_.context;
    // The manager calls this for each attempt and receives a function that cancels it. The closure
    // holds the service strongly but the delegate only through the weak token, so a manager that
    // outlives the delegate gets a cancellation instead of a call into a destroyed object.
    VoiceSpeculativeRewriteManager::Rewrite rewrite =
        [this, alive, service, providers, style, context, taskContext](
            const std::string& partial, int attemptIndex,
            VoiceSpeculativeRewriteManager::AttemptCompletion completion) -> VoiceSpeculativeRewriteManager::CancelAttempt {
        if (alive.expired()) rewriting::throwCancellation();
        TaskHandle task = spawnTask(
            *taskContext,
            speculativeAttempt(this, alive, service, providers, style, context, partial, attemptIndex, completion),
            [completion](std::exception_ptr failure) {
                // A successful attempt has already reported its text from inside the task, so the
                // end handler speaks up only for a failure. Reporting on a normal end as well
                // would complete the same attempt twice.
                if (failure) completion(failure);
            });
        return [task] { task.cancel(); };
    };
    auto manager = std::make_shared<VoiceSpeculativeRewriteManager>(std::move(rewrite), platform_.mainQueue,
                                                                    platform_.clock);
    state_.speculativeRewriteManager = manager;
    // A new manager holds nothing yet; resetting it now, not later, keeps partials fed right after the set-up.
    manager->resetForNewSession();
    // Read now, so the first attempt rarely waits; what was read is kept for the session's view.
    state_.speculativeAvailableProviderIDs.clear();
    // The read belongs to this manager, and a weak reference identifies it without keeping it
    // alive once the session has moved on.
    std::weak_ptr<VoiceSpeculativeRewriteManager> current = manager;
    std::function<void(std::set<std::string>)> deliver = [this, alive, current](std::set<std::string> providerIDs) {
        // An answer for a replaced manager is dropped, so a slow read cannot overwrite the ids of
        // a newer session. The expired check matters on its own: after an ineligible session the
        // state holds no manager, and an expired reference also locks to null, so the comparison
        // alone would find the two equal.
        if (alive.expired() || current.expired() || state_.speculativeRewriteManager != current.lock()) return;
        state_.speculativeAvailableProviderIDs = std::move(providerIDs);
    };
    spawnTask(platform_.context,
              readSpeculativeProvidersAhead(service->providerFileQueue(), providers, std::move(deliver)));
}

void AppDelegate::insertFinalTextIfNeeded(const VoiceRealtimeEvent& event) {
    // abandonCurrentSession sets both flags, so a final text that arrives after Escape stops here.
    // The second flag also stops a repeated final event in a session whose text was already taken.
    if (state_.isCurrentSessionCancelled || state_.didInsertCurrentSession) return;
    const std::optional<std::string> text = VoiceFinalTextPolicy::insertionText(event);
    // An event without insertable text leaves the flags untouched, so a later event of the same
    // session can still deliver the final text.
    if (!text) return;
    // Claimed before any rewriting starts, not after the insertion. A second final event during
    // the rewrite would otherwise start the whole hand-over again.
    state_.didInsertCurrentSession = true;
    state_.isRewritingCurrentSession = true;
    state_.qualityRewriteStartedAtForCurrentSession = platform_.clock.now();

    const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;
    const bool hasSelectedText =
        state_.selectedTextContextForCurrentSession && !state_.selectedTextContextForCurrentSession->text.empty();
    // The question mode is tested first, so a mouse question asked while text is selected shows
    // the answering text, not the processing one. Plain dictation gets the refining text.
    const VoiceInterfaceStringKey loadingKey = mode == ContextCaptureInteractionMode::mouseContextQuestion
                                                   ? VoiceInterfaceStringKey::statusAiAnswering
                                               : hasSelectedText ? VoiceInterfaceStringKey::statusAiProcessing
                                                                 : VoiceInterfaceStringKey::statusAiRefining;
    const std::string loading = VoiceInterfaceStrings::text(loadingKey, interfaceLanguage());
    if (captionPanel().isPresentingLoading()) {
        captionPanel().updateLoadingMessage(loading);
    } else {
        captionPanel().showLoading(loading, state_.contextQuestionAnchorRectForCurrentSession);
    }
    refreshMenuState();

    if (mode == ContextCaptureInteractionMode::mouseContextQuestion) {
        ScreenReplyDiagnosticsLogger::shared().log(session::instructionCapturedEvent(
            platform_.clock.now(), state_.contextQuestionCaptureIDForCurrentSession.value_or(crypto::makeUUID()),
            state_.targetApplicationForCurrentSession, *text, plaintextDiagnosticsAllowed()));
        // Voice and capture finish in either order. If the capture was first, the answer starts
        // below; if the voice was first, the question is stored and this method returns with the
        // session still marked as rewriting, which keeps new gestures out.
        if (!state_.screenReplyCapturedContextForCurrentSession) {
            // The capture is still running; its flow answers the kept question when it arrives.
            state_.pendingScreenReplyVoiceInstruction = *text;
            state_.isRewritingCurrentSession = true;
            captionPanel().showLoading(
                VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusAiAnswering, interfaceLanguage()),
                state_.contextQuestionAnchorRectForCurrentSession);
            refreshMenuState();
            return;
        }
        generateMouseContextAnswer(*state_.screenReplyCapturedContextForCurrentSession, *text);
        return;
    }

    // Decides from the focused draft, its trust flag, the new text and the editable selection both
    // what is to be rewritten and how the result is inserted. Mouse questions have returned before
    // this point, as their answer uses neither.
    const VoiceContinuousRewriteDecision decision = VoiceContinuousRewritePolicy::decision(
        state_.focusedDraftForCurrentSession, state_.focusedDraftIsTrustedForCurrentSession, *text,
        state_.hasEditableSelectionForCurrentSession, maximumFocusedDraftCharacters);

    // A quick command takes the rewrite source from the decision but not its insertion mode: the
    // log names insertion at the cursor whatever the policy chose. The spoken text travels
    // separately, beside the source.
    if (mode == ContextCaptureInteractionMode::quickShortcutCommand) {
        logContinuousRewriteDecision(*text, VoiceContinuousRewriteInsertionMode::insertAtCursor);
        const VoiceRewriteContext context = state_.rewriteContextForCurrentSession
                                                ? *state_.rewriteContextForCurrentSession
                                                : standaloneRewriteContext(false);
        startQuickShortcutCommandRewrite(decision.rewriteSource, *text, state_.targetApplicationForCurrentSession,
                                         context, state_.contextQuestionAnchorRectForCurrentSession);
        return;
    }

    logContinuousRewriteDecision(*text, decision.insertionMode);
    const VoiceOutputLanguage outputLanguage =
        state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage);
    const VoiceRewriteContext context = state_.rewriteContextForCurrentSession
                                            ? *state_.rewriteContextForCurrentSession
                                            : standaloneRewriteContext(hasSelectedText);
    const VoiceRewriteStyle style = rewriteStyle(context);
    // The request holds copies of everything the rewrite needs from the session. The task runs
    // later, when the state may already have been cleared or belong to another session.
    FinalRewriteRequest request{state_.selectedTextContextForCurrentSession,
                                state_.targetApplicationForCurrentSession,
                                *text,
                                outputLanguage,
                                style,
                                context,
                                analytics().currentAnalyticsFeatureName(),
                                decision};
    // The running task is cancelled before its handle is overwritten; afterwards nothing here
    // could reach it, and two rewrites could compete to insert.
    if (state_.rewriteTask) state_.rewriteTask->cancel();
    state_.rewriteTask = spawnTask(platform_.context, finalRewriteTask(lifetime_, std::move(request)));
    DictationTimeline::shared().mark("rewrite_task_started");
}

Task<void> AppDelegate::finalRewriteTask(std::weak_ptr<int> alive, FinalRewriteRequest request) {
    // The task may first run after the delegate was destroyed, so the token is checked before any
    // member is used. It is then passed on, because the branches below suspend and need the same
    // check.
    if (alive.expired()) co_return;
    if (request.hasSelectedText()) {
        co_await selectedTextCommand(std::move(alive), std::move(request));
    } else {
        co_await dictationRewrite(std::move(alive), std::move(request));
    }
}

Task<std::optional<std::string>> AppDelegate::tryAdoptSpeculativeRewriteResult(std::string finalText) {
    // The local reference keeps the manager alive across the wait below, even if a new session
    // replaces it in the state meanwhile. The final text is taken by value for the same reason:
    // the coroutine must own it while suspended.
    std::shared_ptr<VoiceSpeculativeRewriteManager> manager = state_.speculativeRewriteManager;
    if (!manager) co_return std::nullopt;
    std::weak_ptr<int> alive = lifetime_;
    DictationTimeline::shared().mark("reconcile_start");
    const VoiceSpeculativeRewriteReconciler::Decision decision = co_await session::reconcile(manager, finalText);
    DictationTimeline::shared().mark("reconcile_end");
    // From here on members are read again, so the token comes first. Returning nothing tells the
    // caller to do its own rewrite, the same answer as for a discarded result.
    if (alive.expired()) co_return std::nullopt;
    SpeculativeRewriteDiagnosticsLogger& logger = SpeculativeRewriteDiagnosticsLogger::shared();
    if (!decision.isAdopt()) {
        logger.logDiscard(std::string(rawValue(*decision.discardReason())), decision.similarity());
        co_return std::nullopt;
    }
    // The reference points into the decision, which lives in this coroutine until it ends. The
    // length is counted in graphemes, so a letter with a combining accent counts as one character
    // in the log.
    const std::string& adopted = *decision.speculativeResult();
    const auto outputCharacters = static_cast<std::int64_t>(text::graphemeCount(adopted));
    // With the quality gate switched off, the reconciler's verdict alone is enough and the text is
    // adopted as it is.
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::rewriteQualityGateV2, *platform_.defaults,
                                             platform_.environment)) {
        logger.logAdopt(decision.similarity(), outputCharacters);
        co_return adopted;
    }
    const VoicePersonalDictionary dictionary =
        state_.rewriteContextForCurrentSession
            ? state_.rewriteContextForCurrentSession->personalDictionary()
            : effectivePersonalDictionary();
    const VoiceOutputLanguage outputLanguage =
        state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage);
    // If the final text has to be translated into the output language, source and result differ in
    // language by design, so the gate is told to judge a translation. Otherwise it expects both to
    // be in the same language.
    const VoiceRewriteQualityGate::Mode mode =
        VoiceInsertedOutputTranslationPolicy::requiresTranslation(finalText, outputLanguage)
            ? VoiceRewriteQualityGate::Mode::translation(outputLanguage)
            : VoiceRewriteQualityGate::Mode::sameLanguageRewrite();
    // The result was produced from an earlier partial, but it is judged against the final text,
    // since that is what it would stand for when inserted.
    const VoiceRewriteQualityGateDecision gate = VoiceRewriteQualityGate::evaluate(finalText, adopted, dictionary, mode);
    if (gate.accepted) {
        logger.logAdopt(decision.similarity(), outputCharacters);
        co_return adopted;
    }
    logger.logDiscard(session::qualityGateDiscardReason(gate), decision.similarity());
    co_return std::nullopt;
}

// Helpers.

VoiceRewriteContext AppDelegate::standaloneRewriteContext(bool selectedTextMode) const {
    // Used when the session captured no context of its own. It carries only the target
    // application's name and bundle identifier, the mode flag and the current dictionary; with no
    // known target, name and identifier stay empty too.
    const std::optional<RunningApplication>& target = state_.targetApplicationForCurrentSession;
    return VoiceRewriteContext(
        std::nullopt, target ? target->localizedName : std::nullopt, target ? target->bundleIdentifier : std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, selectedTextMode,
        effectivePersonalDictionary());
}

session::FocusedDraftFacts AppDelegate::focusedDraftFacts() const {
    return {state_.hasEditableSelectionForCurrentSession, state_.focusedDraftForCurrentSession,
            state_.focusedDraftIsTrustedForCurrentSession, state_.focusedDraftReadMethodForCurrentSession};
}

void AppDelegate::logContinuousRewriteDecision(const std::string& finalText, VoiceContinuousRewriteInsertionMode mode) {
    ContinuousRewriteDiagnosticsLogger::shared().log(
        session::continuousRewriteDecisionEvent(platform_.clock.now(), state_.targetApplicationForCurrentSession,
                                                focusedDraftFacts(), finalText, mode, plaintextDiagnosticsAllowed()));
}

void AppDelegate::logContinuousRewriteSimpleEvent(const std::string& event, const std::string& reason,
                                                  const std::optional<RunningApplication>& application) {
    continuousRewriteDiagnostics().logSimpleEvent(
        event, reason, application ? application->localizedName : std::nullopt,
        application ? application->bundleIdentifier : std::nullopt);
}

bool AppDelegate::plaintextDiagnosticsAllowed() const {
    return diagnostics::plaintextAllowed(*platform_.defaults, platform_.environment);
}

} // namespace kestrova
