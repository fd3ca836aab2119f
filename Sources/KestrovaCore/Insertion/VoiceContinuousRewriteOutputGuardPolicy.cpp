/*
 * Weighs a finished rewrite against the draft it would replace and the speech that prompted it.
 * All three texts are space-collapsed first, so differences in spacing don't count. The draft's
 * length then picks the test: word coverage for a short draft, length ratio and then edit
 * similarity for a long one. Replacement is the answer unless a test speaks against it.
 */
#include "KestrovaCore/Insertion/VoiceContinuousRewriteOutputGuardPolicy.h"

#include "KestrovaCore/Insertion/Internal/DraftWordCoverage.h"
#include "KestrovaCore/Insertion/Internal/FieldText.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

VoiceContinuousRewriteOutputGuardPolicy::Decision VoiceContinuousRewriteOutputGuardPolicy::decision(
    VoiceContinuousRewriteInsertionMode preferredInsertionMode, const std::optional<std::string>& focusedDraft,
    std::string_view newTranscript, std::string_view rewrittenText, long long minimumDraftCharacters,
    double maximumRatio, double similarityThreshold) {
    if (preferredInsertionMode != VoiceContinuousRewriteInsertionMode::replaceFocusedDraft) return AllowReplace{};
    std::string draft = insertion::spaceCollapsed(focusedDraft.value_or(""));
    std::string transcript = insertion::spaceCollapsed(newTranscript);
    std::string output = insertion::spaceCollapsed(rewrittenText);
    // With one of the texts empty there is nothing to compare, so the preferred replacement
    // stands.
    if (draft.empty() || transcript.empty() || output.empty()) return AllowReplace{};
    auto fallback = [&] {
        return FallbackToInsertAtCursor{
            VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(output, draft),
            VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(output, transcript)};
    };
    auto draftCharacters = static_cast<long long>(text::graphemeCount(draft));
    if (draftCharacters < minimumDraftCharacters) {
        // A short letter answered with only the new sentence can be as long as the letter: its words tell.
        if (insertion::draftWordCoverage(draft, output) < minimumDraftWordCoverage) return fallback();
        return AllowReplace{};
    }
    auto outputCharacters = static_cast<double>(text::graphemeCount(output));
    // At the default ratio of 0.6 and a draft of 100 characters, an output of 60 replaces it at
    // once, while 59 goes on to the similarity test. The edit distances are computed only past
    // this point.
    if (!(outputCharacters / static_cast<double>(draftCharacters) < maximumRatio)) return AllowReplace{};
    const FallbackToInsertAtCursor judged = fallback();
    if (judged.draftSimilarity <= similarityThreshold) return judged;
    return AllowReplace{};
}

} // namespace kestrova
