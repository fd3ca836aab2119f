/*
 * Reads text dictionaries from the user defaults all or nothing, and turns exceptions from writing
 * or removing a key into console lines so that callers carry on.
 */
#include "KestrovaCore/Rewriting/Internal/StoredDictionaries.h"

#include <exception>

#include "KestrovaPlatform/Base/Console.h"

namespace kestrova::rewriting_internal {

std::map<std::string, std::string> storedTextDictionary(const UserDefaults& defaults, const std::string& key) {
    const auto stored = defaults.dictionaryForKey(key);
    if (!stored) return {};
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : stored->items()) {
        // One value that is no string discards the entries already copied, so callers get the
        // complete dictionary or an empty one.
        if (!value.is_string()) return {};
        result.emplace(name, value.get<std::string>());
    }
    return result;
}

namespace {

void reportFailure(const std::string& key, const std::exception& error) {
    console()->writeErrorLine("[Settings] could not save \"" + key + "\": " + error.what());
}

} // namespace

void writeReportingFailure(UserDefaults& defaults, const std::string& key, nlohmann::json value) {
    // Only exceptions derived from std::exception stop here; anything else still reaches the
    // caller.
    try {
        defaults.set(key, std::move(value));
    } catch (const std::exception& error) {
        reportFailure(key, error);
    }
}

void removeReportingFailure(UserDefaults& defaults, const std::string& key) {
    try {
        defaults.remove(key);
    } catch (const std::exception& error) {
        reportFailure(key, error);
    }
}

} // namespace kestrova::rewriting_internal
