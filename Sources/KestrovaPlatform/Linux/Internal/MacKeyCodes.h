// The key codes and flags the keyboard interfaces carry (the ANSI layout's virtual key codes and the event flags'
// bit layout) against X keysyms. Letters, digits and punctuation are named by the keysym their key gives without
// modifiers; Command is the Super key, Option the Alt key.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <set>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova::linuxdesktop {

std::optional<KeySym> keysymForKeyCode(KeyCode keyCode);
// Lower-case keysyms for letters; none for keys the table does not know.
std::optional<KeyCode> keyCodeForKeysym(KeySym keysym);
bool isModifierKeyCode(KeyCode keyCode);
// The flags an event carries while `modifiersDown` (modifier key codes) are held and Caps Lock is on or off,
// device-dependent bits included.
EventFlags flagsForModifiers(const std::set<KeyCode>& modifiersDown, bool capsLockOn);

// The X keycode that gives `keysym` in the keyboard's current group, else in any group; 0 when none does.
unsigned int xKeycodeForKeysym(Display* display, KeySym keysym);
// The keysym of an X keycode without modifiers, in the current group.
KeySym keysymForXKeycode(Display* display, unsigned int keycode);

} // namespace kestrova::linuxdesktop
