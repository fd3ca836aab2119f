// The preparation of the Shift language swap after an insertion: the swap candidate, the translation prefetched
// into the other language, the toggle that arrived before the candidate, the check of the target field right
// before a swap writes, and the swapped text (known, prefetched or translated now). Main thread only; every step
// that resumes after an await finds the live candidate again by its request identifier before it changes it.
#include "KestrovaHost/Session/AppDelegate.h"

#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaCore/Insertion/VoiceInsertedOutputLanguageSwapPolicy.h"
#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Session/Internal/ErrorTypeName.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/Internal/LanguageSwapSupport.h"
#include "KestrovaHost/Session/PostInsertionLanguageSwapTranslation.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"

namespace kestrova {

namespace {

using SwapPolicy = VoiceInsertedOutputLanguageSwapPolicy;
using Validation = PostInsertionLanguageSwapValidationResult;
using Scope = PostInsertionLanguageSwapWriteScope;
using swap::languageName;

// Seconds after an insertion before a swap may write. With a keyboard insert the field counts as
// settled 0.22 s after the candidate is made, with other methods after 0.05 s.
constexpr double pasteWriteReadyDelay = 0.22;
constexpr double otherWriteReadyDelay = 0.05;

Validation rejected(std::string reason) { return Validation{Validation::Rejected{std::move(reason)}}; }

// The known text of the displayed language, else the displayed text: what a translation starts from.
std::string translationSource(const PostInsertionLanguageSwapState& candidate) {
    const auto known = candidate.canonicalOutputs.find(candidate.displayedLanguage);
    return known != candidate.canonicalOutputs.end() ? known->second : candidate.displayedText;
}

} // namespace

// Returns a pointer into the session state, or null when another insertion has replaced the
// candidate or it was cleared. The pointer must not be kept across an await; look the candidate up
// again by its identifier instead.
PostInsertionLanguageSwapState* AppDelegate::livePostInsertionLanguageSwapCandidate(const std::string& requestID) {
    auto& candidate = state_.postInsertionLanguageSwapState;
    return candidate && candidate->requestID == requestID ? &*candidate : nullptr;
}

void AppDelegate::cancelPostInsertionLanguageSwapPrefetch() {
    if (auto& prefetch = state_.postInsertionLanguageSwapPrefetch) {
        // Cancelling the task alone is not enough for a toggle that is already waiting on the
        // shared translation; the translation is cancelled too, and the waiter ends with a
        // cancellation.
        prefetch->task.cancel();
        // Waiters wake at once, also when the task had not started yet.
        if (prefetch->translation) prefetch->translation->cancel();
    }
    state_.postInsertionLanguageSwapPrefetch.reset();
}

// The pending toggle goes together with the candidate. If it stayed,
// consumePendingOutputLanguageToggleIfNeeded would apply a press meant for the old text to the
// next insertion.
void AppDelegate::clearPostInsertionLanguageSwapCandidate() {
    state_.postInsertionLanguageSwapState.reset();
    cancelPostInsertionLanguageSwapPrefetch();
    state_.pendingOutputLanguageToggleTarget.reset();
    state_.pendingOutputLanguageToggleRequestedAt.reset();
}

void AppDelegate::logLanguageSwapDiagnostic(const std::string& event, const std::string& reason,
                                            const std::optional<RunningApplication>& application) {
    std::optional<std::string> name = application ? application->localizedName : std::nullopt;
    std::optional<std::string> bundle = application ? application->bundleIdentifier : std::nullopt;
    continuousRewriteDiagnostics().logSimpleEvent(event, reason, std::move(name), std::move(bundle));
}

std::string AppDelegate::interfaceText(VoiceInterfaceStringKey key) const {
    return VoiceInterfaceStrings::text(key, interfaceLanguage());
}

// Makes the text just inserted the one a language toggle works on. It settles which language the
// text is really in, files the texts already known by language, stores the candidate and starts
// translating into the other language.
void AppDelegate::rememberPostInsertionLanguageSwapCandidate(const std::string& text,
                                                             const PostInsertionLanguageSwapSeed& seed,
                                                             const VoiceRewriteContext& rewriteContext,
                                                             const std::optional<RunningApplication>& application,
                                                             VoiceContinuousRewriteInsertionMode insertionMode) {
    cancelPostInsertionLanguageSwapPrefetch();
    const std::string identifier = crypto::makeUUID();
    const WallTime now = platform_.clock.now();
    // A paste lands in the field later than a value write; a swap must not write before the first write settled.
    const double readyDelay = textInserter().latestInsertionMethod() == FocusedTextAccessMethod::keyboardInsert
                                  ? pasteWriteReadyDelay
                                  : otherWriteReadyDelay;
    const WallTime readyAt =
        now + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(readyDelay));
    // The language is judged from the text itself; the one asked for is only the fallback when no
    // dominant language is found.
    const VoiceOutputLanguage displayed =
        VoiceInsertedOutputTranslationPolicy::dominantLanguage(text).value_or(seed.outputLanguage);

