/*
 * Guards the table of interface texts and the formatter that fills in its placeholders. A key and
 * a language select a template, and arguments then replace %@ and %d from left to right. When the
 * caller gives no language, it is worked out at each call from the stored preference and the
 * system locale. Some tests walk the whole key list to keep both translations complete and
 * compatible, while others fix exact wording or feed the formatter templates directly.
 */
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

#include <gtest/gtest.h>

#include "InterfaceTestSupport.h"
#include "KestrovaCore/Shared/Interface/Internal/VoiceInterfaceTemplateFormatter.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova {
namespace {

using K = VoiceInterfaceStringKey;
using L = VoiceInterfaceLanguage;
constexpr L bothLanguages[] = {L::simplifiedChinese, L::english};

// The placeholders of a template in order, e.g. {"%d", "%@"}.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    // Adding 1 to the index rather than subtracting 1 from the unsigned size keeps an empty text
    // from wrapping round. It also means a lone % at the very end is not reported.
    for (std::size_t index = 0; index + 1 < text.size(); ++index) {
        if (text[index] == '%') found.emplace_back(text.substr(index, 2));
    }
    return found;
}

TEST(VoiceInterfaceStringKey, HasEveryKeyInTableOrderWithItsNameAsRawValue) {
    const auto all = allCases<VoiceInterfaceStringKey>();
    // An assertion that stops the test, because the fixed indices below would read past the end of
    // a shorter list. Adding a key means updating this count, and the positions too if the key
    // goes in before them.
    ASSERT_EQ(all.size(), 130u);
    EXPECT_EQ(all.front(), K::appName);
    // Sampled positions catch a key that was inserted or moved in the middle, which the first and
    // last entries alone would miss.
    EXPECT_EQ(all[56], K::statusRetry);
    EXPECT_EQ(all[99], K::permissionAccessibilityAction);
    EXPECT_EQ(all[126], K::errorSenseVoiceProcessFailed);
    EXPECT_EQ(all.back(), K::errorVoiceServiceRequestFailed);
    EXPECT_EQ(rawValue(K::statusASRConnectionTimedOut), "statusASRConnectionTimedOut");
    for (const K key : all) {
        SCOPED_TRACE(std::string(rawValue(key)));
        // The round trip also catches two keys sharing a raw value, since at least one of them
        // would parse back to the other.
        EXPECT_EQ(fromRawValue<VoiceInterfaceStringKey>(rawValue(key)), key);
    }
    // Parsing is case-sensitive and an empty text matches no key.
    EXPECT_FALSE(fromRawValue<VoiceInterfaceStringKey>("StatusRetry").has_value());
    EXPECT_FALSE(fromRawValue<VoiceInterfaceStringKey>("").has_value());
}

TEST(VoiceInterfaceStrings, EveryKeyHasATextInBothLanguages) {
    for (const K key : allCases<VoiceInterfaceStringKey>()) {
        for (const L language : bothLanguages) {
            SCOPED_TRACE(std::string(rawValue(key)) + " in " + std::string(rawValue(language)));
            const std::string text = VoiceInterfaceStrings::text(key, language);
            EXPECT_FALSE(text.empty());
            // Without arguments the template is returned verbatim, placeholders included, so a
            // caller that forgets an argument shows "%@" to the user.
            EXPECT_EQ(text, VoiceInterfaceStrings::templateText(key, language));
        }
    }
}

TEST(VoiceInterfaceStrings, OnlyTheListedTemplatesHavePlaceholdersInBothLanguages) {
    const std::vector<std::string> oneText = {"%@"};
    const std::vector<std::string> integerThenText = {"%d", "%@"};
    // The order within a list matters because arguments are matched by position. If a translation
    // put %@ before %d, the same call would place the status code where the message belongs. A key
    // that gains a placeholder has to be added here.
    const std::map<K, std::vector<std::string>> expected = {
        {K::menuShortcutPrefix, oneText},
        {K::menuOutputLanguagePrefix, oneText},
        {K::menuOutputOptionPrefix, oneText},
        {K::menuOutputStylePrefix, oneText},
        {K::statusDictionaryInserted, oneText},
        {K::statusDictionaryUpdated, oneText},
        {K::statusDictionaryUndoSucceeded, oneText},
        {K::errorWhisperModelUnavailable, oneText},
        {K::errorTencentMissingCredentials, oneText},
        {K::errorSenseVoiceMissingPython, oneText},
        {K::errorSenseVoiceMissingModel, oneText},
        {K::errorDeepSeekHTTP, integerThenText},
        {K::errorSenseVoiceProcessFailed, integerThenText},
        {K::errorVoiceServiceRequestFailed, oneText},
    };
    for (const K key : allCases<VoiceInterfaceStringKey>()) {
        const auto entry = expected.find(key);
        // A key that isn't listed must have no placeholders at all in either language.
        const auto wanted = entry == expected.end() ? std::vector<std::string>{} : entry->second;
        for (const L language : bothLanguages) {
            SCOPED_TRACE(std::string(rawValue(key)) + " in " + std::string(rawValue(language)));
            EXPECT_EQ(placeholders(VoiceInterfaceStrings::templateText(key, language)), wanted);
        }
    }
}

