// The quality feature switches: each chooses between older and newer behaviour, has a built-in default, an
// environment variable that overrides it and a user-defaults key. Read them through VoiceQualityFeatureFlags.
#pragma once

#include <array>
#include <string>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class VoiceQualityFeature {
    qualitySessionV2,
    knowledgeStoreV2,
    audioPipelineV2,
    contextualTerminologyV2,
    rewriteQualityGateV2,
    learningCaptureV2,
    remoteLearningJudgeV2,
    learningAutoActivationV2,
    riskSecondPassASRV2,
    legacyDictionaryAutoActivation,
};

template <>
struct RawValues<VoiceQualityFeature> {
    using F = VoiceQualityFeature;
    static constexpr std::array<RawValueCase<F>, 10> cases{{
        {F::qualitySessionV2, "qualitySessionV2"},
        {F::knowledgeStoreV2, "knowledgeStoreV2"},
        {F::audioPipelineV2, "audioPipelineV2"},
        {F::contextualTerminologyV2, "contextualTerminologyV2"},
        {F::rewriteQualityGateV2, "rewriteQualityGateV2"},
        {F::learningCaptureV2, "learningCaptureV2"},
        {F::remoteLearningJudgeV2, "remoteLearningJudgeV2"},
        {F::learningAutoActivationV2, "learningAutoActivationV2"},
        {F::riskSecondPassASRV2, "riskSecondPassASRV2"},
        {F::legacyDictionaryAutoActivation, "legacyDictionaryAutoActivation"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceQualityFeature>());

// "Kestrova.QualityFeature." followed by the raw value.
std::string userDefaultsKey(VoiceQualityFeature feature);
// "KESTROVA_" followed by the raw value in upper snake case; riskSecondPassASRV2 keeps its historical name
// KESTROVA_RISK_SECOND_PASS_ASR_V2.
std::string environmentKey(VoiceQualityFeature feature);
bool defaultEnabled(VoiceQualityFeature feature);

} // namespace kestrova
