/*
 * Checks how the chosen shortcut and the quick command are kept in user defaults. The shortcut is
 * stored as JSON bytes, the quick command as a plain string, and both stores answer with a default
 * when the value is missing or unusable. VoiceShortcutStore also performs a one-time move: a load
 * that finds the function key while the migration flag is not true rewrites it to right option and
 * sets the flag. After that, a saved function key is kept, so the order of save and load matters
 * in these tests.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommandStore.h"
#include "KestrovaCore/Shortcut/VoiceShortcutStore.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Shared/InterfaceTestSupport.h"

namespace kestrova {
namespace {

// Turns text into the byte vector that setData and json::binary take, so stored data can be
// written as readable JSON.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// GoogleTest builds a new fixture for each test, so every test starts with empty defaults and no
// migration flag.
class VoiceShortcutStoreTest : public ::testing::Test {
protected:
    std::string storedText() const {
        const auto data = defaults->dataForKey("voiceShortcut");
        return data ? std::string(data->begin(), data->end()) : "<none>";
    }

    // Must stay declared before store: members are initialised in order of declaration, and store
    // is built from this pointer.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    VoiceShortcutStore store{defaults, "voiceShortcut", "voiceShortcutMigratedFromFunctionDefault"};
};

TEST_F(VoiceShortcutStoreTest, NothingStoredLoadsTheDefaultAndWritesNothing) {
    EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());
    // Loading the default must store neither the shortcut nor the migration flag.
    EXPECT_TRUE(defaults->keys().empty());
}

TEST_F(VoiceShortcutStoreTest, SavesTheCompactJSONFormAsData) {
    store.save(VoiceShortcut::modifierKey(54));
    EXPECT_EQ(storedText(), R"({"modifierKey":{"keyCode":54}})");
    EXPECT_EQ(store.load(), VoiceShortcut::modifierKey(54));
    defaults->setBool("voiceShortcutMigratedFromFunctionDefault", true);
    // The migration flag changes nothing for a shortcut other than the function key.
    EXPECT_EQ(store.load(), VoiceShortcut::modifierKey(54));

    const auto combo = VoiceShortcut::keyCombo(40, {VoiceShortcutModifier::command, VoiceShortcutModifier::shift});
    store.save(combo);
    // Compared after a reload and not as text, so the order of the modifiers in the JSON is not
    // pinned down.
    EXPECT_EQ(store.load(), combo);
}

TEST_F(VoiceShortcutStoreTest, UnreadableValuesLoadAsTheDefaultAndStayInPlace) {
    struct Case {
        const char* name;
        nlohmann::json stored;
    };
    // The first row holds valid shortcut JSON, but as a string and not as binary data, so it is
    // not read. The third is valid JSON with two case names where one is expected.
    const Case cases[] = {
        {"text instead of data", R"({"modifierKey":{"keyCode":54}})"},
        {"data that is not JSON", nlohmann::json::binary(bytes("not json"))},
        {"data of the wrong form", nlohmann::json::binary(bytes(R"({"functionKey":{},"rightOptionKey":{}})"))},
        {"a number", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->set("voiceShortcut", c.stored);
        EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());
        // A failed read must neither overwrite the value nor count as the move, so the flag stays
        // absent as well. The rows share one store, so a flag set by one row would also show up in
        // the next.
        EXPECT_EQ(defaults->object("voiceShortcut"), c.stored);
        EXPECT_FALSE(defaults->hasObject("voiceShortcutMigratedFromFunctionDefault"));
    }
}

TEST_F(VoiceShortcutStoreTest, StoredFunctionKeyMovesOnceToRightOption) {
    defaults->setData("voiceShortcut", bytes(R"({"functionKey":{}})"));
    // This load does three things: it returns right option, rewrites the stored bytes and sets the
    // flag. The next load then finds right option already in place.
    EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());
    EXPECT_EQ(storedText(), R"({"rightOptionKey":{}})");
    EXPECT_TRUE(defaults->boolForKey("voiceShortcutMigratedFromFunctionDefault"));
    EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());

    // A later choice of the Fn key stays.
    store.save(VoiceShortcut::functionKey());
    EXPECT_EQ(store.load(), VoiceShortcut::functionKey());
    EXPECT_EQ(storedText(), R"({"functionKey":{}})");
}

// Saving does not set the flag, so a function key saved before any move looks the same as an old
// default and the next load replaces it. That load sets the flag, and the second save therefore
// stays.
TEST_F(VoiceShortcutStoreTest, SavingFunctionKeyBeforeTheMoveIsMovedOnNextLoad) {
    store.save(VoiceShortcut::functionKey());
    EXPECT_FALSE(defaults->hasObject("voiceShortcutMigratedFromFunctionDefault"));
    EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());
    store.save(VoiceShortcut::functionKey());
    EXPECT_EQ(store.load(), VoiceShortcut::functionKey());
}

// The value of the flag counts, not its presence: a stored false is treated like a missing flag.
TEST_F(VoiceShortcutStoreTest, ExplicitFalseMigrationFlagStillMoves) {
    defaults->setBool("voiceShortcutMigratedFromFunctionDefault", false);
    store.save(VoiceShortcut::functionKey());
    EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());
}

TEST_F(VoiceShortcutStoreTest, ResetRemovesTheShortcutButKeepsTheMigrationFlag) {
    defaults->setData("voiceShortcut", bytes(R"({"functionKey":{}})"));
    // Called only for its effect: it performs the move and sets the flag that reset must leave
    // alone. Were the flag lost, a function key chosen after the reset would be replaced again.
    store.load();
    store.reset();
    EXPECT_FALSE(defaults->hasObject("voiceShortcut"));
    EXPECT_TRUE(defaults->boolForKey("voiceShortcutMigratedFromFunctionDefault"));
    EXPECT_EQ(store.load(), VoiceShortcut::rightOptionKey());
}

TEST(VoiceShortcutQuickCommandStoreTest, OnlyTheExactOrganizeTextRawValueLoadsAsOrganizeText) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    VoiceShortcutQuickCommandStore store(defaults, "voiceShortcutQuickCommand");
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;
        VoiceShortcutQuickCommand expected;
    };
    // Matching is by exact string. A change of capitals falls back to quickTranslate, and so does
    // binary data holding the very bytes of "organize-text", because the type differs.
    const Case cases[] = {
        {"missing", std::nullopt, VoiceShortcutQuickCommand::quickTranslate},
        {"quick-translate", "quick-translate", VoiceShortcutQuickCommand::quickTranslate},
        {"organize-text", "organize-text", VoiceShortcutQuickCommand::organizeText},
        {"empty", "", VoiceShortcutQuickCommand::quickTranslate},
        {"other capitalisation", "Organize-Text", VoiceShortcutQuickCommand::quickTranslate},
        {"data", nlohmann::json::binary(bytes("organize-text")), VoiceShortcutQuickCommand::quickTranslate},
        {"unknown", "summarize", VoiceShortcutQuickCommand::quickTranslate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one defaults object, so a row without a value has to remove what an
        // earlier one left.
        if (c.stored) defaults->set("voiceShortcutQuickCommand", *c.stored);
        else defaults->remove("voiceShortcutQuickCommand");
        EXPECT_EQ(store.load(), c.expected);
        // Load only reads: an unknown or wrongly typed value stays as it was.
        EXPECT_EQ(defaults->object("voiceShortcutQuickCommand"), c.stored);
    }
}

TEST(VoiceShortcutQuickCommandStoreTest, SavesRawValuesAndResets) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    // Built without a key; the checks below show that it falls back to
    // "voiceShortcutQuickCommand".
    VoiceShortcutQuickCommandStore store(defaults);
    store.save(VoiceShortcutQuickCommand::organizeText);
    EXPECT_EQ(defaults->object("voiceShortcutQuickCommand"), nlohmann::json("organize-text"));
    EXPECT_EQ(store.load(), VoiceShortcutQuickCommand::organizeText);
    store.save(VoiceShortcutQuickCommand::quickTranslate);
    EXPECT_EQ(defaults->object("voiceShortcutQuickCommand"), nlohmann::json("quick-translate"));
    store.reset();
    EXPECT_FALSE(defaults->hasObject("voiceShortcutQuickCommand"));
}

TEST(VoiceShortcutQuickCommandTest, TitlesAndDescriptionsInBothLanguages) {
    using namespace voiceshortcutquickcommand;
    using L = VoiceInterfaceLanguage;
    EXPECT_EQ(displayTitle(VoiceShortcutQuickCommand::organizeText, L::english), "Organize Text");
    EXPECT_EQ(displayTitle(VoiceShortcutQuickCommand::organizeText, L::simplifiedChinese), "整理文本");
    EXPECT_EQ(displayTitle(VoiceShortcutQuickCommand::quickTranslate, L::english), "Quick Translate");
    EXPECT_EQ(displayTitle(VoiceShortcutQuickCommand::quickTranslate, L::simplifiedChinese), "快速翻译");
    EXPECT_EQ(description(VoiceShortcutQuickCommand::quickTranslate, L::simplifiedChinese), "中文 -> English；非中文 -> 中文");
    EXPECT_EQ(description(VoiceShortcutQuickCommand::quickTranslate, L::english), "Chinese -> English; non-Chinese -> Chinese");
    EXPECT_EQ(description(VoiceShortcutQuickCommand::organizeText, L::english), "Polish, organize, and structure the selected text");
    EXPECT_EQ(description(VoiceShortcutQuickCommand::organizeText, L::simplifiedChinese), "润色、整理并按内容需要结构化选中文本");

    EXPECT_EQ(allCases<VoiceShortcutQuickCommand>(),
              (std::array{VoiceShortcutQuickCommand::quickTranslate, VoiceShortcutQuickCommand::organizeText}));
    EXPECT_EQ(fromRawValue<VoiceShortcutQuickCommand>("organize-text"), VoiceShortcutQuickCommand::organizeText);
    // The raw value has a hyphen, so the enumerator's own spelling is not accepted.
    EXPECT_EQ(fromRawValue<VoiceShortcutQuickCommand>("organizeText"), std::nullopt);
}

class VoiceShortcutQuickCommandStoredLanguageTest : public testing::StandardInterfaceLanguageTest {};

// The stored language changes between the two calls, so a language remembered from the first would
// make the second return English.
TEST_F(VoiceShortcutQuickCommandStoredLanguageTest, TextsWithoutALanguageReadTheStoredOneAtEveryCall) {
    using namespace voiceshortcutquickcommand;
    defaults->setString("selectedInterfaceLanguage", "english");
    EXPECT_EQ(displayTitle(VoiceShortcutQuickCommand::organizeText), "Organize Text");
    defaults->setString("selectedInterfaceLanguage", "simplifiedChinese");
    EXPECT_EQ(description(VoiceShortcutQuickCommand::organizeText), "润色、整理并按内容需要结构化选中文本");
}

} // namespace
} // namespace kestrova
