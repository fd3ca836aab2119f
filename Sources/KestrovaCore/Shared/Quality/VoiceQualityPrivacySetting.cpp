/*
 * Builds the stored-value key and environment-variable name of a privacy consent from its raw
 * value: remoteLearningJudge gives KESTROVA_QUALITY_PRIVACY_REMOTE_LEARNING_JUDGE.
 */
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySetting.h"

#include "KestrovaCore/Shared/Quality/Internal/QualitySettingResolution.h"

namespace kestrova {

std::string userDefaultsKey(VoiceQualityPrivacySetting setting) {
    return "Kestrova.QualityPrivacy." + std::string(rawValue(setting));
}

std::string environmentKey(VoiceQualityPrivacySetting setting) {
    return "KESTROVA_QUALITY_PRIVACY_" + quality_internal::screamingSnakeCase(rawValue(setting));
}

} // namespace kestrova
