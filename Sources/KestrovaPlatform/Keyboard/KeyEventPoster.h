// Posting synthesised key events at the system's event tap, as if typed on the keyboard; they reach whatever
// application is in front when they are posted.
#pragma once

#include <functional>
#include <string>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

class KeyEventPoster {
public:
    virtual ~KeyEventPoster() = default;
    // False when the event could not be created (nothing is posted then).
    virtual bool postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) = 0;
    // Types `text` (UTF-8) as presses of the keys that give its characters, whatever the keyboard layout, in the
    // background; `done` (on any thread) learns whether every character went out. False, and `done` never runs,
    // where typing is not supported.
    virtual bool typeText(const std::string& text, std::function<void(bool)> done) {
        (void)text;
        (void)done;
        return false;
    }
};

} // namespace kestrova
