// The language interface text is shown in.
#pragma once

#include <array>

#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class VoiceInterfaceLanguage {
    simplifiedChinese,
    english,
};

template <>
struct RawValues<VoiceInterfaceLanguage> {
    static constexpr std::array<RawValueCase<VoiceInterfaceLanguage>, 2> cases{{
        {VoiceInterfaceLanguage::simplifiedChinese, "simplifiedChinese"},
        {VoiceInterfaceLanguage::english, "english"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceInterfaceLanguage>());

// The output language that matches the interface language.
VoiceOutputLanguage defaultOutputLanguage(VoiceInterfaceLanguage language);

} // namespace kestrova
