/*
 * Turns the stored choice of interface language into a concrete one. An explicit choice is
 * returned without consulting the system locale; only followSystem reads it.
 */
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocalePreference.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

VoiceInterfaceLanguage resolvedLanguage(VoiceInterfaceLocalePreference preference, const SystemLocale& locale) {
    switch (preference) {
    case VoiceInterfaceLocalePreference::simplifiedChinese: return VoiceInterfaceLanguage::simplifiedChinese;
    case VoiceInterfaceLocalePreference::english: return VoiceInterfaceLanguage::english;
    case VoiceInterfaceLocalePreference::followSystem: break;
    }
    const auto languages = locale.preferredLanguages();
    // Only the first preferred language counts: "fr" followed by "zh-Hans" gives English.
    const std::string identifier = languages.empty() ? locale.currentLocaleIdentifier() : languages.front();
    // Lower-casing makes the prefix test ignore case. An empty identifier ends up as English.
    return text::startsWith(text::lowercased(identifier), "zh") ? VoiceInterfaceLanguage::simplifiedChinese
                                                               : VoiceInterfaceLanguage::english;
}

VoiceOutputLanguage defaultOutputLanguage(VoiceInterfaceLocalePreference preference, const SystemLocale& locale) {
    return defaultOutputLanguage(resolvedLanguage(preference, locale));
}

} // namespace kestrova
