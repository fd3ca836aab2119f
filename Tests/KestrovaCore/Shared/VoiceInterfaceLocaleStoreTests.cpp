/*
 * Checks how the interface language is chosen, from the stored value to the final result. A JSON
 * value in user defaults is read as a preference, the preference is resolved against a system
 * locale into a concrete language, and that language gives the default output language. In-memory
 * defaults and fixed locales stand in for the machine's own settings, so results don't depend on
 * where the tests run.
 */
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

using P = VoiceInterfaceLocalePreference;
using L = VoiceInterfaceLanguage;
// Spelled out here instead of taken from the store, so a change to the store's key makes these
// tests fail. Such a change would orphan preferences that are already saved.
constexpr const char* key = "selectedInterfaceLanguage";

TEST(VoiceInterfaceLanguageEnumerations, RawValuesOrderAndJSONForm) {
    EXPECT_EQ(allCases<P>(), (std::array<P, 3>{P::followSystem, P::simplifiedChinese, P::english}));
    // The raw value differs from the enumerator name here. "system" is what gets stored and
    // parsed, and "followSystem" is rejected.
    EXPECT_EQ(rawValue(P::followSystem), "system");
    EXPECT_EQ(fromRawValue<P>("system"), P::followSystem);
    EXPECT_FALSE(fromRawValue<P>("followSystem").has_value());
    EXPECT_EQ(nlohmann::json(P::followSystem), "system");
    EXPECT_EQ(nlohmann::json("english").get<P>(), P::english);

    EXPECT_EQ(allCases<L>(), (std::array<L, 2>{L::simplifiedChinese, L::english}));
    EXPECT_EQ(rawValue(L::simplifiedChinese), "simplifiedChinese");
    // Following the system is a preference, not a language, so a resolved language can't be parsed
    // from "system".
    EXPECT_FALSE(fromRawValue<L>("system").has_value());
    EXPECT_EQ(nlohmann::json(L::english), "english");

    EXPECT_EQ(allCases<VoiceOutputLanguage>(),
              (std::array<VoiceOutputLanguage, 2>{VoiceOutputLanguage::simplifiedChinese,
                                                  VoiceOutputLanguage::english}));
    EXPECT_EQ(fromRawValue<VoiceOutputLanguage>("english"), VoiceOutputLanguage::english);
    EXPECT_EQ(nlohmann::json(VoiceOutputLanguage::simplifiedChinese), "simplifiedChinese");
}

TEST(VoiceInterfaceLocalePreference, ResolvesTheSystemLanguage) {
    struct Case {
        const char* name;
        std::vector<std::string> languages;
        std::string identifier;
        L expected;
    };
    // The first entry of the language list decides, and the locale identifier counts only when the
    // list is empty. {"en-GB", "zh-Hans-CN"} with zh_CN is therefore English, while an empty list
    // with zh_CN is Chinese. Any script or region of zh, in either letter case, maps to
    // simplifiedChinese, and other languages fall back to English.
    const Case cases[] = {
        {"Simplified Chinese", {"zh-Hans-CN"}, "en_US", L::simplifiedChinese},
        {"Traditional Chinese", {"zh-Hant-TW"}, "en_US", L::simplifiedChinese},
        {"upper-case tag", {"ZH-CN"}, "en_US", L::simplifiedChinese},
        {"bare zh", {"zh"}, "en_US", L::simplifiedChinese},
        {"English first, Chinese second", {"en-GB", "zh-Hans-CN"}, "zh_CN", L::english},
        {"Japanese", {"ja-JP"}, "zh_CN", L::english},
        {"empty list, Chinese locale", {}, "zh_CN", L::simplifiedChinese},
        {"empty list, English locale", {}, "en_US", L::english},
        {"empty list, empty locale", {}, "", L::english},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FixedSystemLocale locale(c.languages, c.identifier);
        EXPECT_EQ(resolvedLanguage(P::followSystem, locale), c.expected);
        // The output language must follow from the resolved interface language, so both overloads
        // have to agree.
        EXPECT_EQ(defaultOutputLanguage(P::followSystem, locale), defaultOutputLanguage(c.expected));
    }
    // An explicit preference wins over the system. Each locale here is the opposite of the
    // preference, so consulting it would show up as a wrong result.
    const FixedSystemLocale chineseSystem({"zh-Hans-CN"}, "zh_CN");
    EXPECT_EQ(resolvedLanguage(P::english, chineseSystem), L::english);
    EXPECT_EQ(defaultOutputLanguage(P::english, chineseSystem), VoiceOutputLanguage::english);
    const FixedSystemLocale englishSystem({"en-US"}, "en_US");
    EXPECT_EQ(resolvedLanguage(P::simplifiedChinese, englishSystem), L::simplifiedChinese);
    EXPECT_EQ(defaultOutputLanguage(L::simplifiedChinese), VoiceOutputLanguage::simplifiedChinese);
    EXPECT_EQ(defaultOutputLanguage(L::english), VoiceOutputLanguage::english);
}

