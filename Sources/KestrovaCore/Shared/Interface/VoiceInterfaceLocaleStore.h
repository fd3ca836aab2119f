// Where the interface-language preference is stored: the string "selectedInterfaceLanguage" in user defaults,
// holding a raw value of VoiceInterfaceLocalePreference. Read and written directly on every call, never cached.
#pragma once

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocalePreference.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct VoiceInterfaceLocaleStore {
    static constexpr const char* selectedInterfaceLanguageKey = "selectedInterfaceLanguage";

    // The stored preference, resolved against the system languages.
    static VoiceInterfaceLanguage load(const UserDefaults& defaults = *standardUserDefaults(),
                                       const SystemLocale& locale = *systemLocale());
    // Absent, not a string, or not exactly one of the three raw values: followSystem.
    static VoiceInterfaceLocalePreference loadPreference(const UserDefaults& defaults = *standardUserDefaults());

    static void save(VoiceInterfaceLocalePreference preference, UserDefaults& defaults = *standardUserDefaults());
    static void save(VoiceInterfaceLanguage language, UserDefaults& defaults = *standardUserDefaults());
};

} // namespace kestrova
