/*
 * Looks up a text by key and language and fills in its arguments. A call without a language goes
 * to the overload taking defaults and a locale, which resolves one and calls back with it set, so
 * the detour happens once at most.
 */
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

#include "KestrovaCore/Shared/Interface/Internal/VoiceInterfaceStringTable.h"
#include "KestrovaCore/Shared/Interface/Internal/VoiceInterfaceTemplateFormatter.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova {

std::string VoiceInterfaceStrings::text(VoiceInterfaceStringKey key, std::optional<VoiceInterfaceLanguage> language,
                                        const std::vector<Argument>& arguments) {
    if (!language) return text(key, *standardUserDefaults(), *systemLocale(), arguments);
    const auto templateString = templateText(key, *language);
    // The formatter is skipped here, so a "%%" in the template also stays as two characters.
    if (arguments.empty()) return std::string(templateString);
    return interface_internal::formatInterfaceTemplate(templateString, *language, arguments);
}

std::string VoiceInterfaceStrings::text(VoiceInterfaceStringKey key, const UserDefaults& defaults,
                                        const SystemLocale& locale, const std::vector<Argument>& arguments) {
    return text(key, VoiceInterfaceLocaleStore::load(defaults, locale), arguments);
}

// The view refers to the table row's text and is not a copy of its own.
std::string_view VoiceInterfaceStrings::templateText(VoiceInterfaceStringKey key, VoiceInterfaceLanguage language) {
    const auto& row = interface_internal::voiceInterfaceStringRow(key);
    return language == VoiceInterfaceLanguage::english ? row.english : row.simplifiedChinese;
}

} // namespace kestrova
