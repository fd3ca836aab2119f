// The desktop that text insertion works on, handed over as one bundle of interfaces: other applications' fields,
// the pasteboard, synthesised keys, the front application, the selected-text service and the pointer. Either the
// real X11 desktop (LinuxDesktop) or the simulated one (SimulatedDesktop::interfaces) provides it.
#pragma once

#include <functional>

#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"
#include "KestrovaPlatform/Accessibility/SelectedTextRetriever.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Keyboard/KeyEventPoster.h"
#include "KestrovaPlatform/Pasteboard/Pasteboard.h"
#include "KestrovaPlatform/Workspace/Workspace.h"

namespace kestrova {

// Non-owning: every referenced object must outlive the users of the bundle.
struct InsertionDesktop {
    AccessibilityAPI& accessibility;
    Pasteboard& pasteboard;
    KeyEventPoster& keyEventPoster;
    Workspace& workspace;
    SelectedTextRetriever& selectedTextRetriever;
    // The pointer in window-system coordinates (origin bottom left, y upward).
    std::function<ScreenPoint()> mouseLocation;
    // Whether an accessibility call waits on the application it asks (the real desktop: up to its deadline when the
    // application is frozen), so the main thread must make it elsewhere; the simulated desktop answers at once.
    bool accessibilityWaitsOnApplications = false;
};

} // namespace kestrova
