// The user's privacy consents for the quality and learning features; all off until the user turns them on.
// Read and write them through VoiceQualityPrivacySettings.
#pragma once

#include <array>
#include <string>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class VoiceQualityPrivacySetting {
    localLearningObservation,
    remoteLearningJudge,
    plaintextDiagnostics,
    localQualitySampling,
};

template <>
struct RawValues<VoiceQualityPrivacySetting> {
    using S = VoiceQualityPrivacySetting;
    static constexpr std::array<RawValueCase<S>, 4> cases{{
        {S::localLearningObservation, "localLearningObservation"},
        {S::remoteLearningJudge, "remoteLearningJudge"},
        {S::plaintextDiagnostics, "plaintextDiagnostics"},
        {S::localQualitySampling, "localQualitySampling"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceQualityPrivacySetting>());

// "Kestrova.QualityPrivacy." followed by the raw value.
std::string userDefaultsKey(VoiceQualityPrivacySetting setting);
// "KESTROVA_QUALITY_PRIVACY_" followed by the raw value in upper snake case.
std::string environmentKey(VoiceQualityPrivacySetting setting);

} // namespace kestrova
