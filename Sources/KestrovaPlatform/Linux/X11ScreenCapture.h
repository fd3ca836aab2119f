// The screen of an X11 desktop, as the screen context captures read it.
//
// Windows, front to back: with a window manager, its _NET_CLIENT_LIST_STACKING reversed (the client windows), under
// the override-redirect windows it does not manage (menus, tooltips, our panels); without one, the root's mapped
// children in stacking order. A window's owner is its _NET_WM_PID, its title _NET_WM_NAME (UTF-8) or else WM_NAME,
// its bounds its rectangle translated to root coordinates; only mapped, viewable windows are listed. Levels, in the
// window-server numbers the capture filters expect: 0 for ordinary windows, 20 for docks, 101 for another
// application's override-redirect windows, and for our own panels their level (normal 0, floating 3, mainMenu 24,
// statusWindow 25); desktop windows are left out. Windows are numbered by their X window id.
//
// Displays are the RandR monitors, numbered by their place in the server's list as X11Display numbers them, one
// pixel per point. Quartz coordinates here have their origin at the top-left corner of the primary monitor.
//
// Images: a display rectangle is read from the root through MIT-SHM (XShmGetImage), or XGetImage where shared memory
// is unavailable (a remote server); a window through its XComposite pixmap when a compositing manager owns
// _NET_WM_CM_S0, else as its rectangle of the root. Both are scaled to the requested size with pixman (bilinear) into
// the drawing layer's premultiplied ARGB image; 24-bit and 32-bit visuals alike. Our own panels never appear: those
// that overlap a grab of the root are taken off the screen for its moment, and the grab waits until what they
// covered has been repainted (XDamage reports), at most a fraction of a second.
//
// Screen Recording access: any X client may read the screen, so access is granted when the server answers and one
// pixel of the root can be read (at connection, and again after each request, which never waits for it); denied
// otherwise (no X server: a Wayland session without XWayland).
//
// Everything runs on the capture's own connection and thread. The synchronous calls wait for it with a deadline and
// answer nothing when it passes; the begin... captures answer from that thread.
#pragma once

#include <cstdint>
#include <memory>

#include "KestrovaPlatform/Linux/X11Display.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"

namespace kestrova {

class X11ScreenCapture final : public ScreenCapturePlatform {
public:
    // Never null: without an X server at `displayName` (none: $DISPLAY) every call answers denied or nothing.
    // `panels` is the display that shows our panels (none: no window is ours); it must outlive the capture.
    static std::unique_ptr<X11ScreenCapture> connect(std::shared_ptr<X11Display> panels,
                                                     const char* displayName = nullptr);
    // Names the display that shows our panels when the capture connected before that display (launch opens the
    // two side by side); before the capture's first use.
    void setPanels(std::shared_ptr<X11Display> panels);
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    bool preflightScreenCaptureAccess() const override;
    bool requestScreenCaptureAccess() override;
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() const override;
    std::optional<ShareableContent> shareableContent() override;
    std::shared_ptr<const drawing::Image> captureDisplay(const DisplayCaptureRequest& request) override;
    std::shared_ptr<const drawing::Image> captureWindow(const WindowCaptureRequest& request) override;
    void beginDisplayCapture(const DisplayCaptureRequest& request, ImageCompletion completion) override;
    void beginWindowCapture(const WindowCaptureRequest& request, ImageCompletion completion) override;

    // How the capture reads the desktop, as found at connection.
    bool usesSharedMemory() const;
    bool hasWindowManager() const;
    bool hasCompositingManager() const;

    struct State;

private:
    explicit X11ScreenCapture(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace kestrova
