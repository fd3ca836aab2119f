// The real X11 desktop, assembled: every adapter with its own connection (accessibility over AT-SPI, the
// clipboard, key posting, the raw-event listener, hot-key grabs, key state, the workspace), handed out as the
// bundles the application takes. When it goes, a clipboard that holds the user's own items (put back after a
// paste) is handed to the clipboard manager, if one runs, so it outlives the process.
#pragma once

#include <memory>
#include <string>

#include "KestrovaPlatform/Keyboard/KeyboardPlatform.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/AtspiSelectedTextRetriever.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"
#include "KestrovaPlatform/Linux/X11HotKeyCenter.h"
#include "KestrovaPlatform/Linux/X11KeyState.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "KestrovaPlatform/Linux/XInputKeyboardMonitor.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Workspace/InsertionDesktop.h"

namespace kestrova {

class LinuxDesktop {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY) or it lacks an extension the adapters need;
    // `reason` then says which. `mainQueue` must outlive the desktop.
    static std::unique_ptr<LinuxDesktop> connect(MainQueue& mainQueue, std::string* reason = nullptr,
                                                 const char* displayName = nullptr);
    ~LinuxDesktop();
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    // The pointer the shortcut's records and the answers' anchors read becomes the overlay's display's. Before
    // the bundles are handed out.
    void usePointerOf(std::weak_ptr<const DisplayPlatform> display) { keyState_->usePointerOf(std::move(display)); }
    InsertionDesktop interfaces();
    KeyboardPlatform keyboard();
    X11Clipboard& clipboard() { return *clipboard_; }
    X11Workspace& workspace() { return *workspace_; }

private:
    LinuxDesktop() = default;

    std::unique_ptr<X11Workspace> workspace_;
    std::unique_ptr<X11KeyState> keyState_;
    std::unique_ptr<X11Clipboard> clipboard_;
    std::unique_ptr<XTestKeyEventPoster> keys_;
    std::unique_ptr<XInputKeyboardMonitor> monitor_;
    std::unique_ptr<X11HotKeyCenter> hotKeys_;
    std::unique_ptr<AtspiAccessibility> accessibility_;
    std::unique_ptr<AtspiSelectedTextRetriever> selection_;
};

} // namespace kestrova