    std::map<VoiceOutputLanguage, std::string> known = seed.canonicalOutputs;
    if (displayed != seed.outputLanguage) {
        // The text was filed under the language it was asked for, not the one it is written in.
        const auto declared = known.find(seed.outputLanguage);
        // Suppose language A was asked for, the text X came out in B, and the known texts are {A:
        // X}. The entry for A is dropped and B: X is filed, so A counts as missing and can be
        // translated. A different text filed under A is kept.
        if (declared != known.end() && text::trimmed(declared->second) == text::trimmed(text)) known.erase(declared);
    }
    // Overwrites an earlier entry for this language: what stands in the field takes precedence
    // over what the seed recorded.
    known[displayed] = text;

    // The last interaction starts at the time the write has settled, so the toggle window is not
    // shortened by the delay. The mutation generation is remembered as it is now; validation
    // rejects the swap once the draft's counter has moved on.
    state_.postInsertionLanguageSwapState = PostInsertionLanguageSwapState{
        .sourceGeneration = identifier,
        .requestID = identifier,
        .generationInput = seed.generationInput,
        .rewriteContext = rewriteContext,
        .rewriteStyle = seed.rewriteStyle,
        .targetApplication = application,
        .allowsTrustedDraftFallback = seed.allowsTrustedDraftFallback,
        .insertionMode = insertionMode,
        .mutationGeneration = state_.draftMutationGeneration,
        .textProjection = std::nullopt,
        .displayedLanguage = displayed,
        .displayedText = text,
        .canonicalOutputs = std::move(known),
        .initialWriteReadyAt = readyAt,
        .lastInteractionAt = readyAt,
    };

    // Must follow the assignment above, because the prefetch finds its candidate through the
    // identifier in the session state.
    prewarmPostInsertionLanguageSwapIfNeeded(identifier, toggled(displayed));
    if (displayed != seed.outputLanguage) {
        logLanguageSwapDiagnostic(
            "post_insert_language_label_reconciled",
            "declared=" + languageName(seed.outputLanguage) + ",visible=" + languageName(displayed), application);
    }
}

// Starts a translation only when it can be of use: nothing happens if the candidate is gone, the
// language is already known, or the same prefetch is running. A prefetch for another request or
// language is cancelled and replaced.
void AppDelegate::prewarmPostInsertionLanguageSwapIfNeeded(const std::string& requestID,
                                                           VoiceOutputLanguage targetLanguage) {
    const PostInsertionLanguageSwapState* candidate = livePostInsertionLanguageSwapCandidate(requestID);
    if (!candidate || candidate->canonicalOutputs.contains(targetLanguage)) return;
    if (const auto& prefetch = state_.postInsertionLanguageSwapPrefetch;
        prefetch && prefetch->requestID == requestID && prefetch->language == targetLanguage) {
        return;
    }
    cancelPostInsertionLanguageSwapPrefetch();
    // Shared between the coroutine that produces the translation and a toggle that may wait for
    // it. Shared ownership lets either side finish after the session's record of the prefetch has
    // been reset.
    auto translation = std::make_shared<PostInsertionLanguageSwapTranslation>();
    TaskHandle task = spawnTask(platform_.context,
                                runPostInsertionLanguageSwapPrefetch(lifetime_, translation, requestID, targetLanguage,
                                                                     translationSource(*candidate),
                                                                     candidate->rewriteContext,
                                                                     candidate->sourceGeneration,
                                                                     candidate->targetApplication));
    state_.postInsertionLanguageSwapPrefetch = PostInsertionLanguageSwapPrefetch{requestID, targetLanguage, task,
                                                                                 translation};
}

