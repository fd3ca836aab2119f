/*
 * Turns the resource file into a version and a list of terms: loadRaw reads the bytes, decode
 * interprets them, and loadTerms passes on only the list. Decoding is strict about structure but
 * lenient about content: one member of the wrong type rejects the whole file, while a well-formed
 * entry with an invalid term is just left out. No state is kept between calls.
 */
#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"

#include <optional>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace {

constexpr std::int64_t kDefaultWeight = 8;

std::optional<VoiceDefaultDictionary::Raw> decode(const std::string& bytes) {
    const auto root = json::parse(bytes);
    if (!root || !root->is_object()) return std::nullopt;
    VoiceDefaultDictionary::Raw raw{"unknown", {}};
    // An absent or null version leaves "unknown" in place; a version of any other type than text
    // rejects the file.
    if (const auto version = root->find("_version"); version != root->end() && !version->is_null()) {
        if (!version->is_string()) return std::nullopt;
        raw.version = version->get<std::string>();
    }
    const auto terms = root->find("terms");
    if (terms == root->end() || !terms->is_array()) return std::nullopt;
    for (const auto& element : *terms) {
        if (!element.is_object()) return std::nullopt;
        const auto phrase = json::stringMember(element, "phrase");
        if (!phrase) return std::nullopt;
        std::optional<std::int64_t> weight;
        if (const auto member = element.find("weight"); member != element.end() && !member->is_null()) {
            // Assigns and tests in one step: an unreadable weight rejects the file, and only an
            // absent or null one falls back to 8.
            if (!(weight = json::integer(*member))) return std::nullopt;
        }
        std::optional<std::string> note;
        if (const auto member = element.find("note"); member != element.end() && !member->is_null()) {
            if (!(note = json::string(*member))) return std::nullopt;
        }
        VoicePersonalDictionaryTerm term(*phrase, weight.value_or(kDefaultWeight), note);
        if (term.isValid()) raw.terms.push_back(std::move(term));
    }
    return raw;
}

} // namespace

VoiceDefaultDictionary::Raw VoiceDefaultDictionary::loadRaw(const Environment& environment) {
    const auto bytes = filesystem::readFile(directories::resources(environment) / "DefaultDictionary.json");
    if (bytes) {
        if (auto raw = decode(*bytes)) return *raw;
    }
    return Raw{"missing", {}};
}

std::vector<VoicePersonalDictionaryTerm> VoiceDefaultDictionary::loadTerms(const Environment& environment) {
    return loadRaw(environment).terms;
}

} // namespace kestrova
