// The dictation branch of the final rewrite task: adopt a speculative rewrite or ask for the final rewrite, fall back
// to the protected cleaned transcript, guard a draft replacement, resolve the insertion mode against a fresh read of
// the field and hand the text to insertion. Also the rewrite style of a request.
#include <chrono>
#include <cstdio>
#include <variant>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewriteOutputGuardPolicy.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewriteWritebackPolicy.h"
#include "KestrovaCore/Insertion/VoiceSingleLineFieldPolicy.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Shared/DictationTimeline.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace {

// Both failure paths of dictationRewrite pass the final text here, not the rewrite source, so the
// result holds the new speech without the draft. The dictionary of the request's context is
// applied last, to the text the fallback policy has already produced.
std::string protectedFallbackText(const std::string& finalText, const VoiceRewriteContext& context) {
    return VoicePersonalDictionaryTextProtector::protect(VoiceRewriteFallbackPolicy::fallbackText(finalText),
                                                         context.personalDictionary());
}

std::string similarityReason(double draftSimilarity, double transcriptSimilarity) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "draft_similarity=%.3f transcript_similarity=%.3f", draftSimilarity,
                  transcriptSimilarity);
    return buffer;
}

void captureFallbackCrash(const std::exception_ptr& failure, const KestrovaCrashReporter::State& state) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        KestrovaCrashReporter::capture(error, "final_rewrite_fallback", state);
    } catch (...) {
        KestrovaCrashReporter::capture(std::runtime_error("unknown error"), "final_rewrite_fallback", state);
    }
}

// The model's final rewrite of `source`, or the error it failed with.
Task<std::variant<std::string, std::exception_ptr>> requestRewrite(std::shared_ptr<DeepSeekFinalRewriteService> service,
                                                                   std::string source,
                                                                   const FinalRewriteRequest& request) {
    // The error comes back as a value because co_await isn't allowed inside a catch handler, and
    // the callers have to tell a cancellation from a failure before going on. `request` is held by
    // reference across the suspension, so it must outlive this task; dictationRewrite awaits the
    // call at once and keeps the request in its own frame. The service is held by value and stays
    // alive for the whole call.
    try {
        co_return co_await service->rewrite(std::move(source), request.outputLanguage, request.style, request.context);
    } catch (...) {
        co_return std::current_exception();
    }
}

} // namespace

