// The language the local recogniser is asked to recognise.
#pragma once

#include <array>
#include <string>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class SpeechRecognitionLanguage { simplifiedChinese, englishUS };

template <>
struct RawValues<SpeechRecognitionLanguage> {
    static constexpr std::array<RawValueCase<SpeechRecognitionLanguage>, 2> cases{{
        {SpeechRecognitionLanguage::simplifiedChinese, "simplifiedChinese"},
        {SpeechRecognitionLanguage::englishUS, "englishUS"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<SpeechRecognitionLanguage>());

// "zh_CN", "en_US".
std::string localeIdentifier(SpeechRecognitionLanguage language);
// "中文", "English".
std::string menuTitle(SpeechRecognitionLanguage language);
// "auto" lets the model choose among the languages it knows; "en" pins English.
std::string senseVoiceLanguageCode(SpeechRecognitionLanguage language);

} // namespace kestrova
