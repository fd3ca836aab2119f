/*
 * Opens X connections that several threads can use, collects their request errors, and wraps
 * common queries about the pointer, monitors, windows and atoms. Opening the first connection
 * installs a process-wide error handler, which files an error under its connection if an
 * XErrorTrap is registered there and drops it otherwise. A trap's sync() waits for the server and
 * takes the recorded error out. The queries report a failure through their return value and free
 * what Xlib allocated before they return.
 */
#include "KestrovaPlatform/Linux/Internal/X11Support.h"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <mutex>

namespace kestrova::linuxdesktop {

namespace {

// Guards traps(). The error handler takes it while Xlib reads replies, so no Xlib call may be made
// with it held.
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
    // Only the first error is kept until sync() takes it; later ones are often just its
    // consequences.
    if (found != traps().end() && !found->second) found->second = event->error_code;
    return 0;
}

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Must come before any other Xlib call in the process.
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
    DisplayConnection connection(XOpenDisplay(name));
    if (connection) {
        // libXext keeps one process-wide record of the generic event extension, which every extension's set-up on any
        // connection goes through, and creates it on first use without a lock: connections opened on several threads
        // at once (as launch opens them) would each create one, and the record overwritten would be lost with the
        // connection registered in it. The first connection creates it, once for all, before any extension request.
        static std::once_flag created;
        // Other threads opening a connection wait here until the first has finished. A failed open
        // never gets this far, so it does not use up the flag.
        std::call_once(created, [&connection] {
            int eventBase = 0;
            int errorBase = 0;
            (void)XGEQueryExtension(connection.get(), &eventBase, &errorBase);
        });
    }
    return connection;
}

std::optional<int> xinput22Opcode(Display* display) {
    static std::mutex firstUse;
    std::lock_guard lock(firstUse);
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &eventBase, &errorBase)) return std::nullopt;
    // The version asked for goes in, and the version the server supports comes back in the same
    // variables.
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return std::nullopt;
    return opcode;
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    std::lock_guard lock(trapMutex());
    // The table has one entry per connection, so a connection can have only one trap at a time.
    traps()[display_] = std::nullopt;
}

XErrorTrap::~XErrorTrap() {
    // Errors of requests still under way must arrive while the entry exists. This runs before the
    // mutex is taken, because the handler locks it too and would deadlock.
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
    // Clearing the entry makes each answer cover only the requests since the last one: a refused
    // key grab gives BadAccess (10) once, and the next sync() gives none unless something else
    // failed.
    found->second = std::nullopt;
    return error;
}

std::optional<RootPoint> queryPointer(Display* display, Window root) {
    Window rootReturn = None;
    Window child = None;
    RootPoint point;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    // Xlib writes all of these results; only the root coordinates are used.
    if (!XQueryPointer(display, root, &rootReturn, &child, &point.x, &point.y, &x, &y, &mask)) return std::nullopt;
    return point;
}

std::vector<MonitorGeometry> readMonitors(Display* display, Window root) {
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
    std::vector<MonitorGeometry> monitors;
    for (int i = 0; i < count; ++i) {
        monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height,
                            info[i].name != None ? atomName(display, info[i].name) : "", info[i].primary != 0});
    }
    if (info) XRRFreeMonitors(info);
    // Callers thus get at least one monitor, marked primary, even without RandR's help.
    if (monitors.empty()) {
        const int screen = DefaultScreen(display);
        monitors.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), "screen", true});
    }
    return monitors;
}

// The 32-bit items of a window property (CARDINAL, WINDOW), none when missing.
std::optional<std::vector<unsigned long>> cardinals(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 1024 items are read and a longer property is cut
    // there.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format, &count, &remaining,
                           &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::vector<unsigned long>> values;
    if (data && actualType == type && format == 32) {
        // Xlib hands over 32-bit items as an array of long, which is 8 bytes each on 64-bit Linux;
        // reading them as 32-bit integers would give wrong values.
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.emplace(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

std::optional<std::string> stringProperty(Display* display, Window window, Atom property) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // 4096 units of 32 bits: at most 16384 bytes.
    if (XGetWindowProperty(display, window, property, 0, 4096, False, AnyPropertyType, &actualType, &format, &count,
                           &remaining, &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    // Built from the count, so NUL bytes inside survive, such as the one between the two strings
    // of WM_CLASS. The bytes are not converted, whatever type the property has.
    if (data && format == 8) value.emplace(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return value;
}

std::optional<std::int32_t> windowProcess(Display* display, Window window) {
    auto values = cardinals(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
    // A property that exists but is empty gives an empty list, and process 0 counts as none.
    if (!values || values->empty() || (*values)[0] == 0) return std::nullopt;
    return static_cast<std::int32_t>((*values)[0]);
}

std::optional<Window> parentWindow(Display* display, Window window) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    // The list of children is not needed, but Xlib allocates it and it must be freed.
    if (children) XFree(children);
    return parent;
}

Window topLevelOf(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    // Climbs one parent per step, each a round trip: for a button inside a client window inside a
    // frame, the frame is returned, since its parent is the root. The limit of 32 steps bounds the
    // climb while windows are being moved between parents.
    for (int depth = 0; window != None && window != PointerRoot && window != root && depth < 32; ++depth) {
        const std::optional<Window> parent = parentWindow(display, window);
        if (!parent) return None;
        if (*parent == root) return window;
        window = *parent;
    }
    return None;
}

bool hasWindowManager(Display* display) {
    const Window root = DefaultRootWindow(display);
    auto check = cardinals(display, root, atom(display, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    // Any nonzero window id counts; the window it names is not looked up.
    return check && !check->empty() && (*check)[0] != 0;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Display* display, Atom value) {
    // None is no valid atom, and asking the server for its name would raise an error.
    if (value == None) return {};
    char* name = XGetAtomName(display, value);
    if (!name) return {};
    std::string result(name);
    XFree(name);
    return result;
}

} // namespace kestrova::linuxdesktop
