#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Each character in its composed form, so canonically equivalent characters compare equal.
std::vector<std::string> comparableCharacters(std::string_view text) {
    std::vector<std::string> characters = text::graphemes(text);
    for (std::string& character : characters) {
        character = text::nfc(character);
    }
    return characters;
}

// Unit-cost edit distance over two rows only.
std::size_t levenshteinDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty()) {
        return b.size();
    }
    if (b.empty()) {
        return a.size();
    }
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({current[j - 1] + 1, previous[j] + 1, previous[j - 1] + substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

}  // namespace

double VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(std::string_view a, std::string_view b) {
    if (a.empty()) {
        return b.empty() ? 1.0 : 0.0;
    }
    if (b.empty()) {
        return 0.0;
    }
    const std::vector<std::string> left = comparableCharacters(a);
    const std::vector<std::string> right = comparableCharacters(b);
    const std::size_t longer = std::max(left.size(), right.size());
    return 1.0 - static_cast<double>(levenshteinDistance(left, right)) / static_cast<double>(longer);
}

VoiceSpeculativeRewriteReconciler::Decision VoiceSpeculativeRewriteReconciler::reconcile(
    std::string_view finalText, std::string_view partialAtRequest, const std::optional<std::string>& speculativeResult,
    double similarityThreshold) {
    const double similarity = normalizedLevenshteinSimilarity(text::trimmed(partialAtRequest), text::trimmed(finalText));
    if (!speculativeResult || text::isBlank(*speculativeResult)) {
        return Decision::discardSpeculative(DiscardReason::speculativeMissing, similarity);
    }
    if (similarity >= similarityThreshold) return Decision::adoptSpeculative(*speculativeResult, similarity);
    return Decision::discardSpeculative(DiscardReason::similarityBelowThreshold, similarity);
}

}  // namespace kestrova
