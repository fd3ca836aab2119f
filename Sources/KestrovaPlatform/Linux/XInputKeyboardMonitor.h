// The session's raw key and button events through XInput2 on the root window: listen-only event taps and global
// event monitors. Every press and release of every keyboard reaches them whichever window has the focus (a key
// another client grabbed included); they can neither change nor swallow an event. Modifier keys produce
// flags-changed events; flags are the held modifiers' (tracked from the raw events) and Caps Lock's.
//
// Has an X connection and a thread of its own: the grabs of hot keys must not share it, or a grabbed key's raw
// release is lost. Events reach callbacks and handlers on the main queue. This application shows no window of its
// own here, so local monitors are kept but see no event.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "KestrovaPlatform/Keyboard/EventMonitorCenter.h"
#include "KestrovaPlatform/Keyboard/KeyboardEventTapSystem.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

namespace linuxdesktop {
class XEventThread;
}

class XInputKeyboardMonitor final : public KeyboardEventTapSystem, public EventMonitorCenter {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY) or it lacks XInput 2.2.
    static std::unique_ptr<XInputKeyboardMonitor> connect(MainQueue& mainQueue, const char* displayName = nullptr);
    ~XInputKeyboardMonitor() override;
    XInputKeyboardMonitor(const XInputKeyboardMonitor&) = delete;
    XInputKeyboardMonitor& operator=(const XInputKeyboardMonitor&) = delete;

    std::shared_ptr<KeyboardEventTapPort> createListenOnlyTap(EventMask mask, KeyboardEventTapCallback callback) override;
    std::optional<EventMonitorToken> addGlobalMonitor(EventMask mask, GlobalEventMonitorHandler handler) override;
    std::optional<EventMonitorToken> addLocalMonitor(EventMask mask, LocalEventMonitorHandler handler) override;
    void removeMonitor(EventMonitorToken token) override;

    struct Shared;

private:
    XInputKeyboardMonitor() = default;

    std::shared_ptr<Shared> shared_;
    linuxdesktop::DisplayConnection display_;
    std::unique_ptr<linuxdesktop::XEventThread> thread_;
};

} // namespace kestrova
