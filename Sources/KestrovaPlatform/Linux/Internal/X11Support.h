// What every X connection of the desktop adapters shares: opening a connection with Xlib's thread support on, and a
// process-wide error handler that records errors per connection instead of ending the process (Xlib's default), so
// an adapter can make a request synchronous and learn whether it failed (a taken key grab, a vanished window).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::linuxdesktop {

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// None when no X server answers at `name` (none: $DISPLAY). Connections may be opened on several threads at once.
DisplayConnection openDisplay(const char* name = nullptr);

// Collects the X errors of one connection while it lives; the connection must be used by one thread meanwhile.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server to process every request sent so far, then answers the first error code they raised.
    std::optional<int> sync();

private:
    Display* display_;
};

// The XInput extension's major opcode (what its events carry) when the server offers XInput 2.2; none otherwise. This
// is the first XInput request of every connection: libXi creates its one process-wide record of the extension on
// first use without a lock, so connections opened on two threads at once would each create one, and the record
// overwritten would be lost with the connection registered in it. The first use is therefore made under a lock
// (as `openDisplay` makes libXext's first use).
std::optional<int> xinput22Opcode(Display* display);

// One RandR monitor in root coordinates (pixels).
struct MonitorGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string name;
    bool primary = false;
};

// The active RandR monitors in the server's order, or the whole root as one monitor when RandR lists none. A
// monitor's place in this list is what numbers it for the session.
std::vector<MonitorGeometry> readMonitors(Display* display, Window root);

// Where the pointer is, in root coordinates (pixels): a round trip to the server. None when it is on another
// screen of the display.
struct RootPoint {
    int x = 0;
    int y = 0;
};
std::optional<RootPoint> queryPointer(Display* display, Window root);

// The 32-bit items of a window property of `type` (CARDINAL, WINDOW, ATOM), none when it is missing.
std::optional<std::vector<unsigned long>> cardinals(Display* display, Window window, Atom property, Atom type);
// A property of 8-bit items (STRING, UTF8_STRING), none when it is missing.
std::optional<std::string> stringProperty(Display* display, Window window, Atom property);
// The process a window names in _NET_WM_PID, none when it names none.
std::optional<std::int32_t> windowProcess(Display* display, Window window);
// The window's parent (None for the root), none when the window is gone.
std::optional<Window> parentWindow(Display* display, Window window);
// The child of the root that holds `window`: the top-level window, or the window manager's frame around it. None
// for the root itself, PointerRoot or None, or a window that is gone.
Window topLevelOf(Display* display, Window window);
// Whether an EWMH window manager announces itself on the root (_NET_SUPPORTING_WM_CHECK).
bool hasWindowManager(Display* display);

// The atom named `name` on this connection (created when missing).
Atom atom(Display* display, const char* name);
std::string atomName(Display* display, Atom atom);

} // namespace kestrova::linuxdesktop
