// Reads the quality feature switches at the moment a feature is about to act (nothing is cached): the environment
// variable when it holds an on/off word, else the stored value read as a Bool, else the built-in default.
// Stateless; safe from any thread.
#pragma once

#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct VoiceQualityFeatureFlags {
    // Marker of the one-time launch clean-up.
    static constexpr const char* productionLearningRolloutKey = "Kestrova.QualityFeature.ProductionLearningRolloutV1";

    static bool isEnabled(VoiceQualityFeature feature, const UserDefaults& userDefaults = *standardUserDefaults(),
                          const Environment& environment = processEnvironment());

    // Once per defaults domain: drops stored values of remoteLearningJudgeV2 and learningAutoActivationV2 so both
    // fall back to their default, then stores the marker. Later stored values are left alone.
    static void applyProductionLearningDefaultsIfNeeded(UserDefaults& userDefaults = *standardUserDefaults());
};

} // namespace kestrova
