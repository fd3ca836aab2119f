// The pointer moved by a connection of the test's own, as the user's mouse moves it (XTest's device) or as another
// program warps it, in X coordinates; and a server that connection holds, as a busy client can. Include after gtest.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kestrova::desktoptesting {

class PointerMover {
public:
    PointerMover() : display_(XOpenDisplay(nullptr)) {}
    ~PointerMover() {
        if (display_) XCloseDisplay(display_);
    }
    PointerMover(const PointerMover&) = delete;
    PointerMover& operator=(const PointerMover&) = delete;

    Display* display() const { return display_; }
    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    void warp(int x, int y) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }
    void tapShift() {
        const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
        XTestFakeKeyEvent(display_, shift, True, CurrentTime);
        XTestFakeKeyEvent(display_, shift, False, CurrentTime);
        XSync(display_, False);
    }
    // While the server is held, it serves no other client's requests (a window manager holds it during some moves).
    void holdServer() {
        XGrabServer(display_);
        XSync(display_, False);
    }
    void releaseServer() {
        XUngrabServer(display_);
        XSync(display_, False);
    }

private:
    Display* display_;
};

} // namespace kestrova::desktoptesting
