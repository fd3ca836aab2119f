#include "KestrovaPlatform/Linux/Internal/X11Support.h"

#include <map>
#include <mutex>

namespace kestrova::linuxdesktop {

namespace {

std::mutex& trapMutex() {
    static std::mutex mutex;
    return mutex;
}

// Connections with a trap, and the first error each has collected; errors of other connections are ignored (the
// default handler would end the process for a request a peer made fail, such as a paste target that went away).
std::map<Display*, std::optional<int>>& traps() {
    static std::map<Display*, std::optional<int>> table;
    return table;
}

int recordError(Display* display, XErrorEvent* event) {
    std::lock_guard lock(trapMutex());
    auto found = traps().find(display);
    if (found != traps().end() && !found->second) found->second = event->error_code;
    return 0;
}

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordError);
    });
}

} // namespace

void DisplayCloser::operator()(Display* display) const {
    if (display) XCloseDisplay(display);
}

DisplayConnection openDisplay(const char* name) {
    prepareXlib();
    return DisplayConnection(XOpenDisplay(name));
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    std::lock_guard lock(trapMutex());
    traps()[display_] = std::nullopt;
}

XErrorTrap::~XErrorTrap() {
    XSync(display_, False);
    std::lock_guard lock(trapMutex());
    traps().erase(display_);
}

std::optional<int> XErrorTrap::sync() {
    XSync(display_, False);
    std::lock_guard lock(trapMutex());
    auto found = traps().find(display_);
    if (found == traps().end()) return std::nullopt;
    std::optional<int> error = found->second;
    found->second = std::nullopt;
    return error;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Display* display, Atom value) {
    if (value == None) return {};
    char* name = XGetAtomName(display, value);
    if (!name) return {};
    std::string result(name);
    XFree(name);
    return result;
}

} // namespace kestrova::linuxdesktop
