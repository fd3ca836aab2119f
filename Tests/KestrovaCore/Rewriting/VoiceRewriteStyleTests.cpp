/*
 * Fixes how a rewrite style is stored, decoded, shown in the menu and turned into a temperature
 * and a prompt instruction, and which prompt mode a request gets. Stored names are read in two
 * ways that must not be confused: JSON decoding accepts any string and maps older names, while the
 * raw-value lookup takes exact names only. Menu titles are read through in-memory defaults and a
 * fixed locale, so the settings of the machine running the tests have no influence.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceRewritePromptRoutingPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {
namespace {

// A string never fails to decode: older names map to a current style, and unknown, empty or
// differently cased ones become standard. "Calm" therefore loses the calm style, while "calm"
// keeps it.
TEST(VoiceRewriteStyleTests, DecodingMapsOlderNamesAndRawValuesAreExact) {
    struct Case {
        const char* stored;
        VoiceRewriteStyle decoded;
        bool isRawValue;
    };
    const Case cases[] = {
        {"standard", VoiceRewriteStyle::standard, true},
        {"socialExpert", VoiceRewriteStyle::socialExpert, true},
        {"amplifiedSpokesperson", VoiceRewriteStyle::amplifiedSpokesperson, true},
        {"calm", VoiceRewriteStyle::calm, true},
        {"automatic", VoiceRewriteStyle::standard, false},
        {"general", VoiceRewriteStyle::standard, false},
        {"faithful", VoiceRewriteStyle::standard, false},
        {"clear", VoiceRewriteStyle::standard, false},
        {"professional", VoiceRewriteStyle::standard, false},
        {"casualFun", VoiceRewriteStyle::socialExpert, false},
        {"natural", VoiceRewriteStyle::socialExpert, false},
        {"expressive", VoiceRewriteStyle::amplifiedSpokesperson, false},
        {"creativeWild", VoiceRewriteStyle::amplifiedSpokesperson, false},
        {"Calm", VoiceRewriteStyle::standard, false},
        {"", VoiceRewriteStyle::standard, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(json::JSON(c.stored).get<VoiceRewriteStyle>(), c.decoded);
        EXPECT_EQ(fromRawValue<VoiceRewriteStyle>(c.stored).has_value(), c.isRawValue);
    }
    // The fallback is for strings only; a number throws instead of becoming standard.
    EXPECT_THROW(json::JSON(3).get<VoiceRewriteStyle>(), nlohmann::json::exception);
}

TEST(VoiceRewriteStyleTests, EncodesTheRawValueAndRoundTrips) {
    // Looping over all cases catches a style that encodes but is not known to the decoder: it
    // would come back as standard and fail the round trip.
    for (auto style : allCases<VoiceRewriteStyle>()) {
        const json::JSON encoded = style;
        EXPECT_EQ(encoded, json::JSON(std::string(rawValue(style))));
        EXPECT_EQ(encoded.get<VoiceRewriteStyle>(), style);
    }
    EXPECT_EQ(json::compact(json::JSON(VoiceRewriteStyle::amplifiedSpokesperson)), "\"amplifiedSpokesperson\"");
}

TEST(VoiceRewriteStyleTests, TemperaturesAndInstructions) {
    EXPECT_DOUBLE_EQ(rewriteTemperature(VoiceRewriteStyle::standard), 0.1);
    EXPECT_DOUBLE_EQ(rewriteTemperature(VoiceRewriteStyle::socialExpert), 0.35);
    EXPECT_DOUBLE_EQ(rewriteTemperature(VoiceRewriteStyle::amplifiedSpokesperson), 0.95);
    EXPECT_DOUBLE_EQ(rewriteTemperature(VoiceRewriteStyle::calm), 0.15);
    // Needs one entry per style, in the order allCases gives them, because the index below walks
    // both together.
    const char* prefixes[] = {"标准模式：默认。", "社交达人：", "强化嘴替：", "冷静模式："};
    std::size_t index = 0;
    for (auto style : allCases<VoiceRewriteStyle>()) {
        const auto instruction = promptInstruction(style);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(instruction.rfind(prefixes[index++], 0), 0u) << instruction;
        // An instruction has to stay on one line.
        EXPECT_EQ(instruction.find('\n'), std::string_view::npos);
    }
    EXPECT_EQ(defaultVoiceRewriteStyle, VoiceRewriteStyle::standard);
}

// An explicit choice beats the system. A missing value, "system" and unknown text all follow the
// first system language, so {"en-GB", "zh-CN"} gives English. Traditional Chinese gets the same
// title as Simplified.
TEST(VoiceRewriteStyleTests, MenuTitleFollowsTheStoredInterfaceLanguage) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::vector<std::string> systemLanguages;
        std::string expected;
    };
    const Case cases[] = {
        {"english stored, chinese system", "english", {"zh-Hans-CN"}, "Calm Mode"},
        {"chinese stored, english system", "simplifiedChinese", {"en-US"}, "冷静模式"},
        {"absent follows chinese system", std::nullopt, {"zh-Hant-TW"}, "冷静模式"},
        {"system follows english system", "system", {"en-GB", "zh-CN"}, "Calm Mode"},
        {"unknown text follows system", "klingon", {"zh-CN"}, "冷静模式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        // The key stays unset for a row without a stored value, so that row tests a missing key
        // and not an empty one.
        if (c.stored) defaults.setString("selectedInterfaceLanguage", *c.stored);
        // The second argument stays "en_US" even in rows that expect Chinese, which shows that the
        // title follows the language list.
        FixedSystemLocale locale(c.systemLanguages, "en_US");
        EXPECT_EQ(menuTitle(VoiceRewriteStyle::calm, defaults, locale), c.expected);
    }
    InMemoryUserDefaults english;
    english.setString("selectedInterfaceLanguage", "english");
    // Also used for the Chinese titles below, which can then come only from the stored choice.
    FixedSystemLocale locale({"en-US"}, "en_US");
    EXPECT_EQ(menuTitle(VoiceRewriteStyle::standard, english, locale), "Standard (Default)");
    EXPECT_EQ(menuTitle(VoiceRewriteStyle::socialExpert, english, locale), "Social Expert");
    EXPECT_EQ(menuTitle(VoiceRewriteStyle::amplifiedSpokesperson, english, locale), "Amplified Voice");
    InMemoryUserDefaults chinese;
    chinese.setString("selectedInterfaceLanguage", "simplifiedChinese");
    EXPECT_EQ(menuTitle(VoiceRewriteStyle::standard, chinese, locale), "标准模式（默认）");
    EXPECT_EQ(menuTitle(VoiceRewriteStyle::socialExpert, chinese, locale), "社交达人");
    EXPECT_EQ(menuTitle(VoiceRewriteStyle::amplifiedSpokesperson, chinese, locale), "强化嘴替");
}

TEST(VoiceRewritePromptRoutingPolicyTests, EveryRequestGetsTheFullPrompt) {
    const VoiceRewriteContext context(std::nullopt, std::string("Slack"), std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, false, VoicePersonalDictionary());
    // The style is the only input that varies. The text is short and the output language differs
    // from it, yet neither leads to a smaller prompt.
    for (auto style : allCases<VoiceRewriteStyle>()) {
        EXPECT_EQ(VoiceRewritePromptRoutingPolicy::mode("嗯 你好", "final_rewrite", VoiceOutputLanguage::english, style,
                                                        context),
                  VoiceRewritePromptMode::full);
    }
}

} // namespace
} // namespace kestrova
