/*
 * Maps an interface language to its output language; any value other than English gives Simplified
 * Chinese.
 */
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"

namespace kestrova {

VoiceOutputLanguage defaultOutputLanguage(VoiceInterfaceLanguage language) {
    return language == VoiceInterfaceLanguage::english ? VoiceOutputLanguage::english
                                                       : VoiceOutputLanguage::simplifiedChinese;
}

} // namespace kestrova
