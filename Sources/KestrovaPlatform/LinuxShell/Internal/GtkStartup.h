// GTK's one-time set-up, shared by the shell and the windows module (which cannot link the shell's library).
//
// GTK would load the accessibility bridge, which attaches the accessibility bus's connection (a single one per
// process, inside libatspi) to the main thread's GLib context. This application reads other applications through
// that same connection on a thread of its own, and one connection dispatched from two threads corrupts libatspi's
// queues. So the bridge stays out. GTK reads its switch when it first sets up accessibility, which may come after
// start-up, so the switch stays set; the programs this application starts get the environment it captured at launch.
#pragma once

#include <gtk/gtk.h>

namespace kestrova::linuxshell {

// True when GTK could open the display. Main thread only.
inline bool startGtkWithoutAccessibilityBridge() {
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

} // namespace kestrova::linuxshell
