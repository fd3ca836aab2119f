/*
 * Settles an on/off switch by asking three sources in turn and taking the first that answers; an
 * environment word the parser does not know counts as no answer, not as off.
 */
#include "KestrovaCore/Shared/Quality/Internal/QualitySettingResolution.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::quality_internal {

std::string screamingSnakeCase(std::string_view rawValue) {
    std::string result;
    result.reserve(rawValue.size() + 8);
    for (const char character : rawValue) {
        // The rule looks at one character at a time, so a leading capital also gets an underscore
        // and a run such as ASR becomes _A_S_R; digits pass through unchanged.
        if (character >= 'A' && character <= 'Z') {
            result.push_back('_');
            result.push_back(character);
        } else if (character >= 'a' && character <= 'z') {
            result.push_back(static_cast<char>(character - 'a' + 'A'));
        } else {
            result.push_back(character);
        }
    }
    return result;
}

std::optional<bool> environmentSwitch(const Environment& environment, const std::string& name) {
    const auto value = environmentValue(environment, name);
    if (!value) return std::nullopt;
    const std::string word = text::lowercased(text::trimmed(*value));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
    return std::nullopt;
}

bool resolveSetting(const Environment& environment, const std::string& environmentKey, const UserDefaults& defaults,
                    const std::string& userDefaultsKey, bool builtInDefault) {
    if (const auto fromEnvironment = environmentSwitch(environment, environmentKey)) return *fromEnvironment;
    // A stored object ends the search even when it reads as false, so the built-in default applies
    // only while nothing is stored under the key.
    if (const auto stored = defaults.object(userDefaultsKey)) return UserDefaults::boolValue(*stored);
    return builtInDefault;
}

} // namespace kestrova::quality_internal
