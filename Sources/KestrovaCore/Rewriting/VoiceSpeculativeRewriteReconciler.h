// How close two texts are, in user-perceived characters, and the judgement of a finished speculative rewrite
// against the final transcript: adopt it when the partial it was made from is close enough to the final text,
// otherwise discard it with a reason. Also used by the insertion guard to compare output with the field's draft.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

struct VoiceSpeculativeRewriteReconciler {
    // Raw values equal the case names.
    enum class DiscardReason { similarityBelowThreshold, speculativeMissing, speculativeFailed };

    // Adopt the speculative rewrite, or discard it and run the ordinary final rewrite; both carry the similarity
    // (compared exactly).
    class Decision {
    public:
        static Decision adoptSpeculative(std::string speculativeResult, double similarity) {
            return Decision(std::move(speculativeResult), std::nullopt, similarity);
        }
        static Decision discardSpeculative(DiscardReason reason, double similarity) {
            return Decision(std::nullopt, reason, similarity);
        }

        bool isAdopt() const { return speculativeResult_.has_value(); }
        // The text to use, exactly as the model returned it; none for a discard.
        const std::optional<std::string>& speculativeResult() const { return speculativeResult_; }
        // None for an adoption.
        const std::optional<DiscardReason>& discardReason() const { return discardReason_; }
        double similarity() const { return similarity_; }

        bool operator==(const Decision&) const = default;

    private:
        Decision(std::optional<std::string> result, std::optional<DiscardReason> reason, double similarity)
            : speculativeResult_(std::move(result)), discardReason_(reason), similarity_(similarity) {}
        std::optional<std::string> speculativeResult_;
        std::optional<DiscardReason> discardReason_;
        double similarity_;
    };

    // similarity = normalizedLevenshteinSimilarity of the trimmed partial and the trimmed final text. An absent or
    // blank result is discarded as speculativeMissing; a similarity at or above the threshold adopts the result
    // untrimmed; anything else is discarded as similarityBelowThreshold.
    static Decision reconcile(std::string_view finalText, std::string_view partialAtRequest,
                              const std::optional<std::string>& speculativeResult, double similarityThreshold);

    // 1 − (character edit distance ÷ the longer character count): 1 for two empty texts, 0 when only one is empty.
    // Characters are grapheme clusters, equal when canonically equivalent; nothing is trimmed or folded here.
    static double normalizedLevenshteinSimilarity(std::string_view a, std::string_view b);
    // The same function under the name some callers use.
    static double normalizedSimilarity(std::string_view a, std::string_view b) {
        return normalizedLevenshteinSimilarity(a, b);
    }
};

template <>
struct RawValues<VoiceSpeculativeRewriteReconciler::DiscardReason> {
    using R = VoiceSpeculativeRewriteReconciler::DiscardReason;
    static constexpr std::array<RawValueCase<R>, 3> cases{{
        {R::similarityBelowThreshold, "similarityBelowThreshold"},
        {R::speculativeMissing, "speculativeMissing"},
        {R::speculativeFailed, "speculativeFailed"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceSpeculativeRewriteReconciler::DiscardReason>());

}  // namespace kestrova
