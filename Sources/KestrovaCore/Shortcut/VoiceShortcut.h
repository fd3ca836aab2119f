// The global voice shortcut: which key, modifier key or key combination the user presses to dictate; its JSON form,
// its title and the rules by which a key event is a press or a release of it. An immutable value.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaCore/Shortcut/VoiceShortcutModifier.h"
#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

// Why a stored shortcut could not be read.
class VoiceShortcutDecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, keyNotFound, dataCorrupted };
    VoiceShortcutDecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class VoiceShortcut {
public:
    // Declaration order.
    enum class Kind { functionKey, rightOptionKey, modifierKey, keyCombo };

    static constexpr KeyCode rightOptionKeyCode = 61;

    static VoiceShortcut functionKey() { return VoiceShortcut(Kind::functionKey, 0, {}); }
    static VoiceShortcut rightOptionKey() { return VoiceShortcut(Kind::rightOptionKey, 0, {}); }
    static VoiceShortcut modifierKey(KeyCode keyCode) { return VoiceShortcut(Kind::modifierKey, keyCode, {}); }
    static VoiceShortcut keyCombo(KeyCode keyCode, VoiceShortcutModifierSet modifiers) {
        return VoiceShortcut(Kind::keyCombo, keyCode, std::move(modifiers));
    }
    // The right Option key.
    static VoiceShortcut defaultShortcut() { return rightOptionKey(); }

    Kind kind() const { return kind_; }
    bool isKeyCombo() const { return kind_ == Kind::keyCombo; }
    // The payload key code of `modifierKey` and `keyCombo`; 0 for the other kinds.
    KeyCode keyCode() const { return keyCode_; }
    // The modifiers of `keyCombo`; empty for the other kinds.
    const VoiceShortcutModifierSet& modifiers() const { return modifiers_; }

    // The title in the interface language stored in the standard user defaults, read at every call.
    std::string displayTitle() const;
    // "Right Alt" / "右 Alt", "Right ⌘" / "右 ⌘", "⌃⌥ Space", "K", "Key 18", ...
    std::string displayTitle(VoiceInterfaceLanguage language) const;

    // Whether a flags-changed event is the press / the release of this shortcut's key.
    bool matchesModifierKeyPress(KeyCode keyCode, EventFlags flags) const;
    bool matchesModifierKeyRelease(KeyCode keyCode, EventFlags flags) const;
    // Whether a key-down event is this combination (exactly these modifiers; Caps Lock and Fn are not looked at).
    bool matchesKeyEvent(KeyCode keyCode, EventFlags flags) const;
    // Whether a key-up event releases this combination (modifiers are not looked at).
    bool matchesKeyReleaseEvent(KeyCode keyCode) const;

    // The flag bit a modifier key sets while down; empty for Caps Lock, Fn and every other key.
    static EventFlags modifierFlag(KeyCode keyCode);
    static VoiceShortcutModifierSet modifiers(EventFlags flags);
    // 54, 55, 56, 58, 59, 60, 61, 62 (not Caps Lock, not Fn).
    static bool isModifierKeyCode(KeyCode keyCode);

    // {"rightOptionKey":{}}, {"modifierKey":{"keyCode":61}}, {"keyCombo":{"keyCode":40,"modifiers":["command"]}}, ...
    nlohmann::json toJSON() const;
    // Throws VoiceShortcutDecodingError.
    static VoiceShortcut fromJSON(const nlohmann::json& json);

    bool operator==(const VoiceShortcut&) const = default;

private:
    VoiceShortcut(Kind kind, KeyCode keyCode, VoiceShortcutModifierSet modifiers)
        : kind_(kind), keyCode_(keyCode), modifiers_(std::move(modifiers)) {}

    Kind kind_;
    KeyCode keyCode_;
    VoiceShortcutModifierSet modifiers_;
};

} // namespace kestrova
