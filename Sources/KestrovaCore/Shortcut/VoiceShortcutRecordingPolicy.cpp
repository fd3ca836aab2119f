/*
 * Decides which shortcut a recorded key event stands for. A key-down becomes a combination of its
 * key and the modifiers held; a flags change needs key code and flags together, as it reports
 * modifiers going down and up alike. The checks run from right Option over Fn to the other
 * modifiers, and the first match wins.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutRecordingPolicy.h"

namespace kestrova {

std::string_view description(VoiceShortcutRecordingEventType type) {
    return type == VoiceShortcutRecordingEventType::keyDown ? "keyDown" : "flagsChanged";
}

std::optional<VoiceShortcut> VoiceShortcutRecordingPolicy::shortcut(VoiceShortcutRecordingEventType eventType, KeyCode keyCode,
                                                                   EventFlags flags) {
    if (eventType == VoiceShortcutRecordingEventType::keyDown) {
        return VoiceShortcut::keyCombo(keyCode, VoiceShortcut::modifiers(flags));
    }
    const auto has = [flags](EventFlags flag) { return (flags & flag) != 0; };
    // The right Option key always records as itself, never as modifierKey(61), and wins over a held Fn.
    if (keyCode == VoiceShortcut::rightOptionKeyCode && has(eventflags::maskAlternate)) return VoiceShortcut::rightOptionKey();
    // Tests the flag, not the key code: left Shift pressed while Fn is held records Fn.
    if (has(eventflags::maskSecondaryFn)) return VoiceShortcut::functionKey();
    // Left Shift with maskShift set is a press and gives modifierKey; with the flag cleared it is
    // a release and gives none.
    switch (keyCode) {
    case keycodes::rightCommand:
    case keycodes::leftCommand:
        if (has(eventflags::maskCommand)) return VoiceShortcut::modifierKey(keyCode);
        break;
    case keycodes::leftShift:
    case keycodes::rightShift:
        if (has(eventflags::maskShift)) return VoiceShortcut::modifierKey(keyCode);
        break;
    case keycodes::leftOption:
        if (has(eventflags::maskAlternate)) return VoiceShortcut::modifierKey(keyCode);
        break;
    case keycodes::leftControl:
    case keycodes::rightControl:
        if (has(eventflags::maskControl)) return VoiceShortcut::modifierKey(keyCode);
        break;
    default:
        break;
    }
    return std::nullopt;
}

} // namespace kestrova