TEST(VoiceInterfaceLocaleStore, LoadsOnlyExactRawValuesAsAPreference) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;
        P expected;
    };
    // Anything but an exact raw value falls back to followSystem without an error. There is no
    // trimming or case folding, and values of another JSON type, even an array holding "english",
    // are treated like an absent key.
    const Case cases[] = {
        {"absent", std::nullopt, P::followSystem},
        {"system", "system", P::followSystem},
        {"simplifiedChinese", "simplifiedChinese", P::simplifiedChinese},
        {"english", "english", P::english},
        {"different case", "English", P::followSystem},
        {"case name of followSystem", "followSystem", P::followSystem},
        {"padded", " english", P::followSystem},
        {"empty", "", P::followSystem},
        {"a number", 1, P::followSystem},
        {"a Bool", true, P::followSystem},
        {"an array", nlohmann::json::array({"english"}), P::followSystem},
    };
    // With a Chinese system the fallback and a stored "english" lead to different languages.
    // "English" in the wrong case must load as simplifiedChinese, which tells a rejected value
    // from an accepted one.
    const FixedSystemLocale chineseSystem({"zh-Hans-CN"}, "zh_CN");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case keeps the "absent" meaning true and stops one value from
        // reaching the next case.
        InMemoryUserDefaults defaults;
        if (c.stored) defaults.set(key, *c.stored);
        EXPECT_EQ(VoiceInterfaceLocaleStore::loadPreference(defaults), c.expected);
        EXPECT_EQ(VoiceInterfaceLocaleStore::load(defaults, chineseSystem), resolvedLanguage(c.expected, chineseSystem));
    }
}

TEST(VoiceInterfaceLocaleStore, SavesRawValuesAsStrings) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, which lets one table
        // cover the overloads for a preference and for a language.
        void (*save)(UserDefaults&);
        const char* stored;
        P reloaded;
    };
    const Case cases[] = {
        {"preference followSystem", [](UserDefaults& d) { VoiceInterfaceLocaleStore::save(P::followSystem, d); },
         "system", P::followSystem},
        {"preference english", [](UserDefaults& d) { VoiceInterfaceLocaleStore::save(P::english, d); }, "english",
         P::english},
        {"preference simplifiedChinese",
         [](UserDefaults& d) { VoiceInterfaceLocaleStore::save(P::simplifiedChinese, d); }, "simplifiedChinese",
         P::simplifiedChinese},
        {"language english", [](UserDefaults& d) { VoiceInterfaceLocaleStore::save(L::english, d); }, "english",
         P::english},
        {"language simplifiedChinese", [](UserDefaults& d) { VoiceInterfaceLocaleStore::save(L::simplifiedChinese, d); },
         "simplifiedChinese", P::simplifiedChinese},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        // Starts from an existing choice so that saving has to replace it. For followSystem this
        // shows that "system" is written out and the old "english" does not survive.
        defaults.set(key, "english");
        c.save(defaults);
        // Compares the stored JSON itself, since a reload alone would not reveal a value saved in
        // another form.
        EXPECT_EQ(defaults.object(key), nlohmann::json(c.stored));
        EXPECT_EQ(VoiceInterfaceLocaleStore::loadPreference(defaults), c.reloaded);
    }
}

} // namespace
} // namespace kestrova
