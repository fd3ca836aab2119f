/*
 * Checks the names, stored keys and on/off resolution of the privacy consents. The first test pins
 * each enumerator to its raw value, environment key and defaults key. The others go through the
 * static VoiceQualityPrivacySettings functions, which take the defaults store as an argument, so
 * each test works on its own in-memory store. A call to isEnabled looks at the environment map
 * before the stored value.
 */
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"

#include <gtest/gtest.h>

#include "QualitySettingCases.h"

namespace kestrova {
namespace {

TEST(VoiceQualityPrivacySetting, NamesAndKeysOfEverySetting) {
    struct Case {
        VoiceQualityPrivacySetting setting;
        const char* rawValue;
        const char* environmentKey;
        const char* userDefaultsKey;
    };
    using S = VoiceQualityPrivacySetting;
    const Case cases[] = {
        {S::localLearningObservation, "localLearningObservation",
         "KESTROVA_QUALITY_PRIVACY_LOCAL_LEARNING_OBSERVATION", "Kestrova.QualityPrivacy.localLearningObservation"},
        {S::remoteLearningJudge, "remoteLearningJudge", "KESTROVA_QUALITY_PRIVACY_REMOTE_LEARNING_JUDGE",
         "Kestrova.QualityPrivacy.remoteLearningJudge"},
        {S::plaintextDiagnostics, "plaintextDiagnostics", "KESTROVA_QUALITY_PRIVACY_PLAINTEXT_DIAGNOSTICS",
         "Kestrova.QualityPrivacy.plaintextDiagnostics"},
        {S::localQualitySampling, "localQualitySampling", "KESTROVA_QUALITY_PRIVACY_LOCAL_QUALITY_SAMPLING",
         "Kestrova.QualityPrivacy.localQualitySampling"},
    };
    const auto all = allCases<VoiceQualityPrivacySetting>();
    // Stops the test when an enumerator has no row here, because the loop indexes cases by the
    // size of all and would run past its end.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t index = 0; index < all.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(all[index], c.setting) << "order of all cases";
        EXPECT_EQ(rawValue(c.setting), c.rawValue);
        EXPECT_EQ(fromRawValue<VoiceQualityPrivacySetting>(c.rawValue), c.setting);
        EXPECT_EQ(environmentKey(c.setting), c.environmentKey);
        EXPECT_EQ(userDefaultsKey(c.setting), c.userDefaultsKey);
    }
    // Lookup by raw value is exact: a capital P or an underscore gives no value.
    EXPECT_FALSE(fromRawValue<VoiceQualityPrivacySetting>("PlaintextDiagnostics").has_value());
    EXPECT_FALSE(fromRawValue<VoiceQualityPrivacySetting>("plaintext_diagnostics").has_value());
}

TEST(VoiceQualityPrivacySettings, ResolvesEnvironmentThenStoredValueThenOffForEverySetting) {
    for (const VoiceQualityPrivacySetting setting : allCases<VoiceQualityPrivacySetting>()) {
        // The getter is passed as a member pointer and the settings come from allCases, so a new
        // setting is covered without a change here.
        testing::expectEveryCaseResolves(setting, false, &VoiceQualityPrivacySettings::isEnabled);
    }
}

TEST(VoiceQualityPrivacySettings, SetEnabledStoresABoolThatTheEnvironmentCanStillOverride) {
    const auto setting = VoiceQualityPrivacySetting::plaintextDiagnostics;
    InMemoryUserDefaults defaults;
    VoiceQualityPrivacySettings::setEnabled(true, setting, defaults);
    EXPECT_EQ(defaults.object("Kestrova.QualityPrivacy.plaintextDiagnostics"), nlohmann::json(true));
    EXPECT_TRUE(VoiceQualityPrivacySettings::isEnabled(setting, defaults, {}));
    // The store still holds true here, yet "off" in the environment gives false; the empty map
    // above let the stored value decide.
    EXPECT_FALSE(VoiceQualityPrivacySettings::isEnabled(
        setting, defaults, {{"KESTROVA_QUALITY_PRIVACY_PLAINTEXT_DIAGNOSTICS", "off"}}));
    // Only the one consent changed.
    EXPECT_FALSE(VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::remoteLearningJudge, defaults, {}));

    VoiceQualityPrivacySettings::setEnabled(false, setting, defaults);
    // Switching off stores an explicit false and does not remove the key.
    EXPECT_EQ(defaults.object("Kestrova.QualityPrivacy.plaintextDiagnostics"), nlohmann::json(false));
    EXPECT_FALSE(VoiceQualityPrivacySettings::isEnabled(setting, defaults, {}));
}

} // namespace
} // namespace kestrova
