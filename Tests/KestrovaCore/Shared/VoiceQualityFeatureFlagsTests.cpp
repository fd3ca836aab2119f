/*
 * Checks the switches that turn quality features on or off. A switch is resolved from an
 * environment variable first, then a stored value, then a built-in default. A one-time clean-up
 * removes two stored learning switches so that their defaults apply, and records in the same store
 * that it has run. Environments are passed in as maps and defaults are held in memory, so neither
 * the process environment nor real settings are involved.
 */
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"

#include <gtest/gtest.h>

#include "QualitySettingCases.h"

namespace kestrova {
namespace {

TEST(VoiceQualityFeature, NamesKeysAndDefaultsOfEveryFeature) {
    struct Case {
        VoiceQualityFeature feature;
        const char* rawValue;
        const char* environmentKey;
        bool defaultEnabled;
    };
    using F = VoiceQualityFeature;
    // Rows must stand in the order of the enumeration, because the loop pairs them with the full
    // list by index. A new feature needs a row at the matching place.
    const Case cases[] = {
        {F::qualitySessionV2, "qualitySessionV2", "KESTROVA_QUALITY_SESSION_V2", true},
        {F::knowledgeStoreV2, "knowledgeStoreV2", "KESTROVA_KNOWLEDGE_STORE_V2", true},
        {F::audioPipelineV2, "audioPipelineV2", "KESTROVA_AUDIO_PIPELINE_V2", false},
        {F::contextualTerminologyV2, "contextualTerminologyV2", "KESTROVA_CONTEXTUAL_TERMINOLOGY_V2", false},
        {F::rewriteQualityGateV2, "rewriteQualityGateV2", "KESTROVA_REWRITE_QUALITY_GATE_V2", true},
        {F::learningCaptureV2, "learningCaptureV2", "KESTROVA_LEARNING_CAPTURE_V2", true},
        {F::remoteLearningJudgeV2, "remoteLearningJudgeV2", "KESTROVA_REMOTE_LEARNING_JUDGE_V2", true},
        {F::learningAutoActivationV2, "learningAutoActivationV2", "KESTROVA_LEARNING_AUTO_ACTIVATION_V2", true},
        {F::riskSecondPassASRV2, "riskSecondPassASRV2", "KESTROVA_RISK_SECOND_PASS_ASR_V2", false},
        {F::legacyDictionaryAutoActivation, "legacyDictionaryAutoActivation",
         "KESTROVA_LEGACY_DICTIONARY_AUTO_ACTIVATION", false},
    };
    const auto all = allCases<VoiceQualityFeature>();
    // Stops the test on a size mismatch, since the loop would otherwise index past the end of the
    // table.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t index = 0; index < all.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(all[index], c.feature) << "order of all cases";
        EXPECT_EQ(rawValue(c.feature), c.rawValue);
        EXPECT_EQ(fromRawValue<VoiceQualityFeature>(c.rawValue), c.feature);
        // The storage key is built from the raw value, so renaming a raw value would cut off
        // settings that users have already stored. The environment names are compared with
        // literals of their own.
        EXPECT_EQ(userDefaultsKey(c.feature), std::string("Kestrova.QualityFeature.") + c.rawValue);
        EXPECT_EQ(environmentKey(c.feature), c.environmentKey);
        EXPECT_EQ(defaultEnabled(c.feature), c.defaultEnabled);
    }
}

TEST(VoiceQualityFeature, ParsingRejectsOtherTexts) {
    // Matching is exact: a different letter case, a trailing space and a shortened name all fail.
    for (const char* text : {"", "QualitySessionV2", "qualitysessionv2", "qualitySessionV2 ", "audioPipeline"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(fromRawValue<VoiceQualityFeature>(text).has_value());
    }
}

TEST(VoiceQualityFeatureFlags, ResolvesEnvironmentThenStoredValueThenDefaultForEveryFeature) {
    for (const VoiceQualityFeature feature : allCases<VoiceQualityFeature>()) {
        // The resolver is passed as a pointer and the default as an argument, so the shared cases
        // can run against features that default to on as well as off.
        testing::expectEveryCaseResolves(feature, defaultEnabled(feature), &VoiceQualityFeatureFlags::isEnabled);
    }
}

TEST(VoiceQualityFeatureFlags, SettingsOfOtherFeaturesDoNotLeakIn) {
    InMemoryUserDefaults defaults;
    Environment environment;
    for (const VoiceQualityFeature other : allCases<VoiceQualityFeature>()) {
        // The feature under test is off by default and gets no setting, while the others are on in
        // both sources. Reading a wrong key or variable would therefore turn it on.
        if (other == VoiceQualityFeature::audioPipelineV2) continue;
        defaults.setBool(userDefaultsKey(other), true);
        environment[environmentKey(other)] = "on";
    }
    EXPECT_FALSE(VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::audioPipelineV2, defaults, environment));
}

TEST(VoiceQualityFeatureFlags, RiskSecondPassReadsOnlyItsFixedVariableName) {
    const auto feature = VoiceQualityFeature::riskSecondPassASRV2;
    InMemoryUserDefaults defaults;
    EXPECT_TRUE(VoiceQualityFeatureFlags::isEnabled(feature, defaults, {{"KESTROVA_RISK_SECOND_PASS_ASR_V2", "1"}}));
    // The second spelling separates the letters of ASR, as a mechanical conversion from camel case
    // might. It must be ignored, which leaves the default of off.
    EXPECT_FALSE(
        VoiceQualityFeatureFlags::isEnabled(feature, defaults, {{"KESTROVA_RISK_SECOND_PASS_A_S_R_V2", "1"}}));
}

TEST(VoiceQualityFeatureFlags, RolloutCleanUpRunsOnceAndOnlyTouchesTheTwoLearningSwitches) {
    using F = VoiceQualityFeature;
    InMemoryUserDefaults defaults;
    // Three learning switches are stored as off, but the clean-up may clear only the first two.
    // The third shows that it doesn't wipe every learning setting.
    defaults.setBool(userDefaultsKey(F::learningAutoActivationV2), false);
    defaults.setBool(userDefaultsKey(F::remoteLearningJudgeV2), false);
    defaults.setBool(userDefaultsKey(F::learningCaptureV2), false);

    VoiceQualityFeatureFlags::applyProductionLearningDefaultsIfNeeded(defaults);

    // The values are removed, not overwritten with true. The switches then follow their defaults,
    // which are on, and would also follow a later change of default.
    EXPECT_FALSE(defaults.hasObject(userDefaultsKey(F::learningAutoActivationV2)));
    EXPECT_FALSE(defaults.hasObject(userDefaultsKey(F::remoteLearningJudgeV2)));
    EXPECT_TRUE(VoiceQualityFeatureFlags::isEnabled(F::learningAutoActivationV2, defaults, {}));
    EXPECT_TRUE(VoiceQualityFeatureFlags::isEnabled(F::remoteLearningJudgeV2, defaults, {}));
    EXPECT_FALSE(VoiceQualityFeatureFlags::isEnabled(F::learningCaptureV2, defaults, {}));
    // This marker is what makes the clean-up run once. It sits in the same store as the switches,
    // so clearing that store also allows another run.
    EXPECT_EQ(defaults.object("Kestrova.QualityFeature.ProductionLearningRolloutV1"), nlohmann::json(true));

    // A value stored after the first launch stays.
    defaults.setBool(userDefaultsKey(F::learningAutoActivationV2), false);
    // With the marker set, the second call must leave the new value alone, or a user could never
    // keep the feature off.
    VoiceQualityFeatureFlags::applyProductionLearningDefaultsIfNeeded(defaults);
    EXPECT_FALSE(VoiceQualityFeatureFlags::isEnabled(F::learningAutoActivationV2, defaults, {}));
}

TEST(VoiceQualityFeatureFlags, RolloutCleanUpRunsWhileTheMarkerIsNotTrue) {
    using F = VoiceQualityFeature;
    InMemoryUserDefaults defaults;
    // The marker's value is tested, not its presence: a stored false still lets the clean-up run,
    // which then sets it to true.
    defaults.setBool("Kestrova.QualityFeature.ProductionLearningRolloutV1", false);
    defaults.setBool(userDefaultsKey(F::remoteLearningJudgeV2), false);
    VoiceQualityFeatureFlags::applyProductionLearningDefaultsIfNeeded(defaults);
    EXPECT_FALSE(defaults.hasObject(userDefaultsKey(F::remoteLearningJudgeV2)));
    EXPECT_TRUE(defaults.boolForKey("Kestrova.QualityFeature.ProductionLearningRolloutV1"));
}

TEST(VoiceQualityFeatureFlags, EnvironmentStillOverridesAfterTheCleanUp) {
    InMemoryUserDefaults defaults;
    VoiceQualityFeatureFlags::applyProductionLearningDefaultsIfNeeded(defaults);
    // After the clean-up the default is on and nothing is stored for this feature, so a result of
    // off can only come from the variable.
    EXPECT_FALSE(VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::remoteLearningJudgeV2, defaults,
                                                     {{"KESTROVA_REMOTE_LEARNING_JUDGE_V2", "off"}}));
}

} // namespace
} // namespace kestrova
