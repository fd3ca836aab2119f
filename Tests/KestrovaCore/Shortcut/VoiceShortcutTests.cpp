/*
 * Checks the VoiceShortcut value type: its JSON form, its matching against keyboard events, its
 * modifier helpers and its titles. A shortcut is one of four cases, the function key, right
 * option, a single modifier key or a key combination, and each has its own JSON member and its own
 * matching rules. Events are given as a key code plus flag bits. Decoding reports bad input by
 * throwing VoiceShortcutDecodingError, whose kind tells a wrong type, a missing key and a bad
 * value apart.
 */
#include "KestrovaCore/Shortcut/VoiceShortcut.h"

#include <gtest/gtest.h>

#include "ShortcutTestFlags.h"

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/InterfaceTestSupport.h"

namespace kestrova {
namespace {

using namespace testflags;

TEST(VoiceShortcutTest, EncodesEachCaseAsOneMemberNamedAfterIt) {
    struct Case {
        const char* name;
        VoiceShortcut shortcut;
        const char* json;
    };
    // Code 61 as a modifierKey keeps its own form and does not turn into rightOptionKey. The last
    // row is the largest code that decodes; 65536 is refused further down.
    const Case cases[] = {
        {"function key", VoiceShortcut::functionKey(), R"({"functionKey":{}})"},
        {"right option", VoiceShortcut::rightOptionKey(), R"({"rightOptionKey":{}})"},
        {"modifier key", VoiceShortcut::modifierKey(61), R"({"modifierKey":{"keyCode":61}})"},
        {"combo without modifiers", VoiceShortcut::keyCombo(49, {}), R"({"keyCombo":{"keyCode":49,"modifiers":[]}})"},
        {"largest key code", VoiceShortcut::modifierKey(65535), R"({"modifierKey":{"keyCode":65535}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row is checked in both directions, so the text here is also what previously saved
        // shortcuts must look like to be read back.
        EXPECT_EQ(json::compact(c.shortcut.toJSON()), c.json);
        EXPECT_EQ(VoiceShortcut::fromJSON(nlohmann::json::parse(c.json)), c.shortcut);
    }
}

TEST(VoiceShortcutTest, ComboModifiersRoundTripAsASetInAnyOrder) {
    const auto shortcut = VoiceShortcut::keyCombo(40, {M::command, M::shift, M::option, M::control});
    const auto encoded = shortcut.toJSON();
    // Only the number of modifiers is checked, since they form a set and their order in the array
    // is not part of the contract.
    ASSERT_EQ(encoded["keyCombo"]["modifiers"].size(), 4u);
    EXPECT_EQ(VoiceShortcut::fromJSON(encoded), shortcut);

    // The repeated "shift" collapses into one and the unknown "extra" member is skipped, leaving
    // command and shift.
    const auto reordered = VoiceShortcut::fromJSON(nlohmann::json::parse(
        R"({"keyCombo":{"keyCode":40,"modifiers":["shift","command","shift"],"extra":true}})"));
    EXPECT_EQ(reordered, VoiceShortcut::keyCombo(40, {M::command, M::shift}));
    // Equality has to look at the modifiers, the key code and the case: modifierKey(61) and
    // rightOptionKey differ although right option events carry code 61.
    EXPECT_NE(reordered, VoiceShortcut::keyCombo(40, {M::command}));
    EXPECT_NE(VoiceShortcut::modifierKey(54), VoiceShortcut::modifierKey(55));
    EXPECT_NE(VoiceShortcut::modifierKey(61), VoiceShortcut::rightOptionKey());
}

TEST(VoiceShortcutTest, DecodingIgnoresUnknownOuterMembers) {
    // Only known case names count towards the single expected member, so "note" beside
    // "rightOptionKey" does no harm.
    EXPECT_EQ(VoiceShortcut::fromJSON(nlohmann::json::parse(R"({"rightOptionKey":{},"note":1})")), VoiceShortcut::rightOptionKey());
    EXPECT_EQ(VoiceShortcut::fromJSON(nlohmann::json::parse(R"({"modifierKey":{"keyCode":54,"x":[]}})")),
              VoiceShortcut::modifierKey(54));
}

TEST(VoiceShortcutTest, RejectsMalformedForms) {
    using Kind = VoiceShortcutDecodingError::Kind;
    struct Case {
        const char* json;
        Kind kind;
        const char* message; // checked only when given
    };
    // An object with only "note" fails with the same message as an empty one, since it has no
    // known case name. For key codes, a whole number outside 0 to 65535 is corrupted data, while a
    // string, a boolean or 61.5 is a type mismatch. Modifier names are matched exactly, so
    // "Command" is refused like the unknown "hyper".
    const Case cases[] = {
        {R"({})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"functionKey":{},"rightOptionKey":{}})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"note":{}})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"([])", Kind::typeMismatch, nullptr},
        {R"({"functionKey":1})", Kind::typeMismatch, nullptr},
        {R"({"modifierKey":{}})", Kind::keyNotFound, nullptr},
        {R"({"modifierKey":{"keyCode":65536}})", Kind::dataCorrupted, nullptr},
        {R"({"modifierKey":{"keyCode":-1}})", Kind::dataCorrupted, nullptr},
        {R"({"modifierKey":{"keyCode":"61"}})", Kind::typeMismatch, nullptr},
        {R"({"modifierKey":{"keyCode":true}})", Kind::typeMismatch, nullptr},
        {R"({"modifierKey":{"keyCode":61.5}})", Kind::typeMismatch, nullptr},
        {R"({"keyCombo":{"keyCode":40}})", Kind::keyNotFound, nullptr},
        {R"({"keyCombo":{"modifiers":[]}})", Kind::keyNotFound, nullptr},
        {R"({"keyCombo":{"keyCode":40,"modifiers":["command","hyper"]}})", Kind::dataCorrupted, nullptr},
        {R"({"keyCombo":{"keyCode":40,"modifiers":["Command"]}})", Kind::dataCorrupted, nullptr},
        {R"({"keyCombo":{"keyCode":40,"modifiers":"command"}})", Kind::typeMismatch, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            VoiceShortcut::fromJSON(nlohmann::json::parse(c.json));
            // Reached only when decoding did not throw. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "decoded";
        } catch (const VoiceShortcutDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
}

// Selects which of the four matching methods a row calls: the first two serve modifier changes,
// the last two ordinary keys.
enum class Op { press, release, keyDown, keyUp };

TEST(VoiceShortcutTest, MatchesKeyEventsByCase) {
    struct Case {
        const char* name;
        VoiceShortcut shortcut;
        Op op;
        KeyCode keyCode;
        EventFlags flags;
        bool expected;
    };
    const auto fnKey = VoiceShortcut::functionKey();
    const auto rightOpt = VoiceShortcut::rightOptionKey();
    const auto rightCmd = VoiceShortcut::modifierKey(54);
    const auto capsLock = VoiceShortcut::modifierKey(57);
    const auto cmdK = VoiceShortcut::keyCombo(40, {M::command});
    // The function key looks only at the fn flag on a modifier change: code 56 with fn and shift
    // is a press, code 63 without fn is not. Right option and modifier keys need their own code,
    // plus their own flag set for a press or clear for a release; code 54 with only shift set
    // therefore releases right command. Caps lock, code 57, has no flag of its own, so any change
    // is a press and none is a release. A combination needs exactly its modifiers on key down,
    // with caps lock and fn left out of the comparison.
    const Case cases[] = {
        {"fn press by any key while fn is down", fnKey, Op::press, 56, fn | shift, true},
        {"fn press needs the fn flag", fnKey, Op::press, 63, opt, false},
        {"fn release by any key with fn up", fnKey, Op::release, 58, opt, true},
        {"fn release needs fn up", fnKey, Op::release, 63, fn, false},
        {"fn never matches a key down", fnKey, Op::keyDown, 63, fn, false},
        {"right option press", rightOpt, Op::press, 61, opt, true},
        {"left option is not right option", rightOpt, Op::press, 58, opt, false},
        {"right option release", rightOpt, Op::release, 61, 0, true},
        {"right option release needs the flag gone", rightOpt, Op::release, 61, opt, false},
        {"left option release is not right option", rightOpt, Op::release, 58, 0, false},
        {"modifier key press", rightCmd, Op::press, 54, cmd, true},
        {"modifier key press of another key", rightCmd, Op::press, 55, cmd, false},
        {"modifier key press needs its flag", rightCmd, Op::press, 54, shift, false},
        {"modifier key release", rightCmd, Op::release, 54, shift, true},
        {"modifier key release needs the flag gone", rightCmd, Op::release, 54, cmd, false},
        {"caps lock counts as pressed on any change", capsLock, Op::press, 57, 0, true},
        {"caps lock counts as pressed with its flag", capsLock, Op::press, 57, caps, true},
        {"caps lock never releases", capsLock, Op::release, 57, 0, false},
        {"combo key down", cmdK, Op::keyDown, 40, cmd, true},
        {"combo ignores caps lock and fn", cmdK, Op::keyDown, 40, cmd | caps | fn, true},
        {"combo refuses an extra modifier", cmdK, Op::keyDown, 40, cmd | shift, false},
        {"combo refuses a missing modifier", cmdK, Op::keyDown, 40, 0, false},
        {"combo of another key", cmdK, Op::keyDown, 41, cmd, false},
        {"combo key up ignores modifiers", cmdK, Op::keyUp, 40, 0, true},
        {"combo key up of another key", cmdK, Op::keyUp, 41, 0, false},
        {"combo is never a modifier press", cmdK, Op::press, 40, cmd, false},
        {"right option never matches a key down", rightOpt, Op::keyDown, 61, opt, false},
        {"modifier key never matches a key up", rightCmd, Op::keyUp, 54, 0, false},
        {"combo without modifiers", VoiceShortcut::keyCombo(49, {}), Op::keyDown, 49, caps, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool actual = false;
        switch (c.op) {
        case Op::press: actual = c.shortcut.matchesModifierKeyPress(c.keyCode, c.flags); break;
        case Op::release: actual = c.shortcut.matchesModifierKeyRelease(c.keyCode, c.flags); break;
        case Op::keyDown: actual = c.shortcut.matchesKeyEvent(c.keyCode, c.flags); break;
        // Key up takes no flags, so a combination is still seen to end when command is let go
        // before the K key.
        case Op::keyUp: actual = c.shortcut.matchesKeyReleaseEvent(c.keyCode); break;
        }
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(VoiceShortcutTest, ModifierKeyCodesAndFlags) {
    struct Case {
        KeyCode keyCode;
        EventFlags flag;
        bool isModifierKey;
    };
    // Codes 57 and 63 give flag 0 and do not count as modifier key codes here, just like the
    // ordinary keys 53 and 40.
    const Case cases[] = {
        {54, cmd, true}, {55, cmd, true}, {56, shift, true}, {57, 0, false}, {58, opt, true}, {59, ctrl, true},
        {60, shift, true}, {61, opt, true}, {62, ctrl, true}, {63, 0, false}, {53, 0, false}, {40, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(VoiceShortcut::modifierFlag(c.keyCode), c.flag);
        EXPECT_EQ(VoiceShortcut::isModifierKeyCode(c.keyCode), c.isModifierKey);
    }
    // Only command, shift, option and control can enter the set. Caps lock, fn and the
    // left-command device bit are dropped, leaving command and option.
    EXPECT_EQ(VoiceShortcut::modifiers(cmd | opt | caps | fn | eventflags::deviceLeftCommand),
              (VoiceShortcutModifierSet{M::command, M::option}));
    EXPECT_TRUE(VoiceShortcut::modifiers(caps | fn | eventflags::maskNonCoalesced).empty());
}

TEST(VoiceShortcutTest, DisplayTitlesInBothLanguages) {
    struct Case {
        VoiceShortcut shortcut;
        const char* english;
        const char* chinese;
    };
    // Modifier symbols come in the fixed order ⌃⌥⇧⌘ whatever order the set was written in, so
    // command with shift shows as "⇧⌘ K". Right option as its own case reads "Right Alt", while
    // modifierKey(61) reads "Right ⌥". A code without a name falls back to "Key" and its number,
    // as with 57 or 18, and that text is the same in both languages.
    const Case cases[] = {
        {VoiceShortcut::functionKey(), "Fn", "Fn"},
        {VoiceShortcut::rightOptionKey(), "Right Alt", "右 Alt"},
        {VoiceShortcut::modifierKey(61), "Right ⌥", "右 ⌥"},
        {VoiceShortcut::modifierKey(54), "Right ⌘", "右 ⌘"},
        {VoiceShortcut::modifierKey(55), "Left ⌘", "左 ⌘"},
        {VoiceShortcut::modifierKey(56), "Left ⇧", "左 ⇧"},
        {VoiceShortcut::modifierKey(58), "Left ⌥", "左 ⌥"},
        {VoiceShortcut::modifierKey(59), "Left ⌃", "左 ⌃"},
        {VoiceShortcut::modifierKey(60), "Right ⇧", "右 ⇧"},
        {VoiceShortcut::modifierKey(62), "Right ⌃", "右 ⌃"},
        {VoiceShortcut::modifierKey(57), "Key 57", "Key 57"},
        {VoiceShortcut::keyCombo(49, {M::command}), "⌘ Space", "⌘ Space"},
        {VoiceShortcut::keyCombo(40, {}), "K", "K"},
        {VoiceShortcut::keyCombo(40, {M::command, M::shift}), "⇧⌘ K", "⇧⌘ K"},
        {VoiceShortcut::keyCombo(49, {M::option, M::control}), "⌃⌥ Space", "⌃⌥ Space"},
        {VoiceShortcut::keyCombo(18, {M::control, M::option}), "⌃⌥ Key 18", "⌃⌥ Key 18"},
        {VoiceShortcut::keyCombo(0, {M::command, M::shift, M::option, M::control}), "⌃⌥⇧⌘ A", "⌃⌥⇧⌘ A"},
        {VoiceShortcut::keyCombo(53, {}), "Esc", "Esc"},
        {VoiceShortcut::keyCombo(90, {}), "F20", "F20"},
        {VoiceShortcut::keyCombo(10, {}), "Key 10", "Key 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(c.shortcut.displayTitle(VoiceInterfaceLanguage::english), c.english);
        EXPECT_EQ(c.shortcut.displayTitle(VoiceInterfaceLanguage::simplifiedChinese), c.chinese);
    }
}

// Adds nothing to the base; it gives these tests a suite name of their own, since TEST_F takes the
// fixture class as the suite name.
class VoiceShortcutStoredLanguageTest : public testing::StandardInterfaceLanguageTest {};

// Each change of the stored language must show in the very next title, so the language cannot be
// remembered between calls.
TEST_F(VoiceShortcutStoredLanguageTest, DisplayTitleReadsTheStoredInterfaceLanguageAtEveryCall) {
    defaults->setString("selectedInterfaceLanguage", "english");
    EXPECT_EQ(VoiceShortcut::rightOptionKey().displayTitle(), "Right Alt");
    defaults->setString("selectedInterfaceLanguage", "simplifiedChinese");
    EXPECT_EQ(VoiceShortcut::rightOptionKey().displayTitle(), "右 Alt");
    // With no stored choice, the system languages decide, and a Traditional Chinese system gets
    // the same Chinese title as simplifiedChinese.
    defaults->remove("selectedInterfaceLanguage");
    useSystemLanguages({"zh-Hant-TW"}, "zh_TW");
    EXPECT_EQ(VoiceShortcut::modifierKey(54).displayTitle(), "右 ⌘");
}

} // namespace
} // namespace kestrova
