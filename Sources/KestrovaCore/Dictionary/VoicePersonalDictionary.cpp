/*
 * Holds the user's terms and corrections and renders the terms as a weighted hotword list for
 * speech recognition. The constructor filters and caps what it is given, whereas fromJSON fills
 * the members directly. Both hotwordList overloads end in hotwordListForKey, which ranks the valid
 * terms by weight, settles ties by localized phrase order and joins the leading ones with commas.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"

#include <algorithm>
#include <unordered_set>

#include "KestrovaCore/Dictionary/Internal/DictionaryJSON.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/SystemLocale.h"

namespace kestrova {

namespace {

// Points into terms_, so it is good only while that vector stays unchanged, here within one call.
struct RankedTerm {
    const VoicePersonalDictionaryTerm* term;
    std::int64_t dynamicWeight;
    std::int64_t contextWeight;
    std::size_t index;
};

// Compares the numeric criteria only: dynamic weight, stored context weight, weight (all higher first).
int compareWeights(const RankedTerm& a, const RankedTerm& b) {
    if (a.dynamicWeight != b.dynamicWeight) return a.dynamicWeight > b.dynamicWeight ? -1 : 1;
    if (a.contextWeight != b.contextWeight) return a.contextWeight > b.contextWeight ? -1 : 1;
    if (a.term->weight() != b.term->weight()) return a.term->weight() > b.term->weight() ? -1 : 1;
    return 0;
}

// The reader's return type sets the element type. A value that is not an array yields an empty
// optional, which differs from the engaged but empty vector of an empty array.
template <typename Reader>
auto requiredArray(const json::JSON& object, std::string_view key, Reader reader) {
    return dictionary_json::requiredMember(object, key, [&](const json::JSON& value) {
        using Element = decltype(reader(value));
        std::optional<std::vector<Element>> elements;
        if (!value.is_array()) return elements;
        elements.emplace();
        for (const auto& element : value) elements->push_back(reader(element));
        return elements;
    });
}

} // namespace

// Terms go first because corrections are checked against the phrases that were kept. Invalid
// entries use up no place under either cap.
VoicePersonalDictionary::VoicePersonalDictionary(std::vector<VoicePersonalDictionaryTerm> terms,
                                                 std::vector<VoicePersonalDictionaryCorrection> corrections) {
    for (auto& term : terms) {
        if (terms_.size() == maximumTermCount) break;
        if (term.isValid()) terms_.push_back(std::move(term));
    }
    std::unordered_set<std::string> phrases;
    for (const auto& term : terms_) phrases.insert(text::lowercased(term.phrase()));
    for (auto& correction : corrections) {
        if (corrections_.size() == maximumCorrectionCount) break;
        // Matches without regard to case. A correction is also dropped when its term was valid but
        // fell beyond the term cap.
        if (correction.isValid() && phrases.count(text::lowercased(correction.targetTerm())) != 0) {
            corrections_.push_back(std::move(correction));
        }
    }
}

std::optional<std::string> VoicePersonalDictionary::hotwordList() const { return hotwordListForKey(std::nullopt); }

std::optional<std::string> VoicePersonalDictionary::hotwordList(const VoiceRewriteContext& context) const {
    return hotwordListForKey(text::lowercased(context.hotwordContextKey()));
}

// Without a key every context weight is 0, so the order rests on dynamic weight, weight and
// phrase.
std::optional<std::string>
VoicePersonalDictionary::hotwordListForKey(const std::optional<std::string>& contextKey) const {
    // Invalid terms are never listed, so dropping them before the stable sort keeps the others' relative order.
    std::vector<RankedTerm> ranked;
    ranked.reserve(terms_.size());
    for (std::size_t index = 0; index < terms_.size(); ++index) {
        const auto& term = terms_[index];
        // Needed despite the constructor's filter, as fromJSON stores terms without testing them.
        if (!term.isValid()) continue;
        std::int64_t contextWeight = 0;
        if (contextKey) {
            const auto entry = term.contextWeights().find(*contextKey);
            if (entry != term.contextWeights().end()) contextWeight = entry->second;
        }
        ranked.push_back({&term, term.dynamicWeight(contextKey), contextWeight, index});
    }
    if (ranked.empty()) return std::nullopt;

    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedTerm& a, const RankedTerm& b) { return compareWeights(a, b) < 0; });
    // Only the groups of equal weights that reach into the first 128 need the (slower) localized order, and of the
    // last such group only as many as fit.
    const std::size_t count = std::min(ranked.size(), maximumHotwordCount);
    const std::string localeIdentifier = systemLocale()->currentLocaleIdentifier();
    const auto before = [&localeIdentifier](const RankedTerm& a, const RankedTerm& b) {
        const int phrases = text::localizedCaseInsensitiveCompare(a.term->phrase(), b.term->phrase(), localeIdentifier);
        // The original index decides between phrases that compare equal; partial_sort is not
        // stable and would otherwise leave their order open.
        return phrases != 0 ? phrases < 0 : a.index < b.index;
    };
    // Each round handles one run of equal weights. If a run covers 120 to 199 and count is 128,
    // only its first 8 places are put in order, chosen from all 80 terms.
    for (std::size_t start = 0; start < count;) {
        std::size_t end = start + 1;
        while (end < ranked.size() && compareWeights(ranked[start], ranked[end]) == 0) ++end;
        if (end - start > 1) {
            std::partial_sort(ranked.begin() + static_cast<std::ptrdiff_t>(start),
                              ranked.begin() + static_cast<std::ptrdiff_t>(std::min(end, count)),
                              ranked.begin() + static_cast<std::ptrdiff_t>(end), before);
        }
        start = end;
    }

    std::string list;
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0) list += ',';
        // Uses the dynamic weight computed for the ranking, so list order and written weights
        // agree.
        list += *ranked[index].term->hotwordFragment(ranked[index].dynamicWeight);
    }
    return list;
}

nlohmann::json VoicePersonalDictionary::toJSON() const {
    auto terms = nlohmann::json::array();
    for (const auto& term : terms_) terms.push_back(term.toJSON());
    auto corrections = nlohmann::json::array();
    for (const auto& correction : corrections_) corrections.push_back(correction.toJSON());
    return {{"terms", std::move(terms)}, {"corrections", std::move(corrections)}};
}

// Skips the constructor's caps, validity tests and matching of corrections to terms, so whatever
// the readers return is kept in stored order.
VoicePersonalDictionary VoicePersonalDictionary::fromJSON(const nlohmann::json& object) {
    VoicePersonalDictionary dictionary;
    dictionary.terms_ = requiredArray(object, "terms", VoicePersonalDictionaryTerm::fromJSON);
    dictionary.corrections_ = requiredArray(object, "corrections", VoicePersonalDictionaryCorrection::fromJSON);
    return dictionary;
}

} // namespace kestrova
