#pragma once
// GTK is set up once, on the main thread: on a turn of its own once the tray item has been handed to the thread
// that exports it (so the tray never waits for it), or before, the first time the shell shows something.

namespace kestrova::linuxshell {

// True when GTK could open the display; later calls answer the first one's result.
bool ensureGtk();

} // namespace kestrova::linuxshell
