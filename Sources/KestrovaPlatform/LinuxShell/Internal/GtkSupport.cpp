#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace kestrova::linuxshell {

bool ensureGtk() {
    static const bool ready = [] {
        // Read by GTK while it initialises, and then taken away again: programs we start (a browser through
        // xdg-open) keep their own accessibility.
        const gchar* given = g_getenv("NO_AT_BRIDGE");
        const std::optional<std::string> previous = given ? std::optional<std::string>(given) : std::nullopt;
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
        if (previous) {
            g_setenv("NO_AT_BRIDGE", previous->c_str(), TRUE);
        } else {
            g_unsetenv("NO_AT_BRIDGE");
        }
        return opened;
    }();
    return ready;
}

} // namespace kestrova::linuxshell
