// Reads and writes the privacy consents. A consent is on when the environment variable holds an on word, else when
// the stored value reads as true; otherwise off. Stateless; safe from any thread.
#pragma once

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySetting.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct VoiceQualityPrivacySettings {
    static bool isEnabled(VoiceQualityPrivacySetting setting,
                          const UserDefaults& userDefaults = *standardUserDefaults(),
                          const Environment& environment = processEnvironment());

    // Stores the consent as a Bool; an environment override still wins when reading.
    static void setEnabled(bool enabled, VoiceQualityPrivacySetting setting,
                           UserDefaults& userDefaults = *standardUserDefaults());
};

} // namespace kestrova
