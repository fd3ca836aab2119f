// Feeds arbitrary bytes to both readers of dictionary files: the personal dictionary's lenient decoder (object and
// bare-array forms) and the default dictionary's reader. Whatever decodes must hold only normalised, valid entries
// within the caps, and a decoded personal dictionary must survive its own written form unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Dictionary/Internal/DictionaryFile.h"
#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace {

using namespace kestrova;
using fuzz::check;

void checkTerm(const VoicePersonalDictionaryTerm& term) {
    check(term.isValid());
    check(term.phrase() == text::trimmed(term.phrase()));
    check(term.weight() >= VoicePersonalDictionaryTerm::minimumWeight &&
          term.weight() <= VoicePersonalDictionaryTerm::maximumWeight);
    if (term.note()) check(*term.note() == text::trimmed(*term.note()));
    for (const auto& [key, value] : term.contextWeights()) {
        check(!key.empty() && value >= 1 && value <= VoicePersonalDictionaryTerm::maximumContextWeight);
    }
}

void checkDictionary(const VoicePersonalDictionary& dictionary) {
    check(dictionary.terms().size() <= VoicePersonalDictionary::maximumTermCount);
    check(dictionary.corrections().size() <= VoicePersonalDictionary::maximumCorrectionCount);
    for (const auto& term : dictionary.terms()) checkTerm(term);
    for (const auto& correction : dictionary.corrections()) {
        check(correction.isValid());
        check(correction.confidence() >= 0 && correction.confidence() <= 1);
        check(correction.observedText() == text::trimmed(correction.observedText()));
    }
    const auto hotwords = dictionary.hotwordList();
    check(hotwords.has_value() == !dictionary.terms().empty());
    if (hotwords) check(!hotwords->empty());
}

void fuzzPersonalDictionary(std::string_view input) {
    const auto decoded = dictionary_file::decode(input);
    if (!decoded) return;
    checkDictionary(*decoded);
    // Loaded terms carry no aliases, which are the only thing the written form leaves out.
    for (const auto& term : decoded->terms()) check(term.aliases().empty());
    const std::string written = dictionary_file::encode(*decoded);
    const auto reread = dictionary_file::decode(written);
    check(reread.has_value() && *reread == *decoded);
    check(dictionary_file::encode(*reread) == written);
}

// Whether the file names its own version "missing": a file that decodes reports the version it names, so only a
// file that does not name it says, by that version, that nothing decoded.
bool namesItsVersionMissing(std::string_view input) {
    const auto root = json::parse(input);
    if (!root || !root->is_object()) return false;
    const auto version = root->find("_version");
    return version != root->end() && version->is_string() && version->get<std::string>() == "missing";
}

void fuzzDefaultDictionary(std::string_view input) {
    const auto file = fuzz::writePrivateFile("DefaultDictionary.json", input);
    const Environment environment{{"KESTROVA_RESOURCES_DIR", file.parent_path().string()}};
    const auto raw = VoiceDefaultDictionary::loadRaw(environment);
    if (raw.version == "missing" && !namesItsVersionMissing(input)) check(raw.terms.empty());
    for (const auto& term : raw.terms) {
        checkTerm(term);
        check(term.aliases().empty() && term.contextWeights().empty());
    }
    // The effective dictionary starts from these terms and must respect the caps whatever the file holds.
    checkDictionary(VoicePersonalDictionaryStore::merge(VoicePersonalDictionary(), raw.terms));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzzPersonalDictionary(input);
    fuzzDefaultDictionary(input);
    return 0;
}