// Runs in stages: get the finished text, let the guard judge it, settle the mode against the
// field, redo the text if the mode changed its meaning, then insert. The delegate can go away
// during a suspension, so `alive` is tested after the long waits before members are used again.
Task<void> AppDelegate::dictationRewrite(std::weak_ptr<int> alive, FinalRewriteRequest request) {
    if (alive.expired()) co_return;
    DictationTimeline::shared().mark("rewrite_task_running");
    // Taken before the speculative result is tried, so the duration recorded for a final rewrite
    // also includes the time spent waiting for a speculation that wasn't adopted.
    const WallTime startedAt = platform_.clock.now();
    VoiceContinuousRewriteInsertionMode preferred = request.decision.insertionMode;
    // Remembers that the rewrite source was meant to replace the draft. It is kept apart from the
    // mode because later steps may lower the mode while the finished text still contains the
    // draft; the comparison of the two further down depends on that difference.
    bool replacement = preferred == VoiceContinuousRewriteInsertionMode::replaceFocusedDraft;
    // A local owner, since the service is used again after several suspensions and the member
    // could have been reset by then.
    const std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService_;

    std::string finished;
    // Adoption is asked for with the same source the full request would use. Without a value, the
    // full rewrite below runs.
    const std::optional<std::string> adopted = co_await tryAdoptSpeculativeRewriteResult(request.decision.rewriteSource);
    if (alive.expired()) co_return;
    if (adopted) {
        finished = *adopted;
        recordAIOperation(request, "speculative_rewrite_reconcile", true, false, startedAt);
    } else {
        std::variant<std::string, std::exception_ptr> outcome =
            co_await requestRewrite(service, request.decision.rewriteSource, request);
        if (alive.expired()) co_return;
        if (const std::exception_ptr* failure = std::get_if<std::exception_ptr>(&outcome)) {
            // A cancellation ends the task before anything is recorded, captured or inserted; the
            // fallback text is for real failures.
            if (rewriting::isCancellation(*failure)) co_return;
            recordAIOperation(request, "final_rewrite", false, true, startedAt);
            captureFallbackCrash(*failure, analytics().crashStateSnapshot(request.context, std::nullopt));
            finished = protectedFallbackText(request.finalText, request.context);
            // The fallback text lacks the draft, so putting it in the draft's place would lose
            // what the user had written. Clearing `replacement` as well keeps the segment-only
            // branch below from sending a second request after this one failed.
            preferred = VoiceContinuousRewriteInsertionMode::insertAtCursor;
            replacement = false;
        } else {
            finished = std::move(std::get<std::string>(outcome));
            recordAIOperation(request, "final_rewrite", true, false, startedAt);
        }
    }
    DictationTimeline::shared().mark("rewrite_ready");
    if (co_await isCurrentTaskCancelled()) co_return;

    VoiceContinuousRewriteInsertionMode mode = preferred;
    // The guard weighs the finished text against both the draft and the transcript. It gets the
    // text as the rewrite returned it, before any change for a one-line field.
    const VoiceContinuousRewriteOutputGuardPolicy::Decision guard = VoiceContinuousRewriteOutputGuardPolicy::decision(
        preferred, request.decision.focusedDraft, request.finalText, finished,
        VoiceContinuousRewriteOutputGuardPolicy::minimumFocusedDraftCharacters,
        VoiceContinuousRewriteOutputGuardPolicy::maximumOutputToDraftLengthRatio,
        VoiceContinuousRewriteOutputGuardPolicy::draftSimilarityThreshold);
    if (const auto* downgrade = std::get_if<VoiceContinuousRewriteOutputGuardPolicy::FallbackToInsertAtCursor>(&guard)) {
        // Lowers the mode and leaves `replacement` set. That mismatch is what later triggers a
        // rewrite of the new speech alone.
        mode = VoiceContinuousRewriteInsertionMode::insertAtCursor;
        logContinuousRewriteSimpleEvent("continuous_rewrite_replace_downgraded",
                                        similarityReason(downgrade->draftSimilarity, downgrade->transcriptSimilarity),
                                        request.targetApplication);
    }
    // The fresh read of the field decides the mode and tells whether the field holds one line only.
    DictationTimeline::shared().mark("field_read_start");
    Task<std::optional<FocusedDraftSnapshot>> reading = focusedFieldForInsertion(request.targetApplication);
    const std::optional<FocusedDraftSnapshot> field = co_await std::move(reading);
    DictationTimeline::shared().mark("field_read_end");
    if (alive.expired()) co_return;
    // The mode can move either way here. A replacement may fall to the caret or to the recent
    // insertion, and a caret insertion, even one the guard has just chosen, may rise to a
    // replacement when the field holds exactly the transcript.
    Task<VoiceContinuousRewriteInsertionMode> deciding = insertionModeForField(
        mode, request.finalText, request.decision.focusedDraft, request.targetApplication, field);
    mode = co_await std::move(deciding);
    if (alive.expired()) co_return;

    // The source text handed on with the insertion must match what the finished text was made
    // from: the final text by default, the rewrite source when the replacement stands.
    std::string generationSource = request.finalText;
    // With the draft "Hello Ann." and the speech "see you at noon", the finished text may be
    // "Hello Ann, see you at noon." Inserted at the caret, it would leave the greeting in the
    // field twice. The new request therefore takes the final text alone.
    if (replacement && mode == VoiceContinuousRewriteInsertionMode::insertAtCursor) {
        // The finished text merged the draft with the new speech; the draft stays in the field, so only the new
        // speech may go in at the caret.
        std::variant<std::string, std::exception_ptr> outcome =
            co_await requestRewrite(service, request.finalText, request);
        if (alive.expired()) co_return;
        if (const std::exception_ptr* failure = std::get_if<std::exception_ptr>(&outcome)) {
            if (rewriting::isCancellation(*failure)) co_return;
            // As in the first failure, the cleaned speech stands in for the rewrite. The mode is
            // already the caret, so nothing else has to be lowered.
            finished = protectedFallbackText(request.finalText, request.context);
        } else {
            finished = std::move(std::get<std::string>(outcome));
        }
        logContinuousRewriteSimpleEvent("continuous_rewrite_downgrade_used_segment_only", "whole_draft_never_appended",
                                        request.targetApplication);
    } else if (replacement) {
        // Reached for both kinds of replacement, of the focused draft and of the recent insertion,
        // since only the caret mode takes the branch above.
        generationSource = request.decision.rewriteSource;
    }

    // A cancelled session drops the text; so does a task that a newer session cancelled while it was away.
    if (state_.isCurrentSessionCancelled) co_return;
    // The last suspension before the insertion. From here the code runs straight through, so the
    // state read below belongs to the same moment as the insertion.
    if (co_await isCurrentTaskCancelled()) co_return;
    // A one-line field never gets the line breaks of a join or a fallback.
    finished = VoiceSingleLineFieldPolicy::insertionText(finished, field && field->isSingleLine);
    const std::optional<std::string>& draft = state_.focusedDraftForCurrentSession;
    // True for a draft replacement. In the other modes the session's draft must be trusted and
    // also absent or blank: a trusted draft of two spaces trims to nothing and qualifies, while a
    // trusted "Hello" does not.
    const bool allowsTrustedDraftFallback =
        mode == VoiceContinuousRewriteInsertionMode::replaceFocusedDraft ||
        (state_.focusedDraftIsTrustedForCurrentSession && (!draft || text::trimmed(*draft).empty()));
    const PostInsertionLanguageSwapSeed seed{PostInsertionLanguageSwapGenerationInput::rewrite(generationSource),
                                             request.outputLanguage, request.style, allowsTrustedDraftFallback, {}};
    insertRewrittenText(finished, request.finalText, seed, request.context, request.targetApplication, mode, true, true,
                        false);
}

