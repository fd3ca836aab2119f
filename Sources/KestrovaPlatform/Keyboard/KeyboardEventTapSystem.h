// Listen-only keyboard event taps at the hardware level: they see every key event of the session, whichever
// application is in front, and can neither change nor swallow one. Creating one needs the listen-event permission.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

// What a tap callback receives as its type: a key event type (10, 11, 12) or one of the two notices that the
// system disabled the tap.
namespace eventtaptypes {
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;
} // namespace eventtaptypes

// Runs on the main thread (the tap's source sits on the main run loop). Notices carry key code 0 and no flags.
using KeyboardEventTapCallback = std::function<void(std::uint32_t type, KeyCode keyCode, EventFlags flags)>;

// One created tap. Events reach its callback only while it is valid, on the main run loop and enabled.
class KeyboardEventTapPort {
public:
    virtual ~KeyboardEventTapPort() = default;
    virtual void addToMainRunLoop() = 0;
    virtual void removeFromMainRunLoop() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Ends the tap for good; later calls on the port do nothing.
    virtual void invalidate() = 0;
};

class KeyboardEventTapSystem {
public:
    virtual ~KeyboardEventTapSystem() = default;
    // A disabled, detached listen-only tap for the types in `mask`, inserted at the head; none when the process
    // may not listen to events.
    virtual std::shared_ptr<KeyboardEventTapPort> createListenOnlyTap(EventMask mask, KeyboardEventTapCallback callback) = 0;
};

} // namespace kestrova
