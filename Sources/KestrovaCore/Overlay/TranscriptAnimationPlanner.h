// How a new live-transcript snapshot differs from the one shown before, and how much of it the renderer animates
// as new input or as revision. Counts are characters (grapheme clusters); text compares by canonical equivalence.
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"

namespace kestrova {

struct TranscriptDeltaClassification {
    std::int64_t commonPrefixCharacterCount = 0;
    std::int64_t insertedSuffixCharacterCount = 0;
    std::int64_t committedPrefixCharacterCount = 0;
    std::int64_t committedGrowthCharacterCount = 0;
    std::int64_t unstableCharacterCount = 0;
    bool isRepeatedText = false;
    bool operator==(const TranscriptDeltaClassification&) const = default;
};

struct TranscriptAnimationPlan {
    std::int64_t newInputCommittedCharacterCount = 0;
    std::int64_t newInputUnstableCharacterCount = 0;
    std::int64_t revisedCommittedCharacterCount = 0;
    std::int64_t revisedUnstableCharacterCount = 0;
    bool shouldAnimate = false;
    bool operator==(const TranscriptAnimationPlan&) const = default;
};

struct TranscriptDeltaClassifier {
    // No previous snapshot counts as an empty previous text.
    static TranscriptDeltaClassification classify(const std::optional<RealtimeTranscriptSnapshot>& previous,
                                                  const RealtimeTranscriptSnapshot& current);
};

struct TranscriptAnimationPlanner {
    static TranscriptAnimationPlan plan(const std::optional<RealtimeTranscriptSnapshot>& previous,
                                        const RealtimeTranscriptSnapshot& current, bool reduceMotion);
};

} // namespace kestrova
