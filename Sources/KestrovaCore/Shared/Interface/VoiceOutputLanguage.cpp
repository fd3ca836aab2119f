/*
 * Switches between the two output languages and names one for a menu. The language argument
 * decides which name is shown, while the defaults and locale decide the language that name is
 * written in, so English can be listed under its Chinese name.
 */
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {

VoiceOutputLanguage toggled(VoiceOutputLanguage language) {
    return language == VoiceOutputLanguage::english ? VoiceOutputLanguage::simplifiedChinese
                                                    : VoiceOutputLanguage::english;
}

std::string menuTitle(VoiceOutputLanguage language, const UserDefaults& defaults, const SystemLocale& locale) {
    const auto key = language == VoiceOutputLanguage::english ? VoiceInterfaceStringKey::languageEnglish
                                                              : VoiceInterfaceStringKey::languageChinese;
    return VoiceInterfaceStrings::text(key, defaults, locale);
}

} // namespace kestrova
