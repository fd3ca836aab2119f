/*
 * Copies the environment strings into a map, so lookups read that snapshot and miss later changes
 * to environ.
 */
#include "KestrovaPlatform/Base/Environment.h"

#include <cstring>

extern char** environ;

namespace kestrova {

Environment processEnvironment() {
    Environment result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c"; emplace keeps the first of
        // duplicate names.
        result.emplace(std::string(static_cast<const char*>(*entry), equals), std::string(equals + 1));
    }
    return result;
}

std::optional<std::string> environmentValue(const Environment& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

} // namespace kestrova
