/*
 * Builds the Accessibility permission notice from three interface texts, all looked up in one
 * language resolved at the start.
 */
#include "KestrovaCore/Shared/Interface/VoicePermissionGuidance.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {

VoicePermissionGuidance VoicePermissionGuidance::accessibility(const UserDefaults& defaults,
                                                               const SystemLocale& locale) {
    // One read of the preference, so the three texts never mix languages.
    const auto language = VoiceInterfaceLocaleStore::load(defaults, locale);
    // The values are matched to the fields by position: action title, notice title, explanation.
    // All three are strings, so a changed order would still compile and put texts in the wrong
    // places.
    return {
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::permissionAccessibilityAction, language),
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::permissionAccessibilityNoticeTitle, language),
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::permissionAccessibilityNoticeBody, language),
    };
}

} // namespace kestrova
