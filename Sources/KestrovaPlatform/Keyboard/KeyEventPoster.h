// Posting synthesised key events at the system's event tap, as if typed on the keyboard; they reach whatever
// application is in front when they are posted.
#pragma once

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

class KeyEventPoster {
public:
    virtual ~KeyEventPoster() = default;
    // False when the event could not be created (nothing is posted then).
    virtual bool postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) = 0;
};

} // namespace kestrova
