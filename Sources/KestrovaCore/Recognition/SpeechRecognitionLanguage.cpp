/*
 * Gives a recognition language its locale, menu title and model code; each function tests only for
 * englishUS, so a newly added language would get the Chinese values and "auto".
 */
#include "KestrovaCore/Recognition/SpeechRecognitionLanguage.h"

namespace kestrova {

std::string localeIdentifier(SpeechRecognitionLanguage language) {
    return language == SpeechRecognitionLanguage::englishUS ? "en_US" : "zh_CN";
}

std::string menuTitle(SpeechRecognitionLanguage language) {
    return language == SpeechRecognitionLanguage::englishUS ? "English" : "中文";
}

std::string senseVoiceLanguageCode(SpeechRecognitionLanguage language) {
    return language == SpeechRecognitionLanguage::englishUS ? "en" : "auto";
}

} // namespace kestrova
