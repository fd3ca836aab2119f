#pragma once
// GTK is set up once, on the main thread, the first time the shell shows something (never at start-up, which it
// would slow down).

namespace kestrova::linuxshell {

// True when GTK could open the display; later calls answer the first one's result.
bool ensureGtk();

} // namespace kestrova::linuxshell