// Takes the same two steps as dictationRewrite, for callers that need the mode alone.
// dictationRewrite runs them itself because it also needs the snapshot for the one-line check.
Task<VoiceContinuousRewriteInsertionMode> AppDelegate::resolvedInsertionMode(
    VoiceContinuousRewriteInsertionMode preferred, std::string originalASRText,
    std::optional<std::string> expectedFocusedDraft, std::optional<RunningApplication> application) {
    Task<std::optional<FocusedDraftSnapshot>> reading = focusedFieldForInsertion(application);
    const std::optional<FocusedDraftSnapshot> snapshot = co_await std::move(reading);
    Task<VoiceContinuousRewriteInsertionMode> deciding = insertionModeForField(
        preferred, std::move(originalASRText), std::move(expectedFocusedDraft), std::move(application), snapshot);
    co_return co_await std::move(deciding);
}

// Saves a read of the field when the session already has one that still holds. Both the mutation
// generation and the suppression time must equal those stored with the reading: one taken at
// generation 4 is dropped once the counter is at 5, and so is one whose suppression time has since
// changed.
Task<std::optional<FocusedDraftSnapshot>> AppDelegate::focusedFieldForInsertion(
    std::optional<RunningApplication> application) {
    if (const std::optional<VoiceSessionState::FieldReading>& reading = state_.fieldReadingForCurrentSession) {
        const bool unchanged = reading->mutationGeneration == state_.draftMutationGeneration &&
                               reading->ownWritesSuppressedUntil == state_.draftMutationInvalidationSuppressedUntil;
        if (unchanged) {
            // The fresh path reports its snapshot to the inserter too, so the inserter learns of
            // the draft whichever way it was obtained.
            textInserter().noteDraftRead(reading->snapshot);
            co_return reading->snapshot;
        }
    }
    Task<std::optional<FocusedDraftSnapshot>> fresh = freshFocusedDraft(std::move(application));
    co_return co_await std::move(fresh);
}

namespace {

// Runs `read` on the inserter's accessibility queue and awaits it, or in the caller where the desktop's calls answer
// at once (no queue).
template <typename T>
Task<T> awaitedAccessibilityRead(FocusedTextInserter& inserter, std::function<T()> read, T gone = T()) {
    // `gone` matters on the queued path alone; without a queue the read runs at once and blocks
    // the caller until it returns. A type whose default value would mislead the caller should be
    // given an explicit `gone`, as the two context reads do.
    if (std::shared_ptr<SerialQueue> queue = inserter.accessibilityQueue()) {
        // The read may still be queued when the delegate and its inserter go (quitting): it answers `gone`.
        Task<T> reading = performOn<T>(std::move(queue), inserter.whileAlive(std::move(read), std::move(gone)));
        co_return co_await std::move(reading);
    }
    co_return read();
}

} // namespace

