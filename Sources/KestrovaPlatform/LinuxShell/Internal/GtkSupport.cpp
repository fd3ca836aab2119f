#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

#include <gtk/gtk.h>

namespace kestrova::linuxshell {

bool ensureGtk() {
    static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
}

} // namespace kestrova::linuxshell
