/*
 * Gives each modifier its event flag and its title symbol through two parallel switches, so a new
 * modifier needs a case in both.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutModifier.h"

namespace kestrova::voiceshortcutmodifier {

EventFlags cgFlag(VoiceShortcutModifier modifier) {
    switch (modifier) {
    case VoiceShortcutModifier::command: return eventflags::maskCommand;
    case VoiceShortcutModifier::shift: return eventflags::maskShift;
    case VoiceShortcutModifier::option: return eventflags::maskAlternate;
    case VoiceShortcutModifier::control: return eventflags::maskControl;
    }
    // No bit of an event can match 0, so such a value is never found among its flags.
    return 0;
}

std::string_view symbol(VoiceShortcutModifier modifier) {
    switch (modifier) {
    case VoiceShortcutModifier::command: return "⌘";
    case VoiceShortcutModifier::shift: return "⇧";
    case VoiceShortcutModifier::option: return "⌥";
    case VoiceShortcutModifier::control: return "⌃";
    }
    return "";
}

} // namespace kestrova::voiceshortcutmodifier
