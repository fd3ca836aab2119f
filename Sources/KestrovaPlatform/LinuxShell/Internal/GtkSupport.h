#pragma once
// GTK is set up once, on the main thread, the first time the shell shows something (never at start-up, which it
// would slow down). GTK's accessibility bridge stays off in this process: it would take the process's one
// connection to the accessibility bus (libatspi keeps it process-wide) and use it from the main thread, while the
// accessibility thread that reads other applications' fields dispatches the same connection on its own context;
// libatspi is not made for two threads.

namespace kestrova::linuxshell {

// True when GTK could open the display; later calls answer the first one's result.
bool ensureGtk();

} // namespace kestrova::linuxshell