Task<std::optional<FocusedDraftSnapshot>> AppDelegate::freshFocusedDraft(std::optional<RunningApplication> application) {
    FocusedTextInserter& inserter = textInserter();
    // The application is captured by copy because the function may run later on the queue, after
    // the caller has moved on. The same holds for the other reads below.
    std::function<std::optional<FocusedDraftSnapshot>()> read = [&inserter, application] {
        return inserter.readFocusedDraft(application);
    };
    Task<std::optional<FocusedDraftSnapshot>> reading =
        awaitedAccessibilityRead<std::optional<FocusedDraftSnapshot>>(inserter, std::move(read));
    const std::optional<FocusedDraftSnapshot> snapshot = co_await std::move(reading);
    // Done after the await, outside the queued function, which does nothing but read.
    inserter.noteDraftRead(snapshot);
    co_return snapshot;
}

Task<std::optional<std::string>> AppDelegate::focusedTextPreviewOffMainThread(
    std::optional<RunningApplication> application) {
    // Unlike freshFocusedDraft, this doesn't report what it read to the inserter. If the inserter
    // goes first, the answer is no preview.
    FocusedTextInserter& inserter = textInserter();
    std::function<std::optional<std::string>()> read = [&inserter, application] {
        return inserter.focusedTextPreview(application);
    };
    Task<std::optional<std::string>> reading = awaitedAccessibilityRead<std::optional<std::string>>(inserter, std::move(read));
    co_return co_await std::move(reading);
}

Task<VoiceRewriteContext> AppDelegate::rewriteContextOffMainThread(std::optional<RunningApplication> application,
                                                                   bool selectedTextMode,
                                                                   VoicePersonalDictionary personalDictionary) {
    FocusedTextInserter& inserter = textInserter();
    // The answer if the inserter goes before the read runs: the names, the mode flag and the
    // dictionary, with nothing taken from the field. It is built up front from values already at
    // hand, so it needs no accessibility call.
    VoiceRewriteContext namesOnly(std::nullopt, application ? application->localizedName : std::nullopt,
                                  application ? application->bundleIdentifier : std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, selectedTextMode, personalDictionary);
    std::function<VoiceRewriteContext()> read = [&inserter, application, selectedTextMode, personalDictionary] {
        return inserter.rewriteContext(application, selectedTextMode, personalDictionary);
    };
    Task<VoiceRewriteContext> reading =
        awaitedAccessibilityRead<VoiceRewriteContext>(inserter, std::move(read), std::move(namesOnly));
    co_return co_await std::move(reading);
}

Task<std::pair<VoiceRewriteContext, std::optional<AXRect>>> AppDelegate::rewriteContextAndInputFrameOffMainThread(
    std::optional<RunningApplication> application, VoicePersonalDictionary personalDictionary) {
    using Answer = std::pair<VoiceRewriteContext, std::optional<AXRect>>;
    FocusedTextInserter& inserter = textInserter();
    Answer namesOnly{VoiceRewriteContext(std::nullopt, application ? application->localizedName : std::nullopt,
                                         application ? application->bundleIdentifier : std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, false, personalDictionary),
                     std::nullopt};
    // Both values are read in one queued function, so no other work on that serial queue can come
    // between them, and the caller waits for one trip instead of two.
    std::function<Answer()> read = [&inserter, application, personalDictionary] {
        VoiceRewriteContext context = inserter.rewriteContext(application, false, personalDictionary);
        return Answer{std::move(context), inserter.focusedInputFrame(application)};
    };
    Task<Answer> reading = awaitedAccessibilityRead<Answer>(inserter, std::move(read), std::move(namesOnly));
    co_return co_await std::move(reading);
}

