#include "KestrovaCore/Insertion/VoiceContinuousRewriteOutputGuardPolicy.h"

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
    if (draft.empty() || transcript.empty() || output.empty()) return AllowReplace{};
    auto draftCharacters = static_cast<long long>(text::graphemeCount(draft));
    if (draftCharacters < minimumDraftCharacters) return AllowReplace{};
    auto outputCharacters = static_cast<double>(text::graphemeCount(output));
    if (!(outputCharacters / static_cast<double>(draftCharacters) < maximumRatio)) return AllowReplace{};
    double draftSimilarity = VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(output, draft);
    double transcriptSimilarity =
        VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(output, transcript);
    if (draftSimilarity <= similarityThreshold) return FallbackToInsertAtCursor{draftSimilarity, transcriptSimilarity};
    return AllowReplace{};
}

} // namespace kestrova
