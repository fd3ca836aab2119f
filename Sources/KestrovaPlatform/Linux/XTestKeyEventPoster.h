// Synthesised key events through XTest. A key code becomes the X key that gives its keysym in the current layout;
// the flags' modifiers are pressed before a key-down and released after its key-up, Command as Control (the
// editing shortcuts of X11 applications: Ctrl+V, Ctrl+A, Ctrl+Z, Ctrl+C), Option as Alt. A modifier already held
// is left alone. Safe from any thread (one connection, used under a lock).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KestrovaPlatform/Keyboard/KeyEventPoster.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"

namespace kestrova {

class XTestKeyEventPoster final : public KeyEventPoster {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY) or it lacks XTest.
    static std::unique_ptr<XTestKeyEventPoster> connect(const char* displayName = nullptr);

    bool postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) override;

private:
    explicit XTestKeyEventPoster(linuxdesktop::DisplayConnection display) : display_(std::move(display)) {}

    std::mutex mutex_;
    linuxdesktop::DisplayConnection display_;
    // The modifier keys we pressed for each key that is down, released with it.
    std::map<KeyCode, std::vector<unsigned int>> pressedModifiers_;
};

} // namespace kestrova
