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
};

} // namespace kestrova
