/*
 * Answers questions about the keyboard, pointer and front application at the moment of the call,
 * keeping no key state of its own. Key and extension queries go to the server over one connection
 * under the mutex; the front application comes from the workspace without that lock.
 */
#include "KestrovaPlatform/Linux/X11KeyState.h"

#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"

namespace kestrova {

using namespace linuxdesktop;

std::unique_ptr<X11KeyState> X11KeyState::connect(const X11Workspace& workspace, const char* displayName) {
    DisplayConnection display = openDisplay(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11KeyState>(new X11KeyState(workspace, std::move(display)));
}

bool X11KeyState::isKeyDown(KeyCode keyCode) const {
    std::optional<KeySym> keysym = keysymForKeyCode(keyCode);
    if (!keysym) return false;
    std::lock_guard lock(mutex_);
    Display* display = connection_.get();
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    int minimum = 0;
    int maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    // Any key that gives this keysym counts, whichever group it sits in.
    for (int code = minimum; code <= maximum; ++code) {
        // The keymap holds one bit per keycode: keycode 38 is bit 6 of byte 4. Keys that are up
        // are skipped before the costlier keysym lookup.
        if (!(keymap[code / 8] & (1 << (code % 8)))) continue;
        if (keyCodeForKeysym(keysymForXKeycode(display, static_cast<unsigned int>(code))) == keyCode) return true;
    }
    return false;
}

bool X11KeyState::preflightListenEventAccess() const {
    std::lock_guard lock(mutex_);
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    return XQueryExtension(connection_.get(), "XInputExtension", &opcode, &eventBase, &errorBase) == True;
}

std::optional<RunningApplicationInfo> X11KeyState::frontmostApplication() const {
    auto application = workspace_.frontmostApplication();
    if (!application) return std::nullopt;
    return RunningApplicationInfo{application->localizedName, application->bundleIdentifier};
}

ScreenPoint X11KeyState::mouseLocation() const {
    // Locking the weak pointer keeps the display alive during the call; once it is gone, the
    // server is asked instead.
    if (const auto display = display_.lock()) return display->mouseLocation();
    std::lock_guard lock(mutex_);
    Display* display = connection_.get();
    const auto point = queryPointer(display, DefaultRootWindow(display));
    if (!point) return ScreenPoint{};
    const int height = DisplayHeight(display, DefaultScreen(display));
    // X counts y downwards from the top: at height 1080, a pointer at y 100 gives 980.
    return ScreenPoint{double(point->x), double(height - point->y)};
}

} // namespace kestrova
