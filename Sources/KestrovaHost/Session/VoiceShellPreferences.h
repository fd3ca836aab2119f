// The output-language and rewrite-style preferences as user defaults store them. Touch only user defaults.
#pragma once

#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct VoiceShellPreferences {
    static constexpr const char* selectedOutputLanguageKey = "selectedOutputLanguage";
    static constexpr const char* selectedRewriteStyleKey = "selectedRewriteStyle";

    // Exactly "english" is English; anything else, or nothing, Simplified Chinese.
    static VoiceOutputLanguage loadOutputLanguage(const UserDefaults& defaults);
    static void saveOutputLanguage(VoiceOutputLanguage language, UserDefaults& defaults);
    // A raw value of the style; anything else, or nothing, the standard style.
    static VoiceRewriteStyle loadRewriteStyle(const UserDefaults& defaults);
    static void saveRewriteStyle(VoiceRewriteStyle style, UserDefaults& defaults);
};

} // namespace kestrova
