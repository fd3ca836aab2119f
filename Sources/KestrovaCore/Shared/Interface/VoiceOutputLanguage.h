// The language of the finished text of a dictation, chosen independently of the interface language.
#pragma once

#include <array>
#include <string>

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

enum class VoiceOutputLanguage {
    simplifiedChinese,
    english,
};

template <>
struct RawValues<VoiceOutputLanguage> {
    static constexpr std::array<RawValueCase<VoiceOutputLanguage>, 2> cases{{
        {VoiceOutputLanguage::simplifiedChinese, "simplifiedChinese"},
        {VoiceOutputLanguage::english, "english"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceOutputLanguage>());

// The other of the two languages (the Shift swap after an insertion).
VoiceOutputLanguage toggled(VoiceOutputLanguage language);

// "Chinese"/"中文" or "English", in the interface language stored at the moment of the call.
std::string menuTitle(VoiceOutputLanguage language, const UserDefaults& defaults = *standardUserDefaults(),
                      const SystemLocale& locale = *systemLocale());

} // namespace kestrova
