/*
 * Opens the desktop's adapters in dependency order and hands them out in bundles. connect() gives
 * up at the first failed check, and the half-built desktop is destroyed on the way out. The
 * desktop goes on owning what the bundles refer to, so it must outlive their use.
 */
#include "KestrovaPlatform/Linux/LinuxDesktop.h"

namespace kestrova {

std::unique_ptr<LinuxDesktop> LinuxDesktop::connect(MainQueue& mainQueue, std::string* reason, const char* displayName) {
    auto fail = [&](const char* why) -> std::unique_ptr<LinuxDesktop> {
        if (reason) *reason = why;
        return nullptr;
    };
    std::unique_ptr<LinuxDesktop> desktop(new LinuxDesktop());
    desktop->workspace_ = X11Workspace::connect(displayName);
    if (!desktop->workspace_) return fail("no X server answers");
    // Needs the open workspace, so it cannot move above that check.
    desktop->keyState_ = X11KeyState::connect(*desktop->workspace_, displayName);
    desktop->clipboard_ = X11Clipboard::connect(displayName);
    if (!desktop->keyState_ || !desktop->clipboard_) return fail("the X server lacks the XFIXES extension");
    desktop->keys_ = XTestKeyEventPoster::connect(displayName);
    if (!desktop->keys_) return fail("the X server lacks the XTEST extension");
    desktop->monitor_ = XInputKeyboardMonitor::connect(mainQueue, displayName);
    if (!desktop->monitor_) return fail("the X server lacks XInput 2.2");
    desktop->hotKeys_ = X11HotKeyCenter::connect(mainQueue, displayName);
    if (!desktop->hotKeys_) return fail("no X server answers");
    // The raw pointer stays good for accessibility_'s whole life: members are destroyed in reverse
    // order and workspace_ is declared first.
    X11Workspace* workspace = desktop->workspace_.get();
    desktop->accessibility_ =
        std::make_unique<AtspiAccessibility>([workspace] { return workspace->frontmostProcessIdentifier(); });
    desktop->selection_ = std::make_unique<AtspiSelectedTextRetriever>(*desktop->accessibility_, mainQueue);
    return desktop;
}

LinuxDesktop::~LinuxDesktop() {
    // Null when connect() gave up before the clipboard was opened.
    if (clipboard_) clipboard_->handOverToClipboardManager();
}

InsertionDesktop LinuxDesktop::interfaces() {
    X11KeyState* state = keyState_.get();
    return InsertionDesktop{*accessibility_, *clipboard_, *keys_, *workspace_, *selection_,
                            [state] { return state->mouseLocation(); }, true};
}

KeyboardPlatform LinuxDesktop::keyboard() {
    // One monitor fills two roles here and one key state three.
    return KeyboardPlatform{*monitor_, *hotKeys_, *monitor_, *keyState_, *keyState_, *keyState_};
}

} // namespace kestrova