// Translates in the background and settles the shared translation on each way out, by cancelling,
// failing or succeeding. A new exit must do the same, or a toggle waiting for the value would not
// be woken by this coroutine.
Task<void> AppDelegate::runPostInsertionLanguageSwapPrefetch(
    std::weak_ptr<int> alive, std::shared_ptr<PostInsertionLanguageSwapTranslation> translation, std::string requestID,
    VoiceOutputLanguage targetLanguage, std::string sourceText, VoiceRewriteContext context,
    std::string sourceGeneration, std::optional<RunningApplication> application) {
    if (alive.expired()) {
        translation->cancel();
        co_return;
    }
    std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService();
    std::exception_ptr failure;
    std::string text;
    try {
        text = co_await service->translateInsertedOutput(std::move(sourceText), targetLanguage, std::move(context));
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled prefetch (or one whose delegate is gone) changes nothing and writes no diagnostic.
    if (alive.expired() || rewriting::isCancellation(failure) || co_await isCurrentTaskCancelled()) {
        translation->cancel();
        co_return;
    }
    // Compares the translation object, not the request: the same candidate may meanwhile have a
    // newer prefetch for another language, and that record must not be cleared.
    const auto isStillThisPrefetch = [this, &translation] {
        const auto& prefetch = state_.postInsertionLanguageSwapPrefetch;
        return prefetch && prefetch->translation == translation;
    };
    if (failure) {
        translation->fail(failure);
        if (isStillThisPrefetch()) state_.postInsertionLanguageSwapPrefetch.reset();
        logLanguageSwapDiagnostic("post_insert_language_prewarm_failed",
                                  languageName(targetLanguage) + ":" + swap::errorTypeName(failure), application);
        co_return;
    }
    // Stored in the candidate before the waiters are woken, so a later toggle finds the text among
    // the known ones. If another insertion has replaced the candidate, the text is not filed under
    // the new one.
    if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
        live->canonicalOutputs[targetLanguage] = text;
    }
    if (isStillThisPrefetch()) state_.postInsertionLanguageSwapPrefetch.reset();
    translation->succeed(text);
    logLanguageSwapDiagnostic("post_insert_language_prewarm_ready",
                              "source_generation=" + sourceGeneration + ",language=" + languageName(targetLanguage),
                              application);
}

// Applies a toggle that was pressed before the candidate existed. It needs both halves, the
// pending press and the candidate, and does nothing until both are there.
void AppDelegate::consumePendingOutputLanguageToggleIfNeeded() {
    if (!state_.pendingOutputLanguageToggleTarget || !state_.postInsertionLanguageSwapState) return;
    // The time of the press is carried along, so the toggle window is measured from when the user
    // asked, not from when the candidate became ready.
    const WallTime requestedAt = state_.pendingOutputLanguageToggleRequestedAt.value_or(platform_.clock.now());
    PostInsertionLanguageSwapState& candidate = *state_.postInsertionLanguageSwapState;
    candidate.pendingTargetLanguage = *state_.pendingOutputLanguageToggleTarget;
    candidate.pendingToggleRequestedAt = requestedAt;
    // Cleared before the hand-over, so one press is consumed once even if this function is called
    // again.
    state_.pendingOutputLanguageToggleTarget.reset();
    state_.pendingOutputLanguageToggleRequestedAt.reset();
    handOverOutputLanguageToggle(requestedAt);
}

