// After a continuous rewrite: whether the output looks as if the model dropped the draft (a long draft, a much
// shorter output that hardly resembles it), in which case the output goes in at the caret and the draft stays. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"

namespace kestrova {

struct VoiceContinuousRewriteOutputGuardPolicy {
    static constexpr long long minimumFocusedDraftCharacters = 80;
    static constexpr double maximumOutputToDraftLengthRatio = 0.6;
    static constexpr double draftSimilarityThreshold = 0.45;

    struct FallbackToInsertAtCursor {
        double draftSimilarity = 0;
        // Reported only; it does not decide.
        double transcriptSimilarity = 0;
        bool operator==(const FallbackToInsertAtCursor&) const = default;
    };
    struct AllowReplace {
        bool operator==(const AllowReplace&) const = default;
    };
    using Decision = std::variant<FallbackToInsertAtCursor, AllowReplace>;

    static Decision decision(VoiceContinuousRewriteInsertionMode preferredInsertionMode,
                             const std::optional<std::string>& focusedDraft, std::string_view newTranscript,
                             std::string_view rewrittenText, long long minimumFocusedDraftCharacters,
                             double maximumOutputToDraftLengthRatio, double draftSimilarityThreshold);
};

} // namespace kestrova
