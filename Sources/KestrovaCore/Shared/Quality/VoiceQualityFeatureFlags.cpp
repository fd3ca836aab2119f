/*
 * Answers whether a feature is on by handing its derived keys and default to the shared resolver,
 * and clears two stored learning choices once, guarded by a marker key.
 */
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"

#include "KestrovaCore/Shared/Quality/Internal/QualitySettingResolution.h"

namespace kestrova {

bool VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature feature, const UserDefaults& userDefaults,
                                         const Environment& environment) {
    return quality_internal::resolveSetting(environment, environmentKey(feature), userDefaults,
                                            userDefaultsKey(feature), defaultEnabled(feature));
}

void VoiceQualityFeatureFlags::applyProductionLearningDefaultsIfNeeded(UserDefaults& userDefaults) {
    if (userDefaults.boolForKey(productionLearningRolloutKey)) return;
    userDefaults.remove(userDefaultsKey(VoiceQualityFeature::remoteLearningJudgeV2));
    userDefaults.remove(userDefaultsKey(VoiceQualityFeature::learningAutoActivationV2));
    // Set after the removals, so a run cut short before this point repeats them on the next call
    // instead of skipping them.
    userDefaults.setBool(productionLearningRolloutKey, true);
}

} // namespace kestrova
