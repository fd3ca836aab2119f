/*
 * Covers switching between the two output languages and the menu titles that name them. A title is
 * written in the interface language, which is looked up again at each call from the stored
 * preference and then the system.
 */
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

#include <gtest/gtest.h>

#include "InterfaceTestSupport.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova {
namespace {

using O = VoiceOutputLanguage;

TEST(VoiceOutputLanguage, ToggledSwapsTheTwoLanguages) {
    EXPECT_EQ(toggled(O::english), O::simplifiedChinese);
    EXPECT_EQ(toggled(O::simplifiedChinese), O::english);
    // Toggling twice must lead back to the start, so a menu switch can't get stuck.
    EXPECT_EQ(toggled(toggled(O::english)), O::english);
}

class VoiceOutputLanguageMenuTitle : public testing::StandardInterfaceLanguageTest {};

TEST_F(VoiceOutputLanguageMenuTitle, FollowsTheStoredInterfaceLanguageAtEveryCall) {
    struct Case {
        const char* name;
        std::optional<VoiceInterfaceLocalePreference> stored;
        std::vector<std::string> systemLanguages;
        const char* chineseTitle;
        const char* englishTitle;
    };
    // The first two cases pair a stored preference with the opposite system language, so a lookup
    // that ignored the store would fail. The title for English reads the same in both interfaces.
    const Case cases[] = {
        {"Chinese interface", VoiceInterfaceLocalePreference::simplifiedChinese, {"en-US"}, "中文", "English"},
        {"English interface", VoiceInterfaceLocalePreference::english, {"zh-Hans-CN"}, "Chinese", "English"},
        {"nothing stored, Chinese system", std::nullopt, {"zh-Hant-HK"}, "中文", "English"},
        {"nothing stored, English system", std::nullopt, {"en-AU"}, "Chinese", "English"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's choice, which would otherwise override the system language in
        // the cases that store nothing.
        defaults->remove(VoiceInterfaceLocaleStore::selectedInterfaceLanguageKey);
        if (c.stored) VoiceInterfaceLocaleStore::save(*c.stored, *defaults);
        useSystemLanguages(c.systemLanguages, "en_US");
        EXPECT_EQ(menuTitle(O::simplifiedChinese), c.chineseTitle);
        EXPECT_EQ(menuTitle(O::english), c.englishTitle);
        const FixedSystemLocale locale(c.systemLanguages, "en_US");
        EXPECT_EQ(menuTitle(O::simplifiedChinese, *defaults, locale), c.chineseTitle);
    }
}

} // namespace
} // namespace kestrova
