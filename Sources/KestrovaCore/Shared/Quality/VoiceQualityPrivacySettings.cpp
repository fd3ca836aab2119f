/*
 * Reads a privacy consent through the shared resolver and writes it to user defaults under the key
 * the resolver looks up.
 */
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"

#include "KestrovaCore/Shared/Quality/Internal/QualitySettingResolution.h"

namespace kestrova {

bool VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting setting, const UserDefaults& userDefaults,
                                            const Environment& environment) {
    // The fixed false makes consent opt-in: with no recognised environment word and nothing
    // stored, the answer is off.
    return quality_internal::resolveSetting(environment, environmentKey(setting), userDefaults,
                                            userDefaultsKey(setting), false);
}

void VoiceQualityPrivacySettings::setEnabled(bool enabled, VoiceQualityPrivacySetting setting,
                                             UserDefaults& userDefaults) {
    userDefaults.setBool(userDefaultsKey(setting), enabled);
}

} // namespace kestrova
