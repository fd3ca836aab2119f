// The forms of PersonalDictionary.json: the object form (with bare phrase strings allowed among the terms) and the
// bare array of phrases that older files use, and the pretty, key-sorted form every write produces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"

namespace kestrova::dictionary_file {

// The dictionary of a file's bytes through the record constructors; none when neither form decodes.
std::optional<VoicePersonalDictionary> decode(std::string_view bytes);

// {"corrections": [...], "terms": [{"contextWeights", "note"?, "phrase", "weight"}]}, pretty-printed, keys sorted.
// Aliases are never written.
std::string encode(const VoicePersonalDictionary& dictionary);

} // namespace kestrova::dictionary_file
