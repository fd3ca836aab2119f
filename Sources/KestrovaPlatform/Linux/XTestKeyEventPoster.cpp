#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"

namespace kestrova {

using namespace linuxdesktop;

std::unique_ptr<XTestKeyEventPoster> XTestKeyEventPoster::connect(const char* displayName) {
    DisplayConnection display = openDisplay(displayName);
    if (!display) return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) return nullptr;
    return std::unique_ptr<XTestKeyEventPoster>(new XTestKeyEventPoster(std::move(display)));
}

bool XTestKeyEventPoster::postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) {
    std::optional<KeySym> keysym = keysymForKeyCode(keyCode);
    if (!keysym) return false;
    std::lock_guard lock(mutex_);
    Display* display = display_.get();
    const unsigned int key = xKeycodeForKeysym(display, *keysym);
    if (key == 0) return false;

    if (keyDown) {
        std::vector<KeySym> modifiers;
        if (flags & (eventflags::maskCommand | eventflags::maskControl)) modifiers.push_back(XK_Control_L);
        if (flags & eventflags::maskShift) modifiers.push_back(XK_Shift_L);
        if (flags & eventflags::maskAlternate) modifiers.push_back(XK_Alt_L);
        char keymap[32] = {};
        XQueryKeymap(display, keymap);
        std::vector<unsigned int> pressed;
        for (KeySym modifier : modifiers) {
            const unsigned int code = XKeysymToKeycode(display, modifier);
            if (code == 0 || code == key) continue;
            if (keymap[code / 8] & (1 << (code % 8))) continue;
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            pressed.push_back(code);
        }
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        auto& held = pressedModifiers_[keyCode];
        held.insert(held.end(), pressed.begin(), pressed.end());
    } else {
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        if (auto found = pressedModifiers_.find(keyCode); found != pressedModifiers_.end()) {
            for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
                XTestFakeKeyEvent(display, *it, False, CurrentTime);
            }
            pressedModifiers_.erase(found);
        }
    }
    XFlush(display);
    return true;
}

} // namespace kestrova
