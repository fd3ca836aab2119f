// What every X connection of the desktop adapters shares: opening a connection with Xlib's thread support on, and a
// process-wide error handler that records errors per connection instead of ending the process (Xlib's default), so
// an adapter can make a request synchronous and learn whether it failed (a taken key grab, a vanished window).
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace kestrova::linuxdesktop {

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// None when no X server answers at `name` (none: $DISPLAY).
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

// The atom named `name` on this connection (created when missing).
Atom atom(Display* display, const char* name);
std::string atomName(Display* display, Atom atom);

} // namespace kestrova::linuxdesktop
