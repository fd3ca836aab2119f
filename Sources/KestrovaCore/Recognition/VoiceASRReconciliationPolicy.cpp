/*
 * Picks one of two transcripts and records why. reconcile trims both and settles the empty cases,
 * then compares them without case, whitespace and punctuation. Only if they still differ does it
 * count hotwords and weigh the lengths.
 */
#include "KestrovaCore/Recognition/VoiceASRReconciliationPolicy.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Lowercased, without the characters that are whitespace or punctuation (a character is judged by its first
// scalar); symbols and digits stay.
std::string comparableForm(std::string_view text) {
    std::string kept;
    for (const auto& character : text::graphemes(text::lowercased(text))) {
        const std::u32string scalars = text::codePoints(character);
        // Keeps front() below from being called on an empty string.
        if (scalars.empty()) continue;
        if (text::isWhitespace(scalars.front()) || text::isPunctuation(scalars.front())) continue;
        kept += character;
    }
    return kept;
}

// Counts list entries found, not occurrences: a hotword spoken three times adds one. Entries under
// two characters are skipped.
int hotwordHits(std::string_view text, const std::vector<std::string>& hotwords) {
    int hits = 0;
    for (const auto& hotword : hotwords) {
        if (text::graphemeCount(hotword) >= 2 && text::containsIgnoringCase(text, hotword)) ++hits;
    }
    return hits;
}

VoiceASRReconciliationDecision decision(std::string text, const char* source, const char* reason) {
    return VoiceASRReconciliationDecision{std::move(text), source, reason};
}

} // namespace

VoiceASRReconciliationDecision VoiceASRReconciliationPolicy::reconcile(std::string_view primary,
                                                                       std::string_view secondary,
                                                                       const std::vector<std::string>& activeHotwords,
                                                                       bool primaryWasHighRisk) {
    std::string first = text::trimmed(primary);
    std::string second = text::trimmed(secondary);
    // Tested first, so two empty texts yield the empty primary with "secondary_empty".
    if (second.empty()) return decision(std::move(first), "primary", "secondary_empty");
    if (first.empty()) return decision(std::move(second), "secondary", "primary_empty");
    // Texts made only of punctuation both reduce to nothing and therefore agree.
    if (text::canonicallyEqual(comparableForm(first), comparableForm(second))) {
        return decision(std::move(first), "primary", "engines_agree");
    }
    const int primaryHits = hotwordHits(first, activeHotwords);
    const int secondaryHits = hotwordHits(second, activeHotwords);
    // The divisor is at least 1, as an empty first has already returned. With a primary of 10
    // characters, a secondary of 5 to 22 passes the length test below.
    const double ratio =
        static_cast<double>(text::graphemeCount(second)) / static_cast<double>(text::graphemeCount(first));
    if (primaryWasHighRisk && secondaryHits > primaryHits && ratio >= 0.45 && ratio <= 2.2) {
        return decision(std::move(second), "secondary", "active_hotword_recovered");
    }
    return decision(std::move(first), "primary", "disagreement_kept_primary");
}

} // namespace kestrova