// Decides whether a swap may write and how much it may replace. The checks that need only session
// state and the frontmost application come first, then the field is read: a full match allows the
// whole draft, a match inside other text allows that segment, and an unreadable field is judged by
// the focus and the insertion mode. The reason string in the result names the deciding check.
Task<PostInsertionLanguageSwapValidationResult> AppDelegate::validatedPostInsertionLanguageSwapTarget(
    PostInsertionLanguageSwapState seen, WallTime requestedAt) {
    const PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(seen.requestID);
    // A copy, because a pointer into the session state could dangle across the awaits below. The
    // caller's version is used when the candidate is no longer live.
    const PostInsertionLanguageSwapState candidate = live ? *live : seen;

    // Measured against the time of the press, so time spent waiting for a translation does not
    // make the toggle expire.
    if (!SwapPolicy::isWithinToggleWindow(candidate.lastInteractionAt, requestedAt, swap::toggleWindowSeconds)) {
        co_return rejected("expired");
    }
    if (!candidate.targetApplication) co_return rejected("target_application_missing");
    const RunningApplication& target = *candidate.targetApplication;
    if (candidate.mutationGeneration != state_.draftMutationGeneration) co_return rejected("draft_user_modified");
    const std::optional<RunningApplication> front = frontmostApplication();
    // Both are compared: a process identifier can be reused by another application after a quit,
    // and the bundle identifier alone would not tell two running instances apart.
    if (!front || front->processIdentifier != target.processIdentifier ||
        front->bundleIdentifier != target.bundleIdentifier) {
        co_return rejected("frontmost_app_changed");
    }

    Task<std::optional<FocusedDraftSnapshot>> reading = freshFocusedDraft(target);
    const std::optional<FocusedDraftSnapshot> snapshot = co_await std::move(reading);
    if (!snapshot) {
        // The trusted fallback of a whole draft is the only path that asks whether the field is empty.
        const bool withEmptiness = candidate.insertionMode == VoiceContinuousRewriteInsertionMode::replaceFocusedDraft &&
                                   candidate.allowsTrustedDraftFallback;
        Task<FocusedTargetFacts> checking = focusedTargetFacts(target, withEmptiness);
        const FocusedTargetFacts now = co_await std::move(checking);
        // Without readable text the focus is the remaining evidence. If it has moved, the write
        // could land in another field, so the swap is refused.
        if (!isPostInsertionFocusedTargetStable(target, now)) co_return rejected("focused_element_changed");
        switch (candidate.insertionMode) {
        // Only the recent insertion may be replaced, as the field's other content is unknown. The
        // displayed language is reported as remembered, since it could not be checked against the
        // field.
        case VoiceContinuousRewriteInsertionMode::insertAtCursor:
        case VoiceContinuousRewriteInsertionMode::replaceRecentInsertion:
            co_return Validation{Validation::Allowed{target, "ax_unreadable_recent_insertion",
                                                     candidate.displayedLanguage, Scope{Scope::RecentInsertion{}}}};
        case VoiceContinuousRewriteInsertionMode::replaceFocusedDraft:
            // Replacing a whole draft unread could destroy the user's text. It therefore takes
            // both the candidate's permission and a session draft that still fits the target.
            if (candidate.allowsTrustedDraftFallback && accumulatedSessionDraft(target, platform_.clock.now(), now)) {
                co_return Validation{Validation::Allowed{target, "ax_unreadable_trusted_fallback",
                                                         candidate.displayedLanguage, Scope{Scope::WholeDraft{}}}};
            }
            co_return rejected("ax_unreadable_rejected");
        }
        co_return rejected("ax_unreadable_rejected");
    }

    const std::string& fieldText = snapshot->text;
    using Kind = SwapPolicy::DraftReadbackDecision::Kind;
    // The draft counts as empty by its normalised form, not by the length of the raw text.
    const auto decision = SwapPolicy::decisionForDraft(fieldText, candidate.canonicalOutputs,
                                                       SwapPolicy::normalizedDraft(fieldText).empty(), false);
    switch (decision.kind) {
    case Kind::unreadableTrustedFallback:
    case Kind::unreadableRejected: co_return rejected("ax_readback_invalid");
    case Kind::explicitlyEmpty: co_return rejected("editable_empty");
    // The field holds exactly one of the known texts, so all of it may be replaced. The language
    // comes from the matching text and may differ from the remembered one: if B is remembered as
    // displayed but the field matches A's text, A is reported.
    case Kind::matchesCanonicalOutput:
        co_return Validation{Validation::Allowed{target, "draft_matches_" + languageName(*decision.language),
                                                 decision.language, Scope{Scope::WholeDraft{}}}};
    // Not yet a rejection: the user may have text before or after the insertion that leaves the
    // insertion itself intact.
    case Kind::userModified: break;
    }

    // The field holds more than our text: find one known text as a segment of it.
    std::vector<VoiceInsertedTextProjection> projections;
    // A projection that matched in an earlier validation is used alone. Otherwise one is tried for
    // each known text: with the known text X and a field holding "Dear all, X", the projection is
    // meant to single out X.
    if (candidate.textProjection) {
        projections.push_back(*candidate.textProjection);
    } else {
        for (const auto& [language, knownText] : candidate.canonicalOutputs) {
            if (auto projection = VoiceInsertedTextProjection::make(fieldText, knownText)) {
                projections.push_back(std::move(*projection));
            }
        }
    }
    for (const VoiceInsertedTextProjection& projection : projections) {
        const std::optional<std::string> segment = projection.projectedText(fieldText);
        if (!segment) continue;
        // Locating a segment is not enough; it must still equal a known text. An insertion the
        // user has edited fails here, and if no other projection matches, the swap is rejected.
        const auto segmentDecision = SwapPolicy::decisionForDraft(segment, candidate.canonicalOutputs, false, false);
        if (segmentDecision.kind != Kind::matchesCanonicalOutput) continue;
        // Saved on the live candidate, since the local copy ends with this coroutine. The lookup
        // is repeated because the candidate may have been replaced during the reads.
        if (PostInsertionLanguageSwapState* stillLive = livePostInsertionLanguageSwapCandidate(candidate.requestID)) {
            stillLive->textProjection = projection;
        }
        // The field's text travels with the projection, so the writer has the exact content in
        // which the segment was located.
        co_return Validation{
            Validation::Allowed{target, "projected_segment_matches_" + languageName(*segmentDecision.language),
                                segmentDecision.language, Scope{Scope::ProjectedSegment{projection, fieldText}}}};
    }
    co_return rejected("draft_user_modified");
}

