// Strict readers shared by the dictionary's JSON forms and its file: integers are integers, never Bools or fractions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova::dictionary_json {

// An object whose members are all integers; none otherwise.
std::optional<VoiceDictionaryContextWeights> contextWeights(const json::JSON& value);

// Throws nlohmann::json::type_error saying which member of `object` is missing or of the wrong type.
[[noreturn]] void throwInvalidMember(const json::JSON& object, std::string_view key);

// The member `key` of `object` read with `reader`; throws when it is absent or of the wrong type.
template <typename Reader>
auto requiredMember(const json::JSON& object, std::string_view key, Reader reader) {
    if (!object.is_object()) throwInvalidMember(object, key);
    const auto member = object.find(key);
    if (member == object.end()) throwInvalidMember(object, key);
    auto value = reader(*member);
    if (!value) throwInvalidMember(object, key);
    return *value;
}

} // namespace kestrova::dictionary_json
