// Key state, listen access and the desktop at a key event, on X11: whether a key is down (XQueryKeymap, every
// keyboard of the session), whether key events can be listened to (the server answers and has XInput 2), the
// pointer (the overlay's display's, once it is given; else XQueryPointer, turned to origin-bottom-left coordinates
// of the first screen) and the front application (through the workspace). Safe from any thread (one connection,
// used under a lock).
#pragma once

#include <memory>
#include <mutex>

#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Keyboard/KeyStateSource.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"

namespace kestrova {

class X11KeyState final : public KeyStateSource, public ListenEventAccess, public DesktopContext {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY). `workspace` must outlive this object.
    static std::unique_ptr<X11KeyState> connect(const X11Workspace& workspace, const char* displayName = nullptr);

    bool isKeyDown(KeyCode keyCode) const override;
    bool preflightListenEventAccess() const override;
    // X11 asks nobody: access is there exactly when the input extension is.
    bool requestListenEventAccess() override { return preflightListenEventAccess(); }
    std::optional<RunningApplicationInfo> frontmostApplication() const override;
    ScreenPoint mouseLocation() const override;
    // From now on the pointer is the display's, which keeps it without asking the server and counts from the same
    // origin as the overlay's placements; while the display lives. Call before the key state is shared.
    void usePointerOf(std::weak_ptr<const DisplayPlatform> display) { display_ = std::move(display); }

private:
    X11KeyState(const X11Workspace& workspace, linuxdesktop::DisplayConnection connection)
        : workspace_(workspace), connection_(std::move(connection)) {}

    const X11Workspace& workspace_;
    mutable std::mutex mutex_;
    linuxdesktop::DisplayConnection connection_;
    std::weak_ptr<const DisplayPlatform> display_;
};

} // namespace kestrova
