/*
 * Runs startGtk() once through a function-local static; a failed start is not retried.
 */
#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

#include "KestrovaPlatform/LinuxShell/Internal/GtkStartup.h"

namespace kestrova::linuxshell {

bool ensureGtk() {
    static const bool ready = startGtk();
    return ready;
}

} // namespace kestrova::linuxshell
