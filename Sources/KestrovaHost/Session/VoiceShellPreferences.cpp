/*
 * Keeps two voice choices as text in user defaults. Both loads go through one helper that drops
 * values which are not text, then fall back to a fixed choice, so a load gives a usable value even
 * on a first start. The saves write the raw value of the enum under the same key that the load
 * reads.
 */
#include "KestrovaHost/Session/VoiceShellPreferences.h"

#include <string>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

namespace {

// Only a stored text counts; numbers and other values read as nothing.
std::optional<std::string> storedText(const UserDefaults& defaults, const char* key) {
    const std::optional<nlohmann::json> value = defaults.object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

} // namespace

VoiceOutputLanguage VoiceShellPreferences::loadOutputLanguage(const UserDefaults& defaults) {
    // An empty optional never equals the literal, so a missing value takes the same branch as an
    // unknown word. The match is exact: "English" gives Simplified Chinese.
    return storedText(defaults, selectedOutputLanguageKey) == "english" ? VoiceOutputLanguage::english
                                                                        : VoiceOutputLanguage::simplifiedChinese;
}

void VoiceShellPreferences::saveOutputLanguage(VoiceOutputLanguage language, UserDefaults& defaults) {
    // A saved English choice is read back only while its raw value is exactly "english", the
    // literal that the load compares with.
    defaults.setString(selectedOutputLanguageKey, std::string(rawValue(language)));
}

VoiceRewriteStyle VoiceShellPreferences::loadRewriteStyle(const UserDefaults& defaults) {
    const std::optional<std::string> stored = storedText(defaults, selectedRewriteStyleKey);
    if (!stored) return VoiceRewriteStyle::standard;
    return fromRawValue<VoiceRewriteStyle>(*stored).value_or(VoiceRewriteStyle::standard);
}

void VoiceShellPreferences::saveRewriteStyle(VoiceRewriteStyle style, UserDefaults& defaults) {
    defaults.setString(selectedRewriteStyleKey, std::string(rawValue(style)));
}

} // namespace kestrova
