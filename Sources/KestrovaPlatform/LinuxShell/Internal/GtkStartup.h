// GTK's one-time set-up, shared by the shell and the windows module (which cannot link the shell's library).
//
// GTK starts its accessibility bridge while it initialises, so screen readers see our windows. The bridge takes
// libatspi's remembered connection to the accessibility bus and dispatches it from the main thread; the
// accessibility thread that reads other applications' fields must never share it, so libatspi forgets it here and
// that thread opens its own (Linux/Internal/AccessibilityBusHandOff.h).
#pragma once

#include <atspi/atspi.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "KestrovaPlatform/Linux/Internal/AccessibilityBusHandOff.h"

namespace kestrova::linuxshell {

// True when GTK could open the display. Main thread only.
inline bool startGtk() {
    const bool alreadyStarted = gdk_display_get_default() != nullptr;
    const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
    if (!opened || alreadyStarted) return opened;
    // The bridge does not start when the user switched it off, and then must not be given a connection here.
    const char* bridgeSwitch = std::getenv("NO_AT_BRIDGE");
    if (bridgeSwitch && std::atoi(bridgeSwitch) == 1) return opened;
    linuxdesktop::makeLibatspiForgetConnection(atspi_get_a11y_bus());
    return opened;
}

} // namespace kestrova::linuxshell
