/*
 * Reads context weights all or nothing and builds the exception for an unusable member.
 */
#include "KestrovaCore/Dictionary/Internal/DictionaryJSON.h"

#include <string>

namespace kestrova::dictionary_json {

std::optional<VoiceDictionaryContextWeights> contextWeights(const json::JSON& value) {
    if (!value.is_object()) return std::nullopt;
    VoiceDictionaryContextWeights weights;
    for (const auto& [key, member] : value.items()) {
        // One non-integer member discards the whole map, while an empty object gives an empty map,
        // not none.
        const auto weight = json::integer(member);
        if (!weight) return std::nullopt;
        weights.emplace(key, *weight);
    }
    return weights;
}

void throwInvalidMember(const json::JSON& object, std::string_view key) {
    // 302 is the id nlohmann::json uses for its own wrong-type errors.
    throw nlohmann::json::type_error::create(302, "missing or invalid \"" + std::string(key) + "\"", &object);
}

} // namespace kestrova::dictionary_json
