/*
 * Reads and writes the interface-language preference as a raw string in user defaults. Loading a
 * language first loads the preference and then resolves it against the system locale, while both
 * save forms end in the same write.
 */
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova {

VoiceInterfaceLanguage VoiceInterfaceLocaleStore::load(const UserDefaults& defaults, const SystemLocale& locale) {
    return resolvedLanguage(loadPreference(defaults), locale);
}

VoiceInterfaceLocalePreference VoiceInterfaceLocaleStore::loadPreference(const UserDefaults& defaults) {
    const auto stored = defaults.stringForKey(selectedInterfaceLanguageKey);
    if (!stored) return VoiceInterfaceLocalePreference::followSystem;
    return fromRawValue<VoiceInterfaceLocalePreference>(*stored).value_or(VoiceInterfaceLocalePreference::followSystem);
}

void VoiceInterfaceLocaleStore::save(VoiceInterfaceLocalePreference preference, UserDefaults& defaults) {
    defaults.setString(selectedInterfaceLanguageKey, std::string(rawValue(preference)));
}

// Stores an explicit choice, so a previous followSystem is replaced and later changes of the
// system language no longer have an effect.
void VoiceInterfaceLocaleStore::save(VoiceInterfaceLanguage language, UserDefaults& defaults) {
    save(language == VoiceInterfaceLanguage::english ? VoiceInterfaceLocalePreference::english
                                                     : VoiceInterfaceLocalePreference::simplifiedChinese,
         defaults);
}

} // namespace kestrova