// Returns the text to swap in from the cheapest source: a known text, then a running prefetch for
// the same request and language, then a new translation. A candidate that is gone ends in a
// cancellation, not an error.
Task<std::string> AppDelegate::resolvedPostInsertionLanguageSwapText(std::string requestID,
                                                                     VoiceOutputLanguage targetLanguage) {
    // Taken before the first wait, while the delegate is still there; afterwards the token is
    // tested before members are touched.
    std::weak_ptr<int> alive = lifetime_;
    const PostInsertionLanguageSwapState* candidate = livePostInsertionLanguageSwapCandidate(requestID);
    if (!candidate) rewriting::throwCancellation();
    if (const auto known = candidate->canonicalOutputs.find(targetLanguage);
        known != candidate->canonicalOutputs.end()) {
        co_return known->second;
    }

    // Joining the running prefetch spares a second request for the same translation.
    if (const auto& prefetch = state_.postInsertionLanguageSwapPrefetch;
        prefetch && prefetch->requestID == requestID && prefetch->language == targetLanguage && prefetch->translation) {
        std::shared_ptr<PostInsertionLanguageSwapTranslation> translation = prefetch->translation;
        std::string text;
        std::exception_ptr failure;
        try {
            text = co_await translation->value();
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled prefetch and a vanished delegate look the same to the caller, so neither is
        // presented as a translation error.
        if (alive.expired() || rewriting::isCancellation(failure)) rewriting::throwCancellation();
        const auto& current = state_.postInsertionLanguageSwapPrefetch;
        // The prefetch may have cleared its own record by now, or a newer one may have taken its
        // place; only the record of this translation is reset.
        if (current && current->translation == translation) state_.postInsertionLanguageSwapPrefetch.reset();
        // No second attempt: the toggle presents the prefetch's own error.
        if (failure) std::rethrow_exception(failure);
        if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
            live->canonicalOutputs[targetLanguage] = text;
        }
        co_return text;
    }

    // The source and context are copied out before the await, as the candidate pointer may be
    // invalid once the coroutine resumes.
    std::string source = translationSource(*candidate);
    VoiceRewriteContext context = candidate->rewriteContext;
    std::shared_ptr<DeepSeekFinalRewriteService> service = finalRewriteService();
    std::string text = co_await service->translateInsertedOutput(std::move(source), targetLanguage, std::move(context));
    if (alive.expired()) rewriting::throwCancellation();
    // Filing the result lets the next toggle to this language return at once. If the candidate was
    // replaced meanwhile, the text is still returned but not stored with the new insertion.
    if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
        live->canonicalOutputs[targetLanguage] = text;
    }
    co_return text;
}

} // namespace kestrova
