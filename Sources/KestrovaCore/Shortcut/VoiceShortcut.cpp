/*
 * Titles a shortcut, tests key events against it and converts it to and from JSON. Events take two
 * paths: flag changes go through the modifier-key tests, key-down and key-up events through the
 * combination tests, and each path answers false for the kinds served by the other. Reading JSON
 * first picks the kind from its member name, then decodes only the payload that kind needs, and a
 * rejected document leaves as a VoiceShortcutDecodingError, never as a partly filled shortcut.
 */
#include "KestrovaCore/Shortcut/VoiceShortcut.h"

#include <array>
#include <limits>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

namespace {

// Used for both writing and reading, so renaming an entry makes shortcuts stored under the old
// name unreadable. A new kind needs a row here, or caseName gives an empty string for it.
constexpr std::array<std::pair<VoiceShortcut::Kind, const char*>, 4> caseNames{{
    {VoiceShortcut::Kind::functionKey, "functionKey"},
    {VoiceShortcut::Kind::rightOptionKey, "rightOptionKey"},
    {VoiceShortcut::Kind::modifierKey, "modifierKey"},
    {VoiceShortcut::Kind::keyCombo, "keyCombo"},
}};

const char* caseName(VoiceShortcut::Kind kind) {
    for (const auto& [candidate, name] : caseNames) {
        if (candidate == kind) return name;
    }
    return "";
}

// Being noreturn, it lets callers dereference an optional right after the test that calls it, with
// no else branch.
[[noreturn]] void fail(VoiceShortcutDecodingError::Kind kind, const std::string& description) {
    throw VoiceShortcutDecodingError(kind, description);
}

// The result refers into the object passed in, so that object must outlive it.
const nlohmann::json& requiredMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        fail(VoiceShortcutDecodingError::Kind::keyNotFound, std::string("No value associated with key \"") + key + "\".");
    }
    return *found;
}

KeyCode decodeKeyCode(const nlohmann::json& payload) {
    const auto& value = requiredMember(payload, "keyCode");
    const auto integer = json::integer(value);
    if (!integer) fail(VoiceShortcutDecodingError::Kind::typeMismatch, "Expected to decode UInt16 for \"keyCode\".");
    // Tested before the cast, which would otherwise silently turn an out-of-range number into some
    // other key's code. 0 is valid: it is the key titled "A".
    if (*integer < 0 || *integer > std::numeric_limits<KeyCode>::max()) {
        fail(VoiceShortcutDecodingError::Kind::dataCorrupted,
             "Number " + std::to_string(*integer) + " does not fit in UInt16 for \"keyCode\".");
    }
    return static_cast<KeyCode>(*integer);
}

// One bad element rejects the whole list. An empty array is accepted and gives a combination of a
// bare key.
VoiceShortcutModifierSet decodeModifiers(const nlohmann::json& payload) {
    const auto& value = requiredMember(payload, "modifiers");
    if (!value.is_array()) fail(VoiceShortcutDecodingError::Kind::typeMismatch, "Expected to decode Array for \"modifiers\".");
    VoiceShortcutModifierSet modifiers;
    for (const auto& element : value) {
        const auto text = json::string(element);
        if (!text) fail(VoiceShortcutDecodingError::Kind::typeMismatch, "Expected to decode String for a modifier.");
        const auto modifier = fromRawValue<VoiceShortcutModifier>(*text);
        if (!modifier) {
            fail(VoiceShortcutDecodingError::Kind::dataCorrupted,
                 "Cannot initialize VoiceShortcutModifier from invalid String value " + *text);
        }
        modifiers.insert(*modifier);
    }
    return modifiers;
}

std::string numberedKeyName(KeyCode keyCode) { return "Key " + std::to_string(keyCode); }