TEST(VoiceInterfaceStrings, ChineseTextsUseFullWidthPunctuationAndEnglishTextsPlainFullStops) {
    for (const K key : allCases<VoiceInterfaceStringKey>()) {
        SCOPED_TRACE(std::string(rawValue(key)));
        const auto chinese = VoiceInterfaceStrings::templateText(key, L::simplifiedChinese);
        const auto english = VoiceInterfaceStrings::templateText(key, L::english);
        // Searching bytes is exact here, as an ASCII byte never occurs inside a multi-byte UTF-8
        // sequence. The plain full stop is not banned because Chinese texts use it in "..." and in
        // file names. The single-character ellipsis is banned in both languages, so loading texts
        // end in three dots.
        for (const char* halfWidth : {":", ",", "(", ")", "\u2026"}) {
            EXPECT_EQ(chinese.find(halfWidth), std::string_view::npos) << halfWidth;
        }
        for (const char* fullWidth : {"\uff1a", "\uff0c", "\uff08", "\uff09", "\u3002", "\u2026"}) {
            EXPECT_EQ(english.find(fullWidth), std::string_view::npos) << fullWidth;
        }
    }
}

TEST(VoiceInterfaceStrings, TextsOfSelectedKeys) {
    struct Case {
        K key;
        const char* english;
        const char* chinese;
    };
    // Exact wording for a sample of keys, so an edited translation has to be changed here as well.
    // languageEnglish reads "English" in both languages, while languageChinese is translated.
    // Templates appear with their placeholders because no arguments are passed.
    const Case cases[] = {
        {K::appName, "Kestrova", "Kestrova"},
        {K::languageChinese, "Chinese", "中文"},
        {K::languageEnglish, "English", "English"},
        {K::settingsLoading, "Loading...", "设置加载中..."},
        {K::menuWelcome, "Welcome to Kestrova...", "欢迎使用 Kestrova..."},
        {K::menuOutputOptionPrefix, "Output: %@", "输出：%@"},
        {K::statusRetry, "Retry", "重试"},
        {K::statusASRNameResolutionUnavailable,
         "Your network can't resolve the voice service. Check DNS or switch networks, then reconnect.",
         "网络无法解析语音服务地址，请检查 DNS 或更换网络后重新连接"},
        {K::statusAiRefining, "Refining", "AI 整理中"},
        {K::permissionAccessibilityNoticeBody,
         "Kestrova needs Accessibility to handle voice shortcuts and insert text.",
         "Kestrova 需要辅助功能权限，才能响应语音快捷键，并把识别结果输入到当前输入框。"},
        {K::errorDeepSeekHTTP, "DeepSeek request failed (%d): %@", "DeepSeek 请求失败（%d）：%@"},
        {K::errorWhisperTimedOut, "Local transcription timed out.",
         "本地转写超时。首次使用需要下载模型，请确认网络稳定后再试。"},
        {K::errorSenseVoiceMissingModel, "SenseVoice model not found at %@.",
         "SenseVoice 模型文件不存在：%@。请先运行 scripts/install_sensevoice_backend.sh。"},
        {K::errorSenseVoiceProcessFailed, "SenseVoice exited with code %d: %@", "SenseVoice 进程退出码 %d：%@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.key)));
        EXPECT_EQ(VoiceInterfaceStrings::text(c.key, L::english), c.english);
        EXPECT_EQ(VoiceInterfaceStrings::text(c.key, L::simplifiedChinese), c.chinese);
    }
}

TEST(VoiceInterfaceStrings, KeysThatShareTheirTexts) {
    // These keys are separate entries with the same wording, so changing the text of one means
    // changing the other in both languages.
    const std::pair<K, K> pairs[] = {
        {K::statusNeedScreenRecording, K::statusNeedScreenRecordingShort},
        {K::menuRequestAccessibility, K::permissionAccessibilityAction},
    };
    for (const auto& [first, second] : pairs) {
        for (const L language : bothLanguages) {
            SCOPED_TRACE(std::string(rawValue(first)) + " in " + std::string(rawValue(language)));
            EXPECT_EQ(VoiceInterfaceStrings::text(first, language), VoiceInterfaceStrings::text(second, language));
        }
    }
}

TEST(VoiceInterfaceStrings, FormatsArgumentsIntoTemplates) {
    struct Case {
        const char* name;
        K key;
        L language;
        std::vector<VoiceInterfaceStrings::Argument> arguments;
        std::string expected;
    };
    // Arguments are used up from left to right, and a shortage or surplus is tolerated: {500}
    // fills %d and leaves %@ standing, while "extra" is dropped. Inserted text is final, so "100%d
    // %@ %%" comes out unchanged, with even its %% kept. Integers are written as plain digits with
    // a sign if negative, without the grouping a locale might add.
    const Case cases[] = {
        {"no arguments keeps the placeholder", K::menuShortcutPrefix, L::english, {}, "Shortcut: %@"},
        {"one text", K::menuShortcutPrefix, L::english, {"Right Option"}, "Shortcut: Right Option"},
        {"one text in Chinese", K::statusDictionaryInserted, L::simplifiedChinese, {"Kubernetes"},
         "Kubernetes 已加入词库"},
        {"integer then text in Chinese", K::errorDeepSeekHTTP, L::simplifiedChinese, {429, "Too Many Requests"},
         "DeepSeek 请求失败（429）：Too Many Requests"},
        {"integer then text in English", K::errorDeepSeekHTTP, L::english, {503, "busy"},
         "DeepSeek request failed (503): busy"},
        {"large integers are not grouped", K::errorSenseVoiceProcessFailed, L::english, {123456, "x"},
         "SenseVoice exited with code 123456: x"},
        {"negative exit code", K::errorSenseVoiceProcessFailed, L::simplifiedChinese, {-9, "killed"},
         "SenseVoice 进程退出码 -9：killed"},
        {"argument text is not scanned for placeholders", K::statusDictionaryUpdated, L::english, {"100%d %@ %%"},
         "100%d %@ %% updated"},
        {"a missing argument leaves its placeholder", K::errorDeepSeekHTTP, L::english, {500},
         "DeepSeek request failed (500): %@"},
        {"extra arguments are ignored", K::menuOutputStylePrefix, L::english, {"Polished", "extra"},
         "Mode: Polished"},
        {"an integer for a text placeholder is written as digits", K::statusDictionaryUndoSucceeded, L::english,
         {42}, "Unlearned 42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceInterfaceStrings::text(c.key, c.language, c.arguments), c.expected);
    }
}

// Covers the argument types a caller can pass directly: int, std::string, std::string_view, long
// long and a string literal. They must give the same output as the list form.
TEST(VoiceInterfaceStrings, TrailingArgumentsFormMatchesTheListForm) {
    const std::string status = "Too Many Requests";
    EXPECT_EQ(VoiceInterfaceStrings::text(K::errorDeepSeekHTTP, L::simplifiedChinese, 429, status),
              "DeepSeek 请求失败（429）：Too Many Requests");
    EXPECT_EQ(VoiceInterfaceStrings::text(K::errorTencentMissingCredentials, L::english, std::string_view("SecretId")),
              "Tencent Cloud ASR is missing: SecretId.");
    // An exit code wider than int must be accepted without a cast at the call.
    const long long exitCode = 2;
    EXPECT_EQ(VoiceInterfaceStrings::text(K::errorSenseVoiceProcessFailed, L::english, exitCode, "boom"),
              "SenseVoice exited with code 2: boom");
}

TEST(VoiceInterfaceTemplateFormatter, HandlesPercentSequencesLiterallyUnlessTheyArePlaceholders) {
    struct Case {
        const char* templateText;
        std::vector<VoiceInterfaceFormatArgument> arguments;
        std::string expected;
    };
    // "%%" turns into one % and uses up no argument, which is why "100%% of %@" with {"it"} gives
    // "100% of it". Unknown sequences and a trailing % are copied as they are. The argument's own
    // type decides how it is written, so %d accepts the text "seven". In "%d%d" with {1}, the
    // second placeholder stays.
    const Case cases[] = {
        {"%%", {"a"}, "%"},
        {"100%% of %@", {"it"}, "100% of it"},
        {"%s and %x stay", {"a"}, "%s and %x stay"},
        {"trailing %", {"a"}, "trailing %"},
        {"%@%@", {"a", "b"}, "ab"},
        {"%d", {"seven"}, "seven"},
        {"%d%d", {1}, "1%d"},
        {"", {"a"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateText);
        // Calls the formatter directly, since sequences such as %s or a trailing % could not be
        // tried through the table's own templates.
        EXPECT_EQ(interface_internal::formatInterfaceTemplate(c.templateText, L::english, c.arguments), c.expected);
    }
}

// The base supplies `defaults` and `useSystemLanguages`. Calls to text() without a language must
// see whatever is set through these two.
class VoiceInterfaceStringsStoredLanguage : public testing::StandardInterfaceLanguageTest {};

TEST_F(VoiceInterfaceStringsStoredLanguage, TextWithoutLanguageFollowsTheStoredPreferenceAndTheSystem) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::vector<std::string> systemLanguages;
        std::string localeIdentifier;
        std::string expected;
    };
    // A valid stored choice comes first, then the first system language, then the locale
    // identifier if the list is empty. Several cases set the sources against each other: {"en-GB",
    // "zh-Hans-CN"} with zh_CN must still give "Retry". A stored "English" or "followSystem" is
    // not a raw value and counts as nothing stored.
    const Case cases[] = {
        {"Traditional Chinese system shows Chinese", std::nullopt, {"zh-Hant-TW", "en-US"}, "en_US", "重试"},
        {"British English system", std::nullopt, {"en-GB", "zh-Hans-CN"}, "zh_CN", "Retry"},
        {"stored english beats a Chinese system", "english", {"zh-Hans-CN"}, "zh_CN", "Retry"},
        {"stored simplifiedChinese beats an English system", "simplifiedChinese", {"en-US"}, "en_US", "重试"},
        {"empty language list: locale identifier decides", std::nullopt, {}, "zh_CN", "重试"},
        {"stored system follows the system", "system", {"zh-Hans"}, "en_US", "重试"},
        {"wrong case is not a raw value", "English", {"zh-Hans-CN"}, "zh_CN", "重试"},
        {"case name followSystem is not a raw value", "followSystem", {"en-US"}, "zh_CN", "Retry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store lives through the whole loop, so the previous case's value has to go.
        // Otherwise the "simplifiedChinese" of the fourth case would also produce the fifth case's
        // expected text and hide a broken locale lookup.
        defaults->remove(VoiceInterfaceLocaleStore::selectedInterfaceLanguageKey);
        // Writes the raw string because the store's save functions take enumerators and could not
        // produce the invalid values.
        if (c.stored) defaults->setString(VoiceInterfaceLocaleStore::selectedInterfaceLanguageKey, *c.stored);
        useSystemLanguages(c.systemLanguages, c.localeIdentifier);
        EXPECT_EQ(VoiceInterfaceStrings::text(K::statusRetry), c.expected);
        const FixedSystemLocale locale(c.systemLanguages, c.localeIdentifier);
        // The form with explicit sources must agree with the one that finds them itself.
        EXPECT_EQ(VoiceInterfaceStrings::text(K::statusRetry, *defaults, locale), c.expected);
    }
}

// The language must not be cached: a saved change takes effect at the next call, with no restart
// or notification.
TEST_F(VoiceInterfaceStringsStoredLanguage, AChangedPreferenceShowsAtTheNextCall) {
    VoiceInterfaceLocaleStore::save(VoiceInterfaceLanguage::english, *defaults);
    EXPECT_EQ(VoiceInterfaceStrings::text(K::statusCancelled), "Cancelled");
    VoiceInterfaceLocaleStore::save(VoiceInterfaceLanguage::simplifiedChinese, *defaults);
    EXPECT_EQ(VoiceInterfaceStrings::text(K::statusCancelled), "已取消");
    // A language of std::nullopt means the stored one, which lets a caller pass arguments without
    // choosing a language.
    EXPECT_EQ(VoiceInterfaceStrings::text(K::menuShortcutPrefix, std::nullopt, "Fn"), "快捷键：Fn");
}

} // namespace
} // namespace kestrova
