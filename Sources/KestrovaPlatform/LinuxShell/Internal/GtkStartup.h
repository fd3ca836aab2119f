// GTK's one-time set-up, shared by the shell and the windows module (which cannot link the shell's library).
//
// GTK would load the accessibility bridge, which attaches the accessibility bus's connection (a single one per
// process, inside libatspi) to the main thread's GLib context. This application reads other applications through
// that same connection on a thread of its own, and one connection dispatched from two threads corrupts libatspi's
// queues. So the bridge stays out: its switch is read only while GTK starts, and set back afterwards so that the
// programs this application starts keep the user's setting.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace kestrova::linuxshell {

// True when GTK could open the display. Main thread only.
inline bool startGtkWithoutAccessibilityBridge() {
    const char* previous = g_getenv("NO_AT_BRIDGE");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    if (kept) {
        g_setenv("NO_AT_BRIDGE", kept->c_str(), TRUE);
    } else {
        g_unsetenv("NO_AT_BRIDGE");
    }
    return ready;
}

} // namespace kestrova::linuxshell
