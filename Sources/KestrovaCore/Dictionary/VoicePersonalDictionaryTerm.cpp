/*
 * Normalises one term, works out its recogniser weight and converts it to and from JSON. The
 * constructor cleans its input without rejecting it, and an unusable phrase shows only later, when
 * isValid is false and hotwordFragment returns none. fromJSON skips that cleaning, so the weight
 * methods apply their own limits where they need them.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"

#include <algorithm>
#include <set>

#include "KestrovaCore/Dictionary/Internal/DictionaryJSON.h"
#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// The first spelling of an alias wins, and order is kept. The comparison with the phrase is
// case-sensitive, unlike the one between aliases: for the phrase "Alpha", the aliases " alpha ",
// "ALPHA" and "Alpha" leave just "alpha".
std::vector<std::string> normalizedAliases(const std::vector<std::string>& aliases, const std::string& phrase) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& alias : aliases) {
        std::string trimmed = text::trimmed(alias);
        if (trimmed.empty() || trimmed == phrase || trimmed.find_first_of("|\n\r") != std::string::npos) continue;
        if (!seen.insert(text::lowercased(trimmed)).second) continue;
        kept.push_back(std::move(trimmed));
    }
    return kept;
}

} // namespace

// aliases_ is built from the trimmed phrase_, which works because phrase_ is declared before it;
// members are initialised in declaration order.
VoicePersonalDictionaryTerm::VoicePersonalDictionaryTerm(std::string phrase, std::int64_t weight,
                                                         std::optional<std::string> note,
                                                         std::vector<std::string> aliases,
                                                         VoiceDictionaryContextWeights contextWeights)
    : phrase_(text::trimmed(phrase)),
      weight_(std::clamp(weight, minimumWeight, maximumWeight)),
      note_(note ? std::optional<std::string>(text::trimmed(*note)) : std::nullopt),
      aliases_(normalizedAliases(aliases, phrase_)),
      contextWeights_(normalizedContextWeights(contextWeights)) {}

bool VoicePersonalDictionaryTerm::isValid() const { return VoiceDictionaryLearningPolicy::isValidDictionaryTerm(phrase_); }

std::optional<std::string> VoicePersonalDictionaryTerm::hotwordFragment() const { return hotwordFragment(weight_); }

std::optional<std::string> VoicePersonalDictionaryTerm::hotwordFragment(std::int64_t weight) const {
    if (!isValid()) return std::nullopt;
    // The clamp also covers a stored weight that fromJSON took over out of range.
    return phrase_ + "|" + std::to_string(std::clamp(weight, minimumWeight, maximumWeight));
}

std::int64_t VoicePersonalDictionaryTerm::dynamicWeight(const std::optional<std::string>& contextKey) const {
    if (!contextKey) return weight_;
    // The lookup is exact while normalised keys are trimmed and lower-cased, so the caller must
    // pass the key in that form.
    const auto entry = contextWeights_.find(*contextKey);
    if (entry == contextWeights_.end()) return weight_;
    // Weight 4 with context weight 2 gives 6; weight 10 with context weight 7 gains 3 and is cut
    // from 13 to 11.
    return std::min(weight_ + std::clamp<std::int64_t>(entry->second, 1, 3), maximumWeight);
}

VoiceDictionaryContextWeights
VoicePersonalDictionaryTerm::normalizedContextWeights(const VoiceDictionaryContextWeights& weights) {
    VoiceDictionaryContextWeights normalized;
    for (const auto& [key, value] : weights) {
        std::string normalizedKey = text::lowercased(text::trimmed(key));
        if (normalizedKey.empty() || value <= 0) continue;
        const std::int64_t capped = std::min(value, maximumContextWeight);
        auto [slot, inserted] = normalized.emplace(std::move(normalizedKey), capped);
        // Distinct input keys can become equal once normalised: "Mail" with 4 and " mail " with
        // 2000 end as "mail" with 1000.
        if (!inserted) slot->second = std::max(slot->second, capped);
    }
    return normalized;
}

nlohmann::json VoicePersonalDictionaryTerm::toJSON() const {
    nlohmann::json object{{"phrase", phrase_}, {"weight", weight_}, {"aliases", aliases_},
                          {"contextWeights", contextWeights_}};
    // An empty note is still written, so it stays distinct from no note after reading back.
    if (note_) object["note"] = *note_;
    return object;
}

VoicePersonalDictionaryTerm VoicePersonalDictionaryTerm::fromJSON(const nlohmann::json& object) {
    using dictionary_json::requiredMember;
    // Starts from the private default constructor, so phrase, weight and aliases stay exactly as
    // read.
    VoicePersonalDictionaryTerm term;
    term.phrase_ = requiredMember(object, "phrase", json::string);
    term.weight_ = requiredMember(object, "weight", json::integer);
    if (auto note = object.find("note"); note != object.end() && !note->is_null()) {
        term.note_ = requiredMember(object, "note", json::string);
    }
    term.aliases_ = requiredMember(object, "aliases", [](const json::JSON& value) {
        std::optional<std::vector<std::string>> aliases;
        if (!value.is_array()) return aliases;
        aliases.emplace();
        for (const auto& alias : value) {
            auto text = json::string(alias);
            // One element that is not a string fails the whole list instead of being skipped.
            if (!text) return std::optional<std::vector<std::string>>();
            aliases->push_back(std::move(*text));
        }
        return aliases;
    });
    term.contextWeights_ = requiredMember(object, "contextWeights", dictionary_json::contextWeights);
    return term;
}

} // namespace kestrova
