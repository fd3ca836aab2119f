// System-wide hot keys through key grabs on the root window. A combination is grabbed with every Caps Lock and
// Num Lock variant, so it works whichever lock is on; a combination another client holds is refused at
// registration (the grab's BadAccess, waited for). Modifiers: Command is Super, Option is Alt. The grabbed key
// reaches no application. Pressed and released notices go to every installed handler on the main queue; a held
// key's auto-repeat gives no further presses.
//
// Has an X connection and a thread of its own, apart from the raw-event listener's (see XInputKeyboardMonitor).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KestrovaPlatform/Keyboard/HotKeyCenter.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

namespace linuxdesktop {
class XEventThread;
}

class X11HotKeyCenter final : public HotKeyCenter {
public:
    static constexpr double callDeadlineSeconds = 2.0;

    // None when no X server answers at `displayName` (none: $DISPLAY).
    static std::unique_ptr<X11HotKeyCenter> connect(MainQueue& mainQueue, const char* displayName = nullptr);
    ~X11HotKeyCenter() override;
    X11HotKeyCenter(const X11HotKeyCenter&) = delete;
    X11HotKeyCenter& operator=(const X11HotKeyCenter&) = delete;

    std::optional<HotKeyHandlerRef> installHotKeyHandler(HotKeyEventHandler handler) override;
    void removeHotKeyHandler(HotKeyHandlerRef handler) override;
    std::optional<HotKeyRef> registerHotKey(KeyCode keyCode, std::uint32_t modifiers, HotKeyIdentity identity) override;
    void unregisterHotKey(HotKeyRef hotKey) override;

    struct State;

private:
    X11HotKeyCenter() = default;
    std::shared_ptr<State> state_;
    std::unique_ptr<linuxdesktop::XEventThread> thread_;
};

} // namespace kestrova
