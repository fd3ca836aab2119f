/*
 * Derives the stored-value key, the environment-variable name and the built-in default of a
 * quality feature from its enum case.
 */
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"

#include "KestrovaCore/Shared/Quality/Internal/QualitySettingResolution.h"

namespace kestrova {

std::string userDefaultsKey(VoiceQualityFeature feature) {
    return "Kestrova.QualityFeature." + std::string(rawValue(feature));
}

std::string environmentKey(VoiceQualityFeature feature) {
    // Spelled out because the general rule splits the acronym letter by letter and would give
    // KESTROVA_RISK_SECOND_PASS_A_S_R_V2.
    if (feature == VoiceQualityFeature::riskSecondPassASRV2) return "KESTROVA_RISK_SECOND_PASS_ASR_V2";
    return "KESTROVA_" + quality_internal::screamingSnakeCase(rawValue(feature));
}

bool defaultEnabled(VoiceQualityFeature feature) {
    switch (feature) {
    case VoiceQualityFeature::qualitySessionV2:
    case VoiceQualityFeature::knowledgeStoreV2:
    case VoiceQualityFeature::rewriteQualityGateV2:
    case VoiceQualityFeature::learningCaptureV2:
    case VoiceQualityFeature::remoteLearningJudgeV2:
    case VoiceQualityFeature::learningAutoActivationV2:
        return true;
    case VoiceQualityFeature::audioPipelineV2:
    case VoiceQualityFeature::contextualTerminologyV2:
    case VoiceQualityFeature::riskSecondPassASRV2:
    case VoiceQualityFeature::legacyDictionaryAutoActivation:
        return false;
    }
    // Reached only by a value outside the enumeration, such as a cast integer. The switch has no
    // default label, so compilers can warn about a case left out.
    return false;
}

} // namespace kestrova
