// After a continuous rewrite: whether the output looks as if the model dropped the draft, in which case the output
// goes in at the caret and the draft stays. A long draft is dropped when the output is much shorter and hardly
// resembles it; a short one (under `minimumFocusedDraftCharacters`), where lengths and edit distances say little,
// when the output keeps less than `minimumDraftWordCoverage` of the draft's words. Pure.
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
    // Share of a short draft's words the output must keep; exactly half is kept.
    static constexpr double minimumDraftWordCoverage = 0.5;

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
