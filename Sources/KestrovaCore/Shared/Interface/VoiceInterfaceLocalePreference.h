// The user's choice of interface language. followSystem is stored as "system", not as its case name.
#pragma once

#include <array>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/SystemLocale.h"

namespace kestrova {

enum class VoiceInterfaceLocalePreference {
    followSystem,
    simplifiedChinese,
    english,
};

template <>
struct RawValues<VoiceInterfaceLocalePreference> {
    using P = VoiceInterfaceLocalePreference;
    static constexpr std::array<RawValueCase<P>, 3> cases{{
        {P::followSystem, "system"},
        {P::simplifiedChinese, "simplifiedChinese"},
        {P::english, "english"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceInterfaceLocalePreference>());

// followSystem: the first preferred system language (the current locale identifier when there is none);
// anything beginning with "zh", Traditional Chinese included, shows Simplified Chinese, everything else English.
VoiceInterfaceLanguage resolvedLanguage(VoiceInterfaceLocalePreference preference,
                                        const SystemLocale& locale = *systemLocale());

VoiceOutputLanguage defaultOutputLanguage(VoiceInterfaceLocalePreference preference,
                                          const SystemLocale& locale = *systemLocale());

} // namespace kestrova
