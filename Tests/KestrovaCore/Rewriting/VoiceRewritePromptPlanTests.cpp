/*
 * Checks that the prompt mode and tier enums keep a fixed mapping to strings, through raw-value
 * lookup and through JSON, and that plans compare by value. Each test builds its own values, so
 * they share no state and can run in any order.
 */
#include "KestrovaCore/Rewriting/VoiceRewritePromptPlan.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(VoiceRewritePromptMode, RawValuesAreExactAndCaseSensitive) {
    static_assert(rawValuesFollowDeclarationOrder<VoiceRewritePromptMode>());
    EXPECT_EQ(fromRawValue<VoiceRewritePromptMode>("fast"), VoiceRewritePromptMode::fast);
    EXPECT_EQ(fromRawValue<VoiceRewritePromptMode>("full"), VoiceRewritePromptMode::full);
    // Lookup neither folds case nor trims: a wrong capital, an empty string and a leading space
    // must each give an empty optional, not a near match.
    for (const char* other : {"Full", "FAST", "", " full"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(fromRawValue<VoiceRewritePromptMode>(other).has_value());
    }
    EXPECT_EQ(nlohmann::json(VoiceRewritePromptMode::fast).dump(), "\"fast\"");
    EXPECT_EQ(nlohmann::json("full").get<VoiceRewritePromptMode>(), VoiceRewritePromptMode::full);
}

TEST(VoiceRewritePromptTier, RawValuesTagsAndDecoding) {
    static_assert(rawValuesFollowDeclarationOrder<VoiceRewritePromptTier>());
    EXPECT_EQ(defaultVoiceRewritePromptTier, VoiceRewritePromptTier::clean);
    for (auto tier : allCases<VoiceRewritePromptTier>()) {
        SCOPED_TRACE(std::string(rawValue(tier)));
        EXPECT_EQ(diagnosticsTag(tier), rawValue(tier));
        EXPECT_EQ(nlohmann::json(tier).get<VoiceRewritePromptTier>(), tier);
    }
    // Decoding an unknown string has to throw, so bad JSON cannot quietly become the default tier.
    EXPECT_THROW((void)nlohmann::json("Clean").get<VoiceRewritePromptTier>(), nlohmann::json::exception);
}

TEST(VoiceRewritePromptPlan, EqualOnlyWhenAllFourFieldsAre) {
    const VoiceRewritePromptPlan plan{VoiceRewritePromptMode::full, "system", "user", VoiceRewritePromptTier::exact};
    // The extra parentheses keep the commas of the braced list inside one macro argument.
    EXPECT_EQ(plan, (VoiceRewritePromptPlan{VoiceRewritePromptMode::full, "system", "user",
                                            VoiceRewritePromptTier::exact}));
    // From here each comparison changes one field, so a failure points at the field that equality
    // ignores.
    EXPECT_NE(plan, (VoiceRewritePromptPlan{VoiceRewritePromptMode::fast, "system", "user",
                                            VoiceRewritePromptTier::exact}));
    EXPECT_NE(plan, (VoiceRewritePromptPlan{VoiceRewritePromptMode::full, "system", "user",
                                            VoiceRewritePromptTier::polish}));
    EXPECT_NE(plan, (VoiceRewritePromptPlan{VoiceRewritePromptMode::full, "system", "other",
                                            VoiceRewritePromptTier::exact}));
}

} // namespace
} // namespace kestrova
