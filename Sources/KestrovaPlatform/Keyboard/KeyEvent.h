// Key codes, modifier-flag bits and the input events that the keyboard paths deliver. Key codes are the platform's
// virtual key codes; flags use the bit layout of the system's event flags, device-dependent bits included.
#pragma once

#include <cstdint>

namespace kestrova {

using KeyCode = std::uint16_t;
using EventFlags = std::uint64_t;

namespace eventflags {
inline constexpr EventFlags maskAlphaShift = 0x10000; // Caps Lock
inline constexpr EventFlags maskShift = 0x20000;
inline constexpr EventFlags maskControl = 0x40000;
inline constexpr EventFlags maskAlternate = 0x80000; // Option
inline constexpr EventFlags maskCommand = 0x100000;
inline constexpr EventFlags maskNumericPad = 0x200000;
inline constexpr EventFlags maskSecondaryFn = 0x800000;
// Set on every event the hardware produces; carries no modifier meaning.
inline constexpr EventFlags maskNonCoalesced = 0x100;
// Device-dependent bits: which of the two physical keys of a modifier is down.
inline constexpr EventFlags deviceLeftControl = 0x1;
inline constexpr EventFlags deviceLeftShift = 0x2;
inline constexpr EventFlags deviceRightShift = 0x4;
inline constexpr EventFlags deviceLeftCommand = 0x8;
inline constexpr EventFlags deviceRightCommand = 0x10;
inline constexpr EventFlags deviceLeftOption = 0x20;
inline constexpr EventFlags deviceRightOption = 0x40;
inline constexpr EventFlags deviceRightControl = 0x2000;
} // namespace eventflags

namespace keycodes {
inline constexpr KeyCode escape = 53;
inline constexpr KeyCode rightCommand = 54;
inline constexpr KeyCode leftCommand = 55;
inline constexpr KeyCode leftShift = 56;
inline constexpr KeyCode capsLock = 57;
inline constexpr KeyCode leftOption = 58;
inline constexpr KeyCode leftControl = 59;
inline constexpr KeyCode rightShift = 60;
inline constexpr KeyCode rightOption = 61;
inline constexpr KeyCode rightControl = 62;
inline constexpr KeyCode function = 63;
} // namespace keycodes

// Event types, numbered as the system numbers them; an event mask has bit (1 << type) set for each type it takes.
enum class InputEventType : std::uint32_t {
    leftMouseDown = 1,
    rightMouseDown = 3,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    otherMouseDown = 25,
};

using EventMask = std::uint64_t;

constexpr EventMask eventMaskBit(InputEventType type) { return EventMask{1} << static_cast<std::uint32_t>(type); }
constexpr bool eventMaskContains(EventMask mask, InputEventType type) { return (mask & eventMaskBit(type)) != 0; }

// One event as an event monitor sees it. `timestamp` is the system uptime, in seconds, when the event happened;
// mouse events carry key code 0.
struct InputEvent {
    InputEventType type = InputEventType::keyDown;
    KeyCode keyCode = 0;
    EventFlags modifierFlags = 0;
    double timestamp = 0;

    bool operator==(const InputEvent&) const = default;
};

} // namespace kestrova
