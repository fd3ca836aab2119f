// The lowest input path of the shortcut monitor: a listen-only tap that sees every key-down, key-up and
// flags-changed event of the session, whichever application is in front, and never alters or swallows one.
// Main thread only. Without the listen-event permission the tap cannot be created and `start` returns false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "KestrovaPlatform/Keyboard/KeyboardEventTapSystem.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class GlobalKeyboardEventTap {
public:
    // The event type (10 key down, 11 key up, 12 flags changed), the key code and the flags exactly as the system
    // reports them, device-dependent bits included.
    using KeyboardEventCallback = std::function<void(std::uint32_t type, KeyCode keyCode, EventFlags flags)>;

    static constexpr EventMask eventMask = 0x1C00;

    // `system` and `mainQueue` must outlive the tap.
    GlobalKeyboardEventTap(KeyboardEventTapSystem& system, MainQueue& mainQueue);
    ~GlobalKeyboardEventTap();
    GlobalKeyboardEventTap(const GlobalKeyboardEventTap&) = delete;
    GlobalKeyboardEventTap& operator=(const GlobalKeyboardEventTap&) = delete;

    // Replaces any running tap. Each event reaches the callback in a later main-queue turn, in arrival order;
    // when the system disables the tap it is re-enabled at once (events in between are lost). False, with nothing
    // kept, when the tap cannot be created.
    bool start(KeyboardEventCallback onKeyboardEvent);
    // Safe when nothing runs. Events already queued are dropped.
    void stop();
    bool isRunning() const { return state_->eventTap != nullptr; }

private:
    // Queued hand-on blocks hold this weakly, so they do nothing once the tap object is gone.
    struct State {
        std::shared_ptr<KeyboardEventTapPort> eventTap;
        bool runLoopSourceAdded = false;
        KeyboardEventCallback onKeyboardEvent;
    };

    static void tapCallback(const std::weak_ptr<State>& weakState, MainQueue& mainQueue, std::uint32_t type, KeyCode keyCode,
                            EventFlags flags);

    KeyboardEventTapSystem& system_;
    MainQueue& mainQueue_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace kestrova
