// How two users of libatspi in this process get a connection to the accessibility bus each.
//
// libatspi remembers the one connection it opened (atspi_get_a11y_bus) and hands it to every later caller: GTK's
// accessibility bridge, which answers screen readers from the main thread, and the accessibility thread, which reads
// other applications' fields. One connection dispatched from two threads runs each side's handlers on the other's
// thread and corrupts libatspi's queues. So whoever takes the remembered connection makes libatspi forget it at
// once; the next caller then opens a connection of its own. Each keeps the connection it took (libatspi's reader
// functions use the one atspi_init took, the bridge the one it took at its start). Header-only: the windows module
// shares it and links none of the areas.
#pragma once

#include <dbus/dbus.h>

namespace kestrova::linuxdesktop {

// libatspi keeps its remembered connection as a weak reference: a data slot of the connection that holds the
// connection itself, whose free function clears the remembered pointer. Replacing that slot's data runs the free
// function, and libatspi opens a new connection the next time one is asked for. The connection stays open for
// whoever holds it. Returns whether libatspi had remembered `connection`.
inline bool makeLibatspiForgetConnection(DBusConnection* connection) {
    if (!connection) return false;
    // Slot numbers are small: a process allocates a handful. A slot beyond the connection's list reads as empty.
    constexpr dbus_int32_t slotsToSearch = 64;
    for (dbus_int32_t slot = 0; slot < slotsToSearch; ++slot) {
        if (dbus_connection_get_data(connection, slot) == connection) {
            dbus_connection_set_data(connection, slot, nullptr, nullptr);
            return true;
        }
    }
    return false;
}

} // namespace kestrova::linuxdesktop
