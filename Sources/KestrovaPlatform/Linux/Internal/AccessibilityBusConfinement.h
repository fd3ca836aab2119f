// Keeps every D-Bus connection that libatspi opens for the accessibility thread on that thread's own GLib context,
// from the moment it is set up.
//
// libatspi attaches the accessibility bus (in atspi_init) and each application's private connection (when the
// application first answers) to the process's default context, which the main thread iterates for GTK. Moving a
// connection to the accessibility thread's context afterwards leaves a window in which the main thread watches and
// dispatches a connection the accessibility thread is using: libdbus then handles a watch the other thread has just
// freed ("dbus_watch_handle ... assertion watch != NULL") or runs libatspi's handlers on the wrong thread. GTK's
// accessibility bridge, on the main thread, also tells libatspi to switch "its" context around a re-entrant call,
// which would move the accessibility thread's connections to the main thread.
//
// So the executable defines the two libatspi entry points involved; the dynamic linker resolves every call to them to
// these definitions, libatspi's own calls included, and they pass on to libatspi's:
// - atspi_dbus_connection_setup_with_g_main, called on the accessibility thread for the default context, sets the
//   connection up on that thread's context instead; any other call is passed on unchanged (the bridge's own
//   connection stays with the main thread);
// - atspi_set_main_context from any thread but the accessibility thread is ignored: libatspi's client state belongs
//   to that thread, and the bridge moves its own connections itself.
#pragma once

typedef struct _GMainContext GMainContext;

namespace kestrova::linuxdesktop {

// Makes the calling thread the accessibility thread, whose libatspi connections live on `context`. Call once, on
// that thread, before it first calls libatspi.
void confineAccessibilityConnectionsTo(GMainContext* context);

// Connections set up on the accessibility thread's context instead of the default one so far (tests and logs).
unsigned confinedConnectionSetups();

} // namespace kestrova::linuxdesktop
