/*
 * Compares two transcript snapshots and works out how many characters at the end of the committed
 * and of the unstable text should animate, as new input or as a revision. The classifier does the
 * counting, and the planner splits its counts between the two parts, taking the full text as
 * committed text followed by unstable text. Lengths are in graphemes, so a character built from
 * several code points counts once.
 */
#include "KestrovaCore/Overlay/TranscriptAnimationPlanner.h"

#include <algorithm>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

// Signed, so that the differences taken below can fall under zero and be cut off there.
std::int64_t length(const std::string& text) { return static_cast<std::int64_t>(text::graphemeCount(text)); }

// Stops at the first difference; canonical equality lets a composed and a decomposed accent match.
std::int64_t commonPrefix(const std::string& a, const std::string& b) {
    const auto left = text::graphemes(a);
    const auto right = text::graphemes(b);
    std::size_t count = 0;
    while (count < left.size() && count < right.size() && text::canonicallyEqual(left[count], right[count])) ++count;
    return static_cast<std::int64_t>(count);
}

} // namespace

TranscriptDeltaClassification TranscriptDeltaClassifier::classify(
    const std::optional<RealtimeTranscriptSnapshot>& previous, const RealtimeTranscriptSnapshot& current) {
    const std::string previousText = previous ? previous->fullText() : std::string();
    const std::string currentText = current.fullText();
    TranscriptDeltaClassification result;
    result.commonPrefixCharacterCount = commonPrefix(previousText, currentText);
    result.isRepeatedText = text::canonicallyEqual(previousText, currentText);
    result.insertedSuffixCharacterCount = std::max<std::int64_t>(0, length(currentText) -
                                                                        result.commonPrefixCharacterCount);
    result.committedPrefixCharacterCount = length(current.committedText);
    const std::int64_t previousCommitted = previous ? length(previous->committedText) : 0;
    result.committedGrowthCharacterCount = std::max<std::int64_t>(0, result.committedPrefixCharacterCount -
                                                                         previousCommitted);
    result.unstableCharacterCount = length(current.unstableText);
    return result;
}

TranscriptAnimationPlan TranscriptAnimationPlanner::plan(const std::optional<RealtimeTranscriptSnapshot>& previous,
                                                         const RealtimeTranscriptSnapshot& current,
                                                         bool reduceMotion) {
    const auto classification = TranscriptDeltaClassifier::classify(previous, current);
    // Text that only moves from unstable to committed reads the same as a whole, so it does not
    // animate.
    if (reduceMotion || classification.isRepeatedText) return {};
    const std::int64_t committed = classification.committedPrefixCharacterCount;
    const std::int64_t unstable = classification.unstableCharacterCount;
    const std::int64_t shared = std::clamp<std::int64_t>(classification.commonPrefixCharacterCount, 0,
                                                         committed + unstable);
    const std::int64_t changedCommitted = committed - shared;
    // The shared prefix uses up committed text first: with 5 committed, 3 unstable and 6 shared,
    // the committed change is -1, later raised to 0, and the unstable change is 3 - 1 = 2.
    const std::int64_t changedUnstable = unstable - std::max<std::int64_t>(0, shared - committed);

    // Pure growth: everything previously shown is still the start of the text.
    const bool grewOnly = !previous || classification.commonPrefixCharacterCount == length(previous->fullText());
    TranscriptAnimationPlan plan;
    if (grewOnly) {
        plan.newInputCommittedCharacterCount = std::max<std::int64_t>(0, changedCommitted);
        plan.newInputUnstableCharacterCount = std::max<std::int64_t>(0, changedUnstable);
    } else {
        plan.revisedCommittedCharacterCount = std::max<std::int64_t>(0, changedCommitted);
        plan.revisedUnstableCharacterCount = std::max<std::int64_t>(0, changedUnstable);
    }
    // Text that only lost its end counts as revised, but has nothing changed left to show, so this
    // stays false.
    plan.shouldAnimate = changedCommitted > 0 || changedUnstable > 0;
    return plan;
}

} // namespace kestrova
