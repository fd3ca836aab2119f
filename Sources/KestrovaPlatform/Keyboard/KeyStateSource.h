// Polling of physical key state and the listen-event (Input Monitoring) permission check.
#pragma once

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

class KeyStateSource {
public:
    virtual ~KeyStateSource() = default;
    // Whether the key is down in the combined state of every keyboard of the session.
    virtual bool isKeyDown(KeyCode keyCode) const = 0;
};

class ListenEventAccess {
public:
    virtual ~ListenEventAccess() = default;
    // Whether this process may listen to the session's key events; asks nothing of the user.
    virtual bool preflightListenEventAccess() const = 0;
    // Asks for that access (the system may prompt); answers whether it is granted now.
    virtual bool requestListenEventAccess() = 0;
};

} // namespace kestrova