// A code without a row, such as 57, becomes "Key 57" in either language.
std::string modifierKeyName(KeyCode keyCode, VoiceInterfaceLanguage language) {
    struct Row {
        KeyCode keyCode;
        const char* english;
        const char* chinese;
    };
    static constexpr Row rows[] = {
        {54, "Right ⌘", "右 ⌘"}, {55, "Left ⌘", "左 ⌘"}, {56, "Left ⇧", "左 ⇧"}, {58, "Left ⌥", "左 ⌥"},
        {59, "Left ⌃", "左 ⌃"},  {60, "Right ⇧", "右 ⇧"}, {61, "Right ⌥", "右 ⌥"}, {62, "Right ⌃", "右 ⌃"},
    };
    for (const auto& row : rows) {
        if (row.keyCode == keyCode) return language == VoiceInterfaceLanguage::english ? row.english : row.chinese;
    }
    return numberedKeyName(keyCode);
}

std::string keyName(KeyCode keyCode) {
    static constexpr std::pair<KeyCode, const char*> names[] = {
        {0, "A"},  {1, "S"},  {2, "D"},  {3, "F"},  {4, "H"},  {5, "G"},  {6, "Z"},  {7, "X"},  {8, "C"},
        {9, "V"},  {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {31, "O"},
        {32, "U"}, {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"}, {49, "Space"},
        {53, "Esc"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},
    };
    for (const auto& [code, name] : names) {
        if (code == keyCode) return name;
    }
    return numberedKeyName(keyCode);
}

} // namespace

std::string VoiceShortcut::displayTitle() const { return displayTitle(VoiceInterfaceLocaleStore::load()); }

std::string VoiceShortcut::displayTitle(VoiceInterfaceLanguage language) const {
    switch (kind_) {
    case Kind::functionKey:
        return "Fn";
    case Kind::rightOptionKey:
        return language == VoiceInterfaceLanguage::english ? "Right Alt" : "右 Alt";
    case Kind::modifierKey:
        return modifierKeyName(keyCode_, language);
    case Kind::keyCombo: {
        std::string symbols;
        // Walks the fixed display order rather than the set, so the title does not depend on how
        // the set is ordered. Control and option with code 49 give "⌃⌥ Space"; with no modifiers
        // the separating space is dropped too, as in "K".
        for (auto modifier : voiceshortcutmodifier::displayOrder) {
            if (modifiers_.contains(modifier)) symbols += voiceshortcutmodifier::symbol(modifier);
        }
        return symbols.empty() ? keyName(keyCode_) : symbols + " " + keyName(keyCode_);
    }
    }
    return {};
}

bool VoiceShortcut::matchesModifierKeyPress(KeyCode keyCode, EventFlags flags) const {
    switch (kind_) {
    case Kind::functionKey:
        // Fn is recognised by its flag alone and the key code is ignored, so true means Fn is down
        // during this change, not that it has just gone down.
        return (flags & eventflags::maskSecondaryFn) != 0;
    case Kind::rightOptionKey:
        // Left and right Option share one flag, so the key code has to tell them apart: code 58
        // with the flag set is not a match.
        return keyCode == rightOptionKeyCode && (flags & eventflags::maskAlternate) != 0;
    case Kind::modifierKey: {
        if (keyCode != keyCode_) return false;
        const EventFlags flag = modifierFlag(keyCode_);
        // A key with no flag of its own (Caps Lock, or any other code) counts as pressed on every change.
        return flag == 0 || (flags & flag) != 0;
    }
    case Kind::keyCombo:
        return false;
    }
    return false;
}

bool VoiceShortcut::matchesModifierKeyRelease(KeyCode keyCode, EventFlags flags) const {
    switch (kind_) {
    case Kind::functionKey:
        // True for any flag change without the Fn bit, so it does not prove that a press came
        // before.
        return (flags & eventflags::maskSecondaryFn) == 0;
    case Kind::rightOptionKey:
        return keyCode == rightOptionKeyCode && (flags & eventflags::maskAlternate) == 0;
    case Kind::modifierKey: {
        const EventFlags flag = modifierFlag(keyCode_);
        // Without the test for 0, a key with no flag would count as released on every change, the
        // same events that already count as its press.
        return keyCode == keyCode_ && flag != 0 && (flags & flag) == 0;
    }
    case Kind::keyCombo:
        return false;
    }
    return false;
}

bool VoiceShortcut::matchesKeyEvent(KeyCode keyCode, EventFlags flags) const {
    // The sets must be equal, not merely overlap: with ⌘K stored, Command and Shift held with K
    // give a set of two and no match.
    return kind_ == Kind::keyCombo && keyCode == keyCode_ && modifiers(flags) == modifiers_;
}

// The user may let go of ⌘ before K, so requiring the modifiers here would miss that release.
bool VoiceShortcut::matchesKeyReleaseEvent(KeyCode keyCode) const {
    return kind_ == Kind::keyCombo && keyCode == keyCode_;
}

// Both sides of a pair give the same flag, so callers must also compare key codes. 0 means the key
// has no flag.
EventFlags VoiceShortcut::modifierFlag(KeyCode keyCode) {
    switch (keyCode) {
    case keycodes::rightCommand:
    case keycodes::leftCommand:
        return eventflags::maskCommand;
    case keycodes::leftShift:
    case keycodes::rightShift:
        return eventflags::maskShift;
    case keycodes::leftOption:
    case keycodes::rightOption:
        return eventflags::maskAlternate;
    case keycodes::leftControl:
    case keycodes::rightControl:
        return eventflags::maskControl;
    default:
        return 0;
    }
}

VoiceShortcutModifierSet VoiceShortcut::modifiers(EventFlags flags) {
    VoiceShortcutModifierSet set;
    for (auto modifier : allCases<VoiceShortcutModifier>()) {
        if ((flags & voiceshortcutmodifier::cgFlag(modifier)) != 0) set.insert(modifier);
    }
    return set;
}

bool VoiceShortcut::isModifierKeyCode(KeyCode keyCode) {
    // Relies on the codes forming one run from 54 to 62, with Caps Lock the only one inside it to
    // leave out.
    return keyCode >= keycodes::rightCommand && keyCode <= keycodes::rightControl && keyCode != keycodes::capsLock;
}

nlohmann::json VoiceShortcut::toJSON() const {
    nlohmann::json payload = nlohmann::json::object();
    // The other kinds keep an empty object as payload, because fromJSON refuses a payload that is
    // not an object.
    if (kind_ == Kind::modifierKey || kind_ == Kind::keyCombo) payload["keyCode"] = keyCode_;
    if (kind_ == Kind::keyCombo) {
        nlohmann::json list = nlohmann::json::array();
        for (auto modifier : modifiers_) list.push_back(std::string(rawValue(modifier)));
        payload["modifiers"] = std::move(list);
    }
    // A list holding one string-and-value pair becomes an object with a single member, not an
    // array.
    return nlohmann::json{{caseName(kind_), std::move(payload)}};
}

VoiceShortcut VoiceShortcut::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) fail(VoiceShortcutDecodingError::Kind::typeMismatch, "Expected to decode Dictionary but found another type.");
    std::optional<Kind> chosen;
    int recognised = 0;
    for (const auto& [kind, name] : caseNames) {
        if (json.contains(name)) {
            chosen = kind;
            ++recognised;
        }
    }
    // Only known names are counted, so unknown extra members are ignored, while {} counts 0 and a
    // document with both "functionKey" and "keyCombo" counts 2; both are refused. Past this test a
    // kind has been chosen.
    if (recognised != 1) fail(VoiceShortcutDecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");

    const auto& payload = json.at(caseName(*chosen));
    if (!payload.is_object()) {
        fail(VoiceShortcutDecodingError::Kind::typeMismatch,
             std::string("Expected to decode Dictionary for \"") + caseName(*chosen) + "\".");
    }
    switch (*chosen) {
    case Kind::functionKey:
        return functionKey();
    case Kind::rightOptionKey:
        return rightOptionKey();
    case Kind::modifierKey:
        return modifierKey(decodeKeyCode(payload));
    case Kind::keyCombo: {
        // Decoded in its own statement because the order of function arguments is unspecified;
        // when both members are bad, the key code's error is the one reported.
        const KeyCode keyCode = decodeKeyCode(payload);
        return keyCombo(keyCode, decodeModifiers(payload));
    }
    }
    return defaultShortcut();
}

} // namespace kestrova
