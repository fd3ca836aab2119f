// The keyboard facilities the global shortcut monitor needs, handed over as one bundle. The application builds it
// from one provider (the simulated keyboard here, since this system has no global keyboard access of its own).
#pragma once

#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Keyboard/EventMonitorCenter.h"
#include "KestrovaPlatform/Keyboard/HotKeyCenter.h"
#include "KestrovaPlatform/Keyboard/KeyStateSource.h"
#include "KestrovaPlatform/Keyboard/KeyboardEventTapSystem.h"

namespace kestrova {

// Non-owning: every referenced object must outlive the users of the bundle.
struct KeyboardPlatform {
    KeyboardEventTapSystem& eventTaps;
    HotKeyCenter& hotKeys;
    EventMonitorCenter& eventMonitors;
    KeyStateSource& keyState;
    ListenEventAccess& listenEventAccess;
    DesktopContext& desktop;
};

} // namespace kestrova
