// How close two texts are, in user-perceived characters: used to decide whether a rewrite made from a partial
// transcript still fits the final one, and by the insertion guard to compare output with the field's draft.
#pragma once

#include <string_view>

namespace kestrova {

struct VoiceSpeculativeRewriteReconciler {
    // 1 − (character edit distance ÷ the longer character count): 1 for two empty texts, 0 when only one is empty.
    // Characters are grapheme clusters, equal when canonically equivalent; nothing is trimmed or folded here.
    static double normalizedLevenshteinSimilarity(std::string_view a, std::string_view b);
    // The same function under the name some callers use.
    static double normalizedSimilarity(std::string_view a, std::string_view b) {
        return normalizedLevenshteinSimilarity(a, b);
    }
};

}  // namespace kestrova
