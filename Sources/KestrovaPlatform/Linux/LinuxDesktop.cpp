#include "KestrovaPlatform/Linux/LinuxDesktop.h"

#include <thread>
#include <vector>

namespace kestrova {

std::unique_ptr<LinuxDesktop> LinuxDesktop::connect(MainQueue& mainQueue, std::string* reason, const char* displayName) {
    auto fail = [&](const char* why) -> std::unique_ptr<LinuxDesktop> {
        if (reason) *reason = why;
        return nullptr;
    };
    std::unique_ptr<LinuxDesktop> desktop(new LinuxDesktop());
    // Each adapter's connection costs several round trips to the server, which launch waits for: they are opened
    // side by side (Xlib's thread support is turned on once, by whichever opens first). The key state reads through
    // the workspace, so it follows it on the same thread.
    {
        std::vector<std::jthread> opening;
        opening.emplace_back([&] {
            desktop->workspace_ = X11Workspace::connect(displayName);
            if (desktop->workspace_) desktop->keyState_ = X11KeyState::connect(*desktop->workspace_, displayName);
        });
        opening.emplace_back([&] { desktop->clipboard_ = X11Clipboard::connect(displayName); });
        opening.emplace_back([&] { desktop->keys_ = XTestKeyEventPoster::connect(displayName); });
        opening.emplace_back([&] { desktop->monitor_ = XInputKeyboardMonitor::connect(mainQueue, displayName); });
        opening.emplace_back([&] { desktop->hotKeys_ = X11HotKeyCenter::connect(mainQueue, displayName); });
    }
    if (!desktop->workspace_) return fail("no X server answers");
    if (!desktop->keyState_ || !desktop->clipboard_) return fail("the X server lacks the XFIXES extension");
    if (!desktop->keys_) return fail("the X server lacks the XTEST extension");
    if (!desktop->monitor_) return fail("the X server lacks XInput 2.2");
    if (!desktop->hotKeys_) return fail("no X server answers");
    X11Workspace* workspace = desktop->workspace_.get();
    desktop->accessibility_ =
        std::make_unique<AtspiAccessibility>([workspace] { return workspace->frontmostProcessIdentifier(); });
    desktop->selection_ = std::make_unique<AtspiSelectedTextRetriever>(*desktop->accessibility_, mainQueue);
    return desktop;
}

LinuxDesktop::~LinuxDesktop() {
    if (clipboard_) clipboard_->handOverToClipboardManager();
}

InsertionDesktop LinuxDesktop::interfaces() {
    X11KeyState* state = keyState_.get();
    return InsertionDesktop{*accessibility_, *clipboard_, *keys_, *workspace_, *selection_,
                            [state] { return state->mouseLocation(); }, true};
}

KeyboardPlatform LinuxDesktop::keyboard() {
    return KeyboardPlatform{*monitor_, *hotKeys_, *monitor_, *keyState_, *keyState_, *keyState_};
}

} // namespace kestrova
