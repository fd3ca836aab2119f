/*
 * Follows one inserted text through successive readbacks passed to observe(). It moves between
 * having no pending candidate and having one, and commit() ends it for good. Every changed text is
 * judged afresh by the learning policy against the baseline, while repeated or unreadable texts
 * only let time count toward a commit. Readbacks have to arrive in time order, since their
 * timestamps are the only clock.
 */
#include "KestrovaCore/Dictionary/VoiceLearningObservationStateMachine.h"

#include <algorithm>
#include <chrono>

#include "KestrovaCore/Dictionary/Internal/DictionaryText.h"
#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Negative when the times run backwards, which reaches neither threshold, as both are at least 0.
double secondsBetween(WallTime earlier, WallTime later) {
    return std::chrono::duration<double>(later - earlier).count();
}

} // namespace

VoiceLearningObservationStateMachine::Event
VoiceLearningObservationStateMachine::Event::candidatePending(VoiceDictionaryCorrectionCandidate candidate) {
    return {Kind::candidatePending, std::move(candidate), std::nullopt};
}

VoiceLearningObservationStateMachine::Event
VoiceLearningObservationStateMachine::Event::committed(VoiceDictionaryCorrectionCandidate candidate,
                                                       VoiceLearningCommitSignal signal) {
    return {Kind::committed, std::move(candidate), signal};
}

// The last observed text starts as the baseline, so a first readback without changes reports none
// instead of a rejection.
VoiceLearningObservationStateMachine::VoiceLearningObservationStateMachine(
    std::string baselineText, std::string originalASRText, std::string rewrittenText, VoiceRewriteContext context,
    double stableDuration, double unavailableGraceDuration)
    : baselineText_(std::move(baselineText)),
      lastObservedText_(baselineText_),
      originalASRText_(std::move(originalASRText)),
      rewrittenText_(std::move(rewrittenText)),
      context_(std::move(context)),
      stableDuration_(std::max(stableDuration, 0.0)),
      unavailableGraceDuration_(std::max(unavailableGraceDuration, 0.0)) {}

// Requires a pending candidate, which it dereferences unchecked; each caller tests for one first.
VoiceLearningObservationStateMachine::Event VoiceLearningObservationStateMachine::commit(VoiceLearningCommitSignal signal) {
    auto candidate = std::move(*pendingCandidate_);
    didCommit_ = true;
    pendingCandidate_.reset();
    pendingObservedAt_.reset();
    return Event::committed(std::move(candidate), signal);
}

VoiceLearningObservationStateMachine::Event
VoiceLearningObservationStateMachine::observe(const std::optional<std::string>& text, WallTime at) {
    if (didCommit_) return Event::none();

    if (!text) {
        if (!pendingCandidate_) return Event::none();
        // The first failed readback only starts the clock, so even a grace of 0 needs a second
        // one.
        if (!unavailableStartedAt_) {
            unavailableStartedAt_ = at;
            return Event::none();
        }
        if (secondsBetween(*unavailableStartedAt_, at) >= unavailableGraceDuration_) {
            return commit(VoiceLearningCommitSignal::focusLost);
        }
        return Event::none();
    }

    // A successful readback ends the outage, so only an unbroken one can count as lost focus.
    unavailableStartedAt_.reset();
    if (text::canonicallyEqual(*text, lastObservedText_)) {
        if (!pendingCandidate_ || !pendingObservedAt_) return Event::none();
        // With a stable duration of 2, a candidate seen at second 10 is still pending at 11 and
        // committed at 12.
        if (secondsBetween(*pendingObservedAt_, at) >= stableDuration_) return commit(VoiceLearningCommitSignal::stableEdit);
        return Event::none();
    }

    lastObservedText_ = *text;
    if (auto candidate = VoiceDictionaryLearningPolicy::candidate(baselineText_, *text, originalASRText_,
                                                                  rewrittenText_, context_)) {
        // A newer candidate replaces the older one and restarts the stability clock.
        pendingCandidate_ = *candidate;
        pendingObservedAt_ = at;
        return Event::candidatePending(std::move(*candidate));
    }
    // A field back at the inserted text means the user undid the edit: nothing was corrected, however short the
    // inserted text is.
    const bool undone = text::canonicallyEqual(dictionary_text::normalizedForComparison(*text),
                                               dictionary_text::normalizedForComparison(baselineText_));
    if (pendingCandidate_ && !undone && looksLikeCommittedReplacement(*text, *pendingCandidate_)) {
        return commit(VoiceLearningCommitSignal::fieldClearedAfterEdit);
    }
    pendingCandidate_.reset();
    pendingObservedAt_.reset();
    return Event::candidateRejected();
}

// Decides whether the field was emptied or refilled with something short, as after sending. While
// the corrected text is still there, the edit counts as ongoing.
bool VoiceLearningObservationStateMachine::looksLikeCommittedReplacement(
    const std::string& text, const VoiceDictionaryCorrectionCandidate& pending) const {
    const std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) return true;
    if (text::containsIgnoringCase(trimmed, pending.correctedText)) return false;
    // Half the baseline, but at least 8 characters: a baseline of 10 gives 8, one of 40 gives 20.
    const std::size_t limit = std::max<std::size_t>(text::graphemeCount(baselineText_) / 2, 8);
    return dictionary_text::hasAtMostCharacters(trimmed, limit);
}

} // namespace kestrova
