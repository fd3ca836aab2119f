/*
 * Checks that the accessibility notice is put together from texts in the current interface
 * language, and that two notices compare by content. The expected notices are spelled out in full
 * and compared as whole values.
 */
#include "KestrovaCore/Shared/Interface/VoicePermissionGuidance.h"

#include <gtest/gtest.h>

#include "InterfaceTestSupport.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova {
namespace {

class VoicePermissionGuidanceTest : public testing::StandardInterfaceLanguageTest {};

TEST_F(VoicePermissionGuidanceTest, AccessibilityNoticeIsBuiltInTheStoredLanguageAtEveryCall) {
    const VoicePermissionGuidance english{
        "Grant Accessibility", "Accessibility required",
        "Kestrova needs Accessibility to handle voice shortcuts and insert text."};
    const VoicePermissionGuidance chinese{
        "申请辅助功能权限", "需要辅助功能权限",
        "Kestrova 需要辅助功能权限，才能响应语音快捷键，并把识别结果输入到当前输入框。"};

    // Both languages are saved within one test, so a notice kept from the first call would fail
    // the second comparison.
    VoiceInterfaceLocaleStore::save(VoiceInterfaceLanguage::english, *defaults);
    EXPECT_EQ(VoicePermissionGuidance::accessibility(), english);
    VoiceInterfaceLocaleStore::save(VoiceInterfaceLanguage::simplifiedChinese, *defaults);
    EXPECT_EQ(VoicePermissionGuidance::accessibility(), chinese);

    // Replaces the stored Chinese choice. The English locale passed below can then decide, which
    // it could not do while an explicit language was stored.
    VoiceInterfaceLocaleStore::save(VoiceInterfaceLocalePreference::followSystem, *defaults);
    const FixedSystemLocale englishSystem({"en-US"}, "en_US");
    EXPECT_EQ(VoicePermissionGuidance::accessibility(*defaults, englishSystem), english);
}

TEST(VoicePermissionGuidance, EqualOnlyWhenAllThreeTextsAreEqual) {
    const VoicePermissionGuidance base{"a", "b", "c"};
    // The extra parentheses are needed because the macro would otherwise split the braced list at
    // its commas. Below, one text changes at a time, so leaving any of them out of the comparison
    // is caught.
    EXPECT_EQ(base, (VoicePermissionGuidance{"a", "b", "c"}));
    EXPECT_NE(base, (VoicePermissionGuidance{"x", "b", "c"}));
    EXPECT_NE(base, (VoicePermissionGuidance{"a", "x", "c"}));
    EXPECT_NE(base, (VoicePermissionGuidance{"a", "b", "x"}));
}

} // namespace
} // namespace kestrova
