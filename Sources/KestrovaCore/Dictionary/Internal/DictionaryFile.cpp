/*
 * Converts between the dictionary file's JSON text and the dictionary object. Reading parses the
 * bytes once and tries the object form, then the bare array; each form is all or nothing, so one
 * malformed entry makes it yield none and no partly loaded dictionary comes back. Missing optional
 * members get defaults, whereas members of the wrong type count as malformed. Writing produces
 * only the object form, which the reader accepts again.
 */
#include "KestrovaCore/Dictionary/Internal/DictionaryFile.h"

#include <algorithm>
#include <vector>

#include "KestrovaCore/Dictionary/Internal/DictionaryJSON.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova::dictionary_file {

namespace {

using json::JSON;

// Applies both to bare phrase strings and to term objects without a weight.
constexpr std::int64_t kDefaultWeight = 8;
constexpr double kDefaultConfidence = 0.5;

// An optional member: absent or null gives `fallback`; present with the wrong type makes the whole form unreadable.
template <typename T, typename Reader>
bool readOptional(const JSON& object, std::string_view key, Reader reader, std::optional<T>& out) {
    const auto member = object.find(key);
    // Returning true with `out` untouched lets the caller tell "not given" from a value and apply
    // its own default.
    if (member == object.end() || member->is_null()) return true;
    auto value = reader(*member);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// An empty array passes, so a file holding just [] loads as an empty dictionary.
bool isArrayOfStrings(const JSON& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const JSON& e) { return e.is_string(); });
}

// Accepts a bare string or an object with a phrase. None means malformed, and decodeObjectForm
// then gives up on the whole file.
std::optional<VoicePersonalDictionaryTerm> decodeTerm(const JSON& element) {
    if (element.is_string()) return VoicePersonalDictionaryTerm(element.get<std::string>(), kDefaultWeight);
    if (!element.is_object()) return std::nullopt;
    // A missing phrase is turned into JSON null, so it takes the same path through the reader as
    // an explicit null.
    const auto phrase = json::string(element.contains("phrase") ? element.at("phrase") : JSON());
    if (!phrase) return std::nullopt;
    std::optional<std::int64_t> weight;
    std::optional<std::string> note;
    std::optional<VoiceDictionaryContextWeights> contextWeights;
    std::optional<bool> aliasesReadable;
    // The chain stops at the first member of the wrong type. The aliases reader yields just a
    // flag, since only their shape matters here.
    if (!readOptional(element, "weight", json::integer, weight) || !readOptional(element, "note", json::string, note) ||
        !readOptional(element, "contextWeights", dictionary_json::contextWeights, contextWeights) ||
        !readOptional(element, "aliases",
                      [](const JSON& value) { return isArrayOfStrings(value) ? std::optional(true) : std::nullopt; },
                      aliasesReadable)) {
        return std::nullopt;
    }
    // Aliases must be well-formed but are not kept: loaded terms have none.
    return VoicePersonalDictionaryTerm(*phrase, weight.value_or(kDefaultWeight), note, {},
                                       contextWeights.value_or(VoiceDictionaryContextWeights{}));
}

// Both texts are required. An entry with nothing else gets confidence 0.5, no note and empty
// context weights.
std::optional<VoicePersonalDictionaryCorrection> decodeCorrection(const JSON& element) {
    if (!element.is_object()) return std::nullopt;
    const auto observedText = json::stringMember(element, "observedText");
    const auto targetTerm = json::stringMember(element, "targetTerm");
    if (!observedText || !targetTerm) return std::nullopt;
    std::optional<std::string> note;
    std::optional<double> confidence;
    std::optional<VoiceDictionaryContextWeights> contextWeights;
    if (!readOptional(element, "note", json::string, note) ||
        !readOptional(element, "confidence", json::number, confidence) ||
        !readOptional(element, "contextWeights", dictionary_json::contextWeights, contextWeights)) {
        return std::nullopt;
    }
    return VoicePersonalDictionaryCorrection(*observedText, *targetTerm, note, confidence.value_or(kDefaultConfidence),
                                             contextWeights.value_or(VoiceDictionaryContextWeights{}));
}

std::optional<VoicePersonalDictionary> decodeObjectForm(const JSON& root) {
    if (!root.is_object()) return std::nullopt;
    const auto terms = root.find("terms");
    // The terms array is mandatory even when there are corrections; an empty one is accepted.
    if (terms == root.end() || !terms->is_array()) return std::nullopt;
    std::vector<VoicePersonalDictionaryTerm> decodedTerms;
    for (const auto& element : *terms) {
        auto term = decodeTerm(element);
        if (!term) return std::nullopt;
        decodedTerms.push_back(std::move(*term));
    }
    std::vector<VoicePersonalDictionaryCorrection> decodedCorrections;
    const auto corrections = root.find("corrections");
    // Corrections may be absent or null, and both mean an empty list, but any other non-array
    // value rejects the file.
    if (corrections != root.end() && !corrections->is_null()) {
        if (!corrections->is_array()) return std::nullopt;
        for (const auto& element : *corrections) {
            auto correction = decodeCorrection(element);
            if (!correction) return std::nullopt;
            decodedCorrections.push_back(std::move(*correction));
        }
    }
    return VoicePersonalDictionary(std::move(decodedTerms), std::move(decodedCorrections));
}

// Unlike the terms of the object form, every element here must be a string: ["Alpha", "Beta"]
// gives two terms of weight 8 and no corrections, while a single object among them rejects the
// array.
std::optional<VoicePersonalDictionary> decodeBareArrayForm(const JSON& root) {
    if (!isArrayOfStrings(root)) return std::nullopt;
    std::vector<VoicePersonalDictionaryTerm> terms;
    for (const auto& element : root) terms.emplace_back(element.get<std::string>(), kDefaultWeight);
    return VoicePersonalDictionary(std::move(terms), {});
}

} // namespace

std::optional<VoicePersonalDictionary> decode(std::string_view bytes) {
    const auto root = json::parse(bytes);
    if (!root) return std::nullopt;
    // The order does not affect the result, because a root cannot be both an object and an array.
    // A malformed object falls through and is refused by the array reader as well.
    if (auto dictionary = decodeObjectForm(*root)) return dictionary;
    return decodeBareArrayForm(*root);
}

std::string encode(const VoicePersonalDictionary& dictionary) {
    JSON terms = JSON::array();
    for (const auto& term : dictionary.terms()) {
        // nlohmann::json makes an object from a brace list when each element is a pair starting
        // with a string, which is the case here and in the return below.
        JSON object{{"phrase", term.phrase()}, {"weight", term.weight()}, {"contextWeights", term.contextWeights()}};
        // The key is left out when there is no note, so no null is written.
        if (term.note()) object["note"] = *term.note();
        terms.push_back(std::move(object));
    }
    JSON corrections = JSON::array();
    // Corrections supply their own JSON form, whereas terms are assembled above member by member.
    for (const auto& correction : dictionary.corrections()) corrections.push_back(correction.toJSON());
    return json::pretty(JSON{{"corrections", std::move(corrections)}, {"terms", std::move(terms)}});
}

} // namespace kestrova::dictionary_file