// Reads no more than the stored record can be compared with, because each fact costs an
// accessibility call. A fact that wasn't asked for keeps its default.
Task<FocusedTargetFacts> AppDelegate::focusedTargetFacts(std::optional<RunningApplication> application,
                                                         bool withEmptiness) {
    const std::optional<TrustedFocusedDraftRecord>& record = state_.latestTrustedFocusedDraftRecord;
    // Every check that uses the facts fails first without a record of this target.
    if (!record || !trustedDraftRecordMatches(*record, application)) co_return FocusedTargetFacts{};
    // Copied into plain flags before the await: `record` refers into the session state, which may
    // change while the read is queued, and the queued function must not touch that state.
    const bool withSignature = record->focusedElementSignature.has_value();
    const bool withTitle = record->focusedWindowTitle.has_value();
    // A matching record with neither signature nor title leaves nothing to compare, so the queue
    // is skipped unless emptiness was asked for.
    if (!withSignature && !withTitle && !withEmptiness) co_return FocusedTargetFacts{};
    FocusedTextInserter& inserter = textInserter();
    std::function<FocusedTargetFacts()> read = [&inserter, application, withSignature, withTitle, withEmptiness] {
        FocusedTargetFacts facts;
        if (withSignature) facts.focusedElementSignature = inserter.focusedElementSignature(application);
        if (withTitle) facts.focusedWindowTitle = inserter.focusedWindowTitle(application);
        if (withEmptiness) facts.editableIsEmpty = inserter.focusedEditableIsEmpty(application);
        return facts;
    };
    Task<FocusedTargetFacts> reading = awaitedAccessibilityRead<FocusedTargetFacts>(inserter, std::move(read));
    co_return co_await std::move(reading);
}

// Does not read the draft itself but judges the snapshot it is given. Any mode other than a draft
// replacement can only be kept or raised to one; a draft replacement has to be justified again and
// may be lowered.
Task<VoiceContinuousRewriteInsertionMode> AppDelegate::insertionModeForField(
    VoiceContinuousRewriteInsertionMode preferred, std::string originalASRText,
    std::optional<std::string> expectedFocusedDraft, std::optional<RunningApplication> application,
    std::optional<FocusedDraftSnapshot> snapshot) {
    // An empty string and no value mean different things here: the first is a field that was read
    // and found empty, the second one that couldn't be read. Only the second leads to the lease
    // and the accumulated draft.
    const std::optional<std::string> readableDraft =
        snapshot ? std::optional<std::string>(snapshot->text) : std::nullopt;
    if (preferred != VoiceContinuousRewriteInsertionMode::replaceFocusedDraft) {
        if (readableDraft) {
            const std::string field = normalizedDraftForInsertionComparison(*readableDraft);
            const std::string transcript = normalizedDraftForInsertionComparison(originalASRText);
            // The field holds exactly the raw transcript, which the finished text replaces.
            if (!field.empty() && !transcript.empty() && field == transcript) {
                co_return VoiceContinuousRewriteInsertionMode::replaceFocusedDraft;
            }
        }
        co_return preferred;
    }

    bool leaseIsValid = false;
    std::optional<std::string> accumulatedDraft;
    if (!readableDraft) {
        // The lease and the accumulated draft check the same facts of the target: one read serves both.
        const std::weak_ptr<int> alive = lifetime_;
        // Emptiness is requested even if the record has no signature or title, because the lease
        // check needs it.
        Task<FocusedTargetFacts> reading = focusedTargetFacts(application, true);
        const FocusedTargetFacts now = co_await std::move(reading);
        // This method is given no `alive` of its own, so it watches the delegate's lifetime itself
        // and returns without touching a member once the delegate is gone.
        if (alive.expired()) co_return preferred;
        if (state_.focusedDraftReadMethodForCurrentSession == FocusedTextAccessMethod::sessionAccumulator) {
            const std::optional<std::uint64_t> generation = state_.focusedDraftMutationGenerationForCurrentSession;
            // The generation stored for the session, the current counter and the record must all
            // agree: 7, 7 and 7 pass, but a mutation that moves the counter to 8 ends the lease.
            // This is tested after the await because the state may have moved meanwhile. The order
            // of the tests also guards the two optionals before they are read. A field known to be
            // empty fails; one whose emptiness is unknown passes.
            leaseIsValid = state_.focusedDraftIsTrustedForCurrentSession && generation &&
                           *generation == state_.draftMutationGeneration &&
                           state_.latestTrustedFocusedDraftRecord &&
                           state_.latestTrustedFocusedDraftRecord->mutationGeneration == *generation &&
                           isPostInsertionFocusedTargetStable(application, now) &&
                           now.editableIsEmpty != std::optional<bool>(true);
        }
        if (!leaseIsValid) accumulatedDraft = accumulatedSessionDraft(application, platform_.clock.now(), now);
    }
    // At most one kind of evidence arrives: a readable draft rules out the other two, and a valid
    // lease leaves the accumulated draft unset.
    const VoiceContinuousRewriteWritebackPolicy::Decision writeback = VoiceContinuousRewriteWritebackPolicy::decision(
        expectedFocusedDraft, readableDraft, accumulatedDraft, leaseIsValid);
    // A confirmed draft replacement returns without a log entry; the other two outcomes record the
    // policy's reason. The caret case leaves the switch so that its log and return below also
    // serve as the end of the function.
    switch (writeback.kind) {
    case VoiceContinuousRewriteWritebackPolicy::Decision::Kind::replaceFocusedDraft:
        co_return VoiceContinuousRewriteInsertionMode::replaceFocusedDraft;
    case VoiceContinuousRewriteWritebackPolicy::Decision::Kind::replaceRecentInsertion:
        logContinuousRewriteSimpleEvent("continuous_rewrite_writeback_strategy", writeback.reason, application);
        co_return VoiceContinuousRewriteInsertionMode::replaceRecentInsertion;
    case VoiceContinuousRewriteWritebackPolicy::Decision::Kind::insertAtCursor:
        break;
    }
    logContinuousRewriteSimpleEvent("continuous_rewrite_writeback_downgraded", writeback.reason, application);
    co_return VoiceContinuousRewriteInsertionMode::insertAtCursor;
}

