// System-registered hot keys: a key combination that the system reports to this application wherever the user
// presses it, through a handler installed on the application's event target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

namespace carbonmodifiers {
inline constexpr std::uint32_t command = 256;
inline constexpr std::uint32_t shift = 512;
inline constexpr std::uint32_t option = 2048;
inline constexpr std::uint32_t control = 4096;
} // namespace carbonmodifiers

namespace hotkeyeventkinds {
inline constexpr std::uint32_t pressed = 5;
inline constexpr std::uint32_t released = 6;
} // namespace hotkeyeventkinds

// Four-character signature and number that name a hot key.
struct HotKeyIdentity {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const HotKeyIdentity&) const = default;
};

constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16)
        | (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

struct HotKeyHandlerRef {
    std::uint64_t value = 0;
    bool operator==(const HotKeyHandlerRef&) const = default;
};

struct HotKeyRef {
    std::uint64_t value = 0;
    bool operator==(const HotKeyRef&) const = default;
};

// Called on the main thread with the hot-key event kind (pressed 5, released 6) of any hot key of the application.
using HotKeyEventHandler = std::function<void(std::uint32_t eventKind)>;

class HotKeyCenter {
public:
    virtual ~HotKeyCenter() = default;
    // Installs a handler for hot-key pressed and released events; none when the system refuses.
    virtual std::optional<HotKeyHandlerRef> installHotKeyHandler(HotKeyEventHandler handler) = 0;
    virtual void removeHotKeyHandler(HotKeyHandlerRef handler) = 0;
    // Registers the combination of `keyCode` and the carbonmodifiers bits; none when it cannot be registered
    // (for example when another application holds the same combination).
    virtual std::optional<HotKeyRef> registerHotKey(KeyCode keyCode, std::uint32_t modifiers, HotKeyIdentity identity) = 0;
    virtual void unregisterHotKey(HotKeyRef hotKey) = 0;
};

} // namespace kestrova
