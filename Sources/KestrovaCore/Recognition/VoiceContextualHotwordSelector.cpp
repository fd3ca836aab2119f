/*
 * Builds the recogniser's hotword list from the personal dictionary. Each term passes the phrase
 * check, then the context match, and what survives becomes a candidate with a rank and an output
 * weight. The candidates are sorted and cut only after every term has been looked at, so both
 * counters cover the whole dictionary whatever the maximum is. Nothing is kept between calls.
 */
#include "KestrovaCore/Recognition/VoiceContextualHotwordSelector.h"

#include <algorithm>
#include <utility>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/SystemLocale.h"

namespace kestrova {

namespace {

// A term that passed both filters. It is held by pointer, so the term must stay in place until
// select copies the chosen ones into the selection; contextRank is none for a term without context
// weights.
struct Candidate {
    const VoicePersonalDictionaryTerm* term;
    std::optional<std::int64_t> contextRank;
    std::int64_t outputWeight;
};

// The rank is the position of the matching key in the context's list, so 0 is the strongest match.
struct ContextMatch {
    std::int64_t rank;
    std::int64_t weight;
};

std::optional<std::int64_t> weightFor(const VoiceDictionaryContextWeights& weights, const std::string& key) {
    auto found = weights.find(key);
    if (found == weights.end()) return std::nullopt;
    return found->second;
}

// The first context key (in the context's order) for which the term carries a weight; a "workflow:" key also
// matches a weight stored under the bare workflow identifier.
std::optional<ContextMatch> bestContextMatch(const VoicePersonalDictionaryTerm& term,
                                             const std::vector<std::string>& contextKeys) {
    // Stored keys and context keys are both lowercased, so the match ignores case.
    VoiceDictionaryContextWeights weights;
    for (const auto& [key, weight] : term.contextWeights()) weights.emplace(text::lowercased(key), weight);
    for (std::size_t i = 0; i < contextKeys.size(); ++i) {
        const std::string key = text::lowercased(contextKeys[i]);
        auto weight = weightFor(weights, key);
        // The full key is tried first and the bare form only when it is missing:
        // "workflow:email-reply" falls back to "email-reply".
        if (!weight && text::startsWith(key, "workflow:")) weight = weightFor(weights, key.substr(key.find(':') + 1));
        // The first matching key ends the search, even when a later key carries a larger weight.
        if (weight) return ContextMatch{static_cast<std::int64_t>(i), *weight};
    }
    return std::nullopt;
}

} // namespace

std::string VoiceContextualHotwordSelector::currentLocaleIdentifier() {
    return systemLocale()->currentLocaleIdentifier();
}

bool VoiceContextualHotwordSelector::isSafeASRHotword(std::string_view phrase) {
    const std::string trimmed = text::trimmed(phrase);
    // Length counts graphemes, so a letter followed by a combining accent is one character and too
    // short alone.
    const std::size_t length = text::graphemeCount(trimmed);
    if (length < 2 || length > 64) return false;
    if (trimmed.find_first_of("|,\n\r") != std::string::npos) return false;
    const std::u32string scalars = text::codePoints(trimmed);
    // Digits and symbols alone do not qualify: "2024" is refused, "C3" passes.
    return std::any_of(scalars.begin(), scalars.end(),
                       [](char32_t scalar) { return text::isLetter(scalar) || text::isMark(scalar); });
}

VoiceContextualHotwordSelection VoiceContextualHotwordSelector::select(const VoicePersonalDictionary& dictionary,
                                                                       const VoiceRewriteContext* context,
                                                                       std::int64_t maximumTermCount,
                                                                       const std::string& localeIdentifier) {
    const std::vector<std::string> contextKeys = context ? context->hotwordContextKeys() : std::vector<std::string>{};
    VoiceContextualHotwordSelection selection;
    std::vector<Candidate> candidates;
    for (const auto& term : dictionary.terms()) {
        if (!isSafeASRHotword(term.phrase())) {
            ++selection.rejectedUnsafeTermCount;
            continue;
        }
        const auto match = bestContextMatch(term, contextKeys);
        // A term without context weights is general and stays in, unranked. Without a context
        // there are no keys, so every term that has context weights is left out here.
        if (!term.contextWeights().empty() && !match) {
            ++selection.excludedScopedTermCount;
            continue;
        }
        // A match adds at least 1 and at most 3: a stored weight of 7 adds 3, a weight of 0 still
        // adds 1.
        const std::int64_t contextBonus = match ? std::clamp<std::int64_t>(match->weight, 1, 3) : 0;
        const std::int64_t manualBonus = VoicePersonalDictionaryStore::isExplicitManualTerm(term) ? 2 : 0;
        const std::int64_t outputWeight = std::min<std::int64_t>(term.weight() + manualBonus + contextBonus,
                                                                 VoicePersonalDictionaryTerm::maximumWeight);
        candidates.push_back(
            Candidate{&term, match ? std::optional<std::int64_t>(match->rank) : std::nullopt, outputWeight});
    }

    // Ranked terms come before unranked ones, then the lower rank, the higher weight and the
    // collated phrase decide. The first test must stay first: after it both ranks are present or
    // both absent, which makes the dereference of b's rank valid. Phrases that compare equal keep
    // dictionary order.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.contextRank.has_value() != b.contextRank.has_value()) return a.contextRank.has_value();
        if (a.contextRank && *a.contextRank != *b.contextRank) return *a.contextRank < *b.contextRank;
        if (a.outputWeight != b.outputWeight) return a.outputWeight > b.outputWeight;
        return text::localizedCaseInsensitiveCompare(a.term->phrase(), b.term->phrase(), localeIdentifier) < 0;
    });

    // Must come before the cast below, which would turn a negative maximum into a huge unsigned
    // one. The counters are already filled in at this point.
    if (maximumTermCount <= 0) return selection;
    const auto taken = std::min<std::size_t>(static_cast<std::size_t>(maximumTermCount), candidates.size());
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < taken; ++i) {
        selection.terms.push_back(*candidates[i].term);
        entries.push_back(candidates[i].term->phrase() + "|" + std::to_string(candidates[i].outputWeight));
    }
    if (!entries.empty()) selection.hotwordList = text::join(entries, ",");
    return selection;
}

} // namespace kestrova