// More than a lookup: each call may schedule workflow learning, overwrites the recent recognition
// and sends an analytics event. Call it once per request and pass the style on.
VoiceRewriteStyle AppDelegate::rewriteStyle(const VoiceRewriteContext& context) {
    scheduleWorkflowLearningIfNeeded(context);
    const VoiceAppWorkflow workflow = VoiceAppWorkflowPolicy::resolvedWorkflow(context);
    const VoiceRewriteStyle style = workflowRewriteStyleStore().style(workflow.identifier, state_.selectedRewriteStyle);
    // Stored before the settings window is refreshed at the end, so the window finds the new
    // recognition in the state. An application without a name gets the localized text for an
    // unknown one.
    state_.recentWorkflowRecognition = RecentWorkflowRecognition{
        context.sourceApplicationName().value_or(
            VoiceInterfaceStrings::text(VoiceInterfaceStringKey::unknownApp, interfaceLanguage())),
        workflow.title, style};
    if (KestrovaCrashReporter::isStarted()) {
        KestrovaCrashReporter::refreshScope(analytics().crashStateSnapshot(context, style));
    }
    analytics().captureAnalyticsEvent("feature.completed",
                                      {{"feature", "rewrite_style_resolved"},
                                       {"workflow", workflow.identifier},
                                       {"rewrite_style", std::string(rawValue(style))}},
                                      context, style);
    if (settingsWindowController) settingsWindowController->refreshState();
    return style;
}

// Called when a speculation is adopted, when the first rewrite succeeds and when it fails, the
// last with success false and fallback true. A cancelled rewrite isn't recorded. The cast drops
// fractions of a millisecond, so 1999.6 ms is sent as "1999".
void AppDelegate::recordAIOperation(const FinalRewriteRequest& request, const std::string& operation, bool success,
                                    bool fallbackUsed, WallTime startedAt) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - startedAt);
    analytics().captureAnalyticsEvent("ai.operation.completed",
                                      {{"feature", request.featureName},
                                       {"operation", operation},
                                       {"success", success ? "true" : "false"},
                                       {"fallback_used", fallbackUsed ? "true" : "false"},
                                       {"duration_ms", std::to_string(elapsed.count())}},
                                      request.context, request.style);
}

} // namespace kestrova
