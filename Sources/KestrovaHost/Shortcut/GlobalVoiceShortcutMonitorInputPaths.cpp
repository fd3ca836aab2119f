// The input paths of the shortcut monitor (registered hot key, event monitors, event tap), how each classifies a
// key event, and the shortcut-log lines they write.
#include <cmath>

#include "KestrovaHost/Shortcut/GlobalVoiceShortcutMonitor.h"

namespace kestrova {

namespace {

// Monitor events are reduced to these five modifier bits before matching, so the Caps Lock and
// left/right device bits that AppKit can also set never reach the matching calls made from
// `handle`.
constexpr EventFlags normalisedFlagBits = eventflags::maskCommand | eventflags::maskShift | eventflags::maskAlternate
    | eventflags::maskControl | eventflags::maskSecondaryFn;
// In these masks bit n selects NSEvent type n: 0xC00 is bits 10 and 11, key down and key up.
constexpr EventMask keyUpDownMask = 0xC00;
constexpr EventMask flagsChangedMask = 0x1000;
// Bits 1, 3 and 25: left, right and other mouse button down.
constexpr EventMask mouseDownMask = 0x200000A;
// Bits 10 to 12, so one local monitor covers what the two global key masks cover together (0xC00 |
// 0x1000).
constexpr EventMask localKeyMask = 0x1C00;
constexpr HotKeyIdentity shortcutHotKeyIdentity{fourCharCode("KTRA"), 1};

bool isShiftKey(KeyCode keyCode) { return keyCode == keycodes::leftShift || keyCode == keycodes::rightShift; }

// An event type without a name here is written as its decimal number, so type 5 becomes "5".
std::string eventTypeName(std::uint32_t type) {
    switch (type) {
    case eventtaptypes::keyDown: return "key_down";
    case eventtaptypes::keyUp: return "key_up";
    case eventtaptypes::flagsChanged: return "flags_changed";
    default: return std::to_string(type);
    }
}

} // namespace

// Carbon uses its own modifier bits, so the set is translated one member at a time and OR-ed:
// command plus shift gives 256 | 512 = 768, and an empty set gives 0.
std::uint32_t GlobalVoiceShortcutMonitor::carbonModifierFlags(const VoiceShortcutModifierSet& modifiers) {
    std::uint32_t flags = 0;
    for (auto modifier : modifiers) {
        switch (modifier) {
        case VoiceShortcutModifier::command: flags |= carbonmodifiers::command; break;
        case VoiceShortcutModifier::shift: flags |= carbonmodifiers::shift; break;
        case VoiceShortcutModifier::option: flags |= carbonmodifiers::option; break;
        case VoiceShortcutModifier::control: flags |= carbonmodifiers::control; break;
        }
    }
    return flags;
}

// Ends with both the handler and the hot key in place, or with neither. A shortcut that is no key
// combination is turned down before anything is touched, so an existing registration stays as it
// was.
bool GlobalVoiceShortcutMonitor::registerCarbonHotKey(const VoiceShortcut& shortcut) {
    if (!shortcut.isKeyCombo()) return false;
    unregisterCarbonHotKey();
    // The handler goes in before the hot key so that the first press already has a receiver. It
    // tests the weak token before using `this`, because the callback may arrive after the monitor
    // is gone.
    carbonEventHandlerRef_ = platform_.hotKeys.installHotKeyHandler([this, weak = std::weak_ptr<int>(alive_)](std::uint32_t kind) {
        if (weak.expired()) return;
        runInMainTask([this, kind] {
            if (kind == hotkeyeventkinds::pressed) handleRegisteredHotKeyPressed();
            else if (kind == hotkeyeventkinds::released) handleRegisteredHotKeyReleased();
        });
    });
    if (!carbonEventHandlerRef_) return false;
    carbonHotKeyRef_ =
        platform_.hotKeys.registerHotKey(shortcut.keyCode(), carbonModifierFlags(shortcut.modifiers()), shortcutHotKeyIdentity);
    if (carbonHotKeyRef_) return true;
    // The handler is installed at this point but the hot key was refused, so the handler is taken
    // out again.
    unregisterCarbonHotKey();
    return false;
}

// Copes with a half-finished registration, since each reference is tested by itself, and emptying
// both makes a second call do nothing.
void GlobalVoiceShortcutMonitor::unregisterCarbonHotKey() {
    if (carbonHotKeyRef_) platform_.hotKeys.unregisterHotKey(*carbonHotKeyRef_);
    if (carbonEventHandlerRef_) platform_.hotKeys.removeHotKeyHandler(*carbonEventHandlerRef_);
    carbonHotKeyRef_.reset();
    carbonEventHandlerRef_.reset();
}

// `isPressed_` is shared by all input paths, so a press that arrives while it is set is dropped
// here. The suspended case is decided first and leaves the gesture state alone.
void GlobalVoiceShortcutMonitor::handleRegisteredHotKeyPressed() {
    if (isSuspended_) {
        notifySuspendedShortcutAttempt();
        return;
    }
    if (isPressed_) return;
    auto pressed = eventNamed("registered_hotkey_pressed");
    pressed.source = "carbon_hotkey";
    pressed.matched = true;
    logShortcutEvent(std::move(pressed));
    beginShortcutPress();
}

void GlobalVoiceShortcutMonitor::handleRegisteredHotKeyReleased() {
    if (isSuspended_) {
        // Re-arms the suspended report: with the flag cleared, the next press counts as a new
        // attempt.
        isSuspendedShortcutAttemptPressed_ = false;
        return;
    }
    if (!isPressed_) return;
    auto released = eventNamed("registered_hotkey_released");
    released.source = "carbon_hotkey";
    released.matched = true;
    logShortcutEvent(std::move(released));
    endShortcutPress();
}

// Global monitors see events bound for other applications and the local one sees this
// application's own, so a key event needs both kinds to be caught everywhere. Call this with empty
// slots: assigning a new token overwrites the old one without removing its monitor.
void GlobalVoiceShortcutMonitor::installEventMonitors() {
    auto& monitors = platform_.eventMonitors;
    // `source` is kept as a bare pointer until the later main-queue turn, so pass only string
    // literals or text that lives as long.
    const auto keyPath = [this](const char* source) {
        return [this, source, weak = std::weak_ptr<int>(alive_)](const InputEvent& event) {
            if (!weak.expired()) runInMainTask([this, event, source] { handle(event, source); });
        };
    };
    globalKeyMonitor_ = monitors.addGlobalMonitor(keyUpDownMask, keyPath("nsevent_global_key"));
    globalFlagsMonitor_ = monitors.addGlobalMonitor(flagsChangedMask, keyPath("nsevent_global_flags"));
    // There is no local counterpart: a click inside this application's own windows does not count
    // as a draft mutation.
    globalMouseMonitor_ = monitors.addGlobalMonitor(mouseDownMask, [this, weak = std::weak_ptr<int>(alive_)](const InputEvent&) {
        if (!weak.expired()) runInMainTask([this] { fire(callbacks_.onPotentialDraftMutation); });
    });
    localEventMonitor_ = monitors.addLocalMonitor(localKeyMask, [forward = keyPath("nsevent_local")](const InputEvent& event) {
        forward(event);
        return std::optional<InputEvent>(event); // never consumed
    });
}

void GlobalVoiceShortcutMonitor::removeMonitor(std::optional<EventMonitorToken>& slot) {
    if (slot) platform_.eventMonitors.removeMonitor(*slot);
    slot.reset();
}

// Both `handle` and `handleKeyboardTap` call this before they look at `isSuspended_`, which is why
// typing is still reported during suspension. Key-ups and modifier changes are ignored, so only
// the key-down of a stroke can report.
void GlobalVoiceShortcutMonitor::reportPotentialDraftMutationIfTyping(InputEventType type, KeyCode keyCode, EventFlags flags) {
    if (type != InputEventType::keyDown || keyCode == keycodes::escape || isShiftKey(keyCode)) return;
    if (shortcut_.matchesKeyEvent(keyCode, flags)) return;
    fire(callbacks_.onPotentialDraftMutation);
}

bool GlobalVoiceShortcutMonitor::shouldLog(InputEventType type, KeyCode keyCode, EventFlags flags) const {
    if (keyCode == keycodes::escape) return true;
    switch (shortcut_.kind()) {
    case VoiceShortcut::Kind::modifierKey:
        return type == InputEventType::flagsChanged && keyCode == shortcut_.keyCode();
    case VoiceShortcut::Kind::keyCombo:
        return keyCode == shortcut_.keyCode();
    case VoiceShortcut::Kind::functionKey:
        return type == InputEventType::flagsChanged && (flags & eventflags::maskSecondaryFn) != 0;
    case VoiceShortcut::Kind::rightOptionKey:
        return keyCode == VoiceShortcut::rightOptionKeyCode || (flags & eventflags::maskAlternate) != 0;
    }
    return false;
}

// Supplies only the `matched` field of the log; the handlers do their own matching. A modifier
// change matches as a press or as a release. A key-up is compared by key code alone, because the
// user may let go of the modifiers before the key.
bool GlobalVoiceShortcutMonitor::shortcutMatches(InputEventType type, KeyCode keyCode, EventFlags flags) const {
    switch (type) {
    case InputEventType::flagsChanged:
        return shortcut_.matchesModifierKeyPress(keyCode, flags) || shortcut_.matchesModifierKeyRelease(keyCode, flags);
    case InputEventType::keyUp:
        return shortcut_.matchesKeyReleaseEvent(keyCode);
    case InputEventType::keyDown:
        return shortcut_.matchesKeyEvent(keyCode, flags);
    default:
        return false;
    }
}

// Used by `handle` only. When the event monitors are not allowed to serve the shortcut, they do
// not report suspended attempts either; the event tap has no such gate.
bool GlobalVoiceShortcutMonitor::suspendedShortcutMatches(InputEventType type, KeyCode keyCode, EventFlags flags) const {
    if (!allowsEventMonitorFallback_) return false;
    if (type == InputEventType::flagsChanged) return shortcut_.matchesModifierKeyPress(keyCode, flags);
    if (type == InputEventType::keyDown) return shortcut_.matchesKeyEvent(keyCode, flags);
    return false;
}

// Common entry of the global and local key monitors. The event is recorded and logged first, then
// goes either to the gesture handlers or, while suspended, to the attempt bookkeeping at the end.
void GlobalVoiceShortcutMonitor::handle(const InputEvent& event, const char* source) {
    const EventFlags flags = event.modifierFlags & normalisedFlagBits;
    lastKnownModifierFlags_ = flags;
    reportPotentialDraftMutationIfTyping(event.type, event.keyCode, flags);
    if (shouldLog(event.type, event.keyCode, flags)) {
        logKeyboardEvent(event, flags, source, "keyboard_event_received", shortcutMatches(event.type, event.keyCode, flags));
    }

    if (!isSuspended_) {
        switch (event.type) {
        case InputEventType::flagsChanged:
            handleFlagsChanged(event, flags);
            break;
        case InputEventType::keyUp:
            if (event.keyCode == keycodes::escape) {
                // Stands outside the fallback gate, like the Escape press in `handleKeyDown`: the
                // monitors track Escape even when they do not serve the shortcut.
                isCancelPressed_ = false;
            } else if (allowsEventMonitorFallback_ && isPressed_ && shortcut_.matchesKeyReleaseEvent(event.keyCode)) {
                endShortcutPress();
            }
            break;
        case InputEventType::keyDown:
            handleKeyDown(event, flags);
            break;
        default:
            break;
        }
        return;
    }

    // Releases are tested before presses and clear the flag without the fallback gate, so an
    // attempt first seen on another path is also closed here.
    if (event.type == InputEventType::flagsChanged && shortcut_.matchesModifierKeyRelease(event.keyCode, flags)) {
        isSuspendedShortcutAttemptPressed_ = false;
    } else if (event.type == InputEventType::keyUp && shortcut_.matchesKeyReleaseEvent(event.keyCode)) {
        isSuspendedShortcutAttemptPressed_ = false;
    } else if (suspendedShortcutMatches(event.type, event.keyCode, flags)) {
        notifySuspendedShortcutAttempt();
    }
    // A suspended event that qualifies for the log leaves two records, "received" above and
    // "ignored" here, the second with `matched` false.
    if (shouldLog(event.type, event.keyCode, flags)) {
        logKeyboardEvent(event, flags, source, "keyboard_event_ignored_suspended", false);
    }
}

// Escape comes before the fallback gate, so cancelling works from the monitors in either mode.
// `isCancelPressed_` stays set until an Escape key-up, which keeps auto-repeat from firing
// `onCancel` again.
void GlobalVoiceShortcutMonitor::handleKeyDown(const InputEvent& event, EventFlags normalisedFlags) {
    if (event.keyCode == keycodes::escape && !isCancelPressed_) {
        isCancelPressed_ = true;
        fire(callbacks_.onCancel);
        return;
    }
    if (!allowsEventMonitorFallback_) return;
    if (isShiftKey(event.keyCode)) handleOutputLanguageToggleShift(event.keyCode, normalisedFlags);
    // A held key keeps sending key-downs; `isPressed_` stops the repeats from starting another
    // press.
    if (shortcut_.matchesKeyEvent(event.keyCode, normalisedFlags) && !isPressed_) beginShortcutPress();
}

// Serves shortcuts that are a bare modifier key, whose press and release both arrive as flag
// changes and are told apart by the flags.
void GlobalVoiceShortcutMonitor::handleFlagsChanged(const InputEvent& event, EventFlags normalisedFlags) {
    if (!allowsEventMonitorFallback_) return;
    if (isShiftKey(event.keyCode)) handleOutputLanguageToggleShift(event.keyCode, normalisedFlags);
    if (shortcut_.matchesModifierKeyPress(event.keyCode, normalisedFlags)) {
        if (!isPressed_) beginShortcutPress();
    } else if (shortcut_.matchesModifierKeyRelease(event.keyCode, normalisedFlags)) {
        // Unlike a key-up, a modifier release is forwarded whatever `isPressed_` says, so
        // `endShortcutPress` has to cope with a release that has no open press.
        endShortcutPress();
    }
}

// The event tap's counterpart of `handle`. It does not consult `allowsEventMonitorFallback_`:
// whenever the tap delivers, it drives gestures, and the shared pressed flags keep it in step with
// the other paths.
void GlobalVoiceShortcutMonitor::handleKeyboardTap(std::uint32_t rawType, KeyCode keyCode, EventFlags flags) {
    // A tap callback can also carry notices that are not key events, such as the tap being
    // disabled. The cast below relies on both enumerations numbering these three types alike.
    if (rawType != eventtaptypes::keyDown && rawType != eventtaptypes::keyUp && rawType != eventtaptypes::flagsChanged) return;
    const auto type = static_cast<InputEventType>(rawType);
    lastKnownModifierFlags_ = flags;
    reportPotentialDraftMutationIfTyping(type, keyCode, flags);
    const bool logged = shouldLog(type, keyCode, flags);
    if (logged) logTapEvent(rawType, keyCode, flags, "keyboard_event_received", shortcutMatches(type, keyCode, flags));

    // Comes before the Escape branch, so Escape does not fire `onCancel` during suspension.
    if (isSuspended_) {
        if (type == InputEventType::keyDown && shortcut_.matchesKeyEvent(keyCode, flags)) {
            notifySuspendedShortcutAttempt();
        } else if (type == InputEventType::flagsChanged) {
            if (shortcut_.matchesModifierKeyRelease(keyCode, flags)) isSuspendedShortcutAttemptPressed_ = false;
            else if (shortcut_.matchesModifierKeyPress(keyCode, flags)) notifySuspendedShortcutAttempt();
        } else if (type == InputEventType::keyUp && shortcut_.matchesKeyReleaseEvent(keyCode)) {
            isSuspendedShortcutAttemptPressed_ = false;
        }
        // Only the shortcut's own key and Escape are logged: the key codes of ordinary typing would spell out
        // what the user types, passwords included.
        if (logged) logTapEvent(rawType, keyCode, flags, "keyboard_event_ignored_suspended", false);
        return;
    }

    // Escape leaves the function here for every event type, so on this path it can never begin or
    // end a shortcut press.
    if (keyCode == keycodes::escape) {
        if (type == InputEventType::keyUp) {
            isCancelPressed_ = false;
        } else if (type == InputEventType::keyDown && !isCancelPressed_) {
            isCancelPressed_ = true;
            fire(callbacks_.onCancel);
        }
        return;
    }

    switch (type) {
    case InputEventType::flagsChanged:
        if (isShiftKey(keyCode)) handleOutputLanguageToggleShift(keyCode, flags);
        if (shortcut_.matchesModifierKeyPress(keyCode, flags)) {
            if (!isPressed_) beginShortcutPress();
        } else if (shortcut_.matchesModifierKeyRelease(keyCode, flags)) {
            endShortcutPress();
        }
        break;
    case InputEventType::keyUp:
        // A combination ends when its main key goes up, whether or not its modifiers are still
        // held.
        if (isPressed_ && shortcut_.matchesKeyReleaseEvent(keyCode)) endShortcutPress();
        break;
    case InputEventType::keyDown:
        if (isShiftKey(keyCode)) handleOutputLanguageToggleShift(keyCode, flags);
        if (shortcut_.matchesKeyEvent(keyCode, flags) && !isPressed_) beginShortcutPress();
        break;
    default:
        break;
    }
}

void GlobalVoiceShortcutMonitor::logKeyboardEvent(const InputEvent& event, EventFlags normalisedFlags, const char* source,
                                                  const char* eventName, bool matched) {
    auto record = eventNamed(eventName);
    record.source = source;
    record.keyCode = event.keyCode;
    record.eventType = eventTypeName(static_cast<std::uint32_t>(event.type));
    record.flagsRawValue = normalisedFlags;
    record.eventTimestampSeconds = event.timestamp;
    // Needs the event's timestamp on the same base as the queue's uptime, in seconds. An event
    // stamped 100.0 and handled at 100.0126 gives 12.6 ms, logged as 13; a timestamp ahead of the
    // uptime is logged as 0.
    const double delayMs = (mainQueue_.uptime() - event.timestamp) * 1000.0;
    record.deliveryDelayMs = delayMs < 0 ? 0 : static_cast<std::int64_t>(std::llround(delayMs));
    record.matched = matched;
    logShortcutEvent(std::move(record));
}

// The tap hands over no event time, so the timestamp and delivery delay are left as `eventNamed`
// made them.
void GlobalVoiceShortcutMonitor::logTapEvent(std::uint32_t type, KeyCode keyCode, EventFlags flags, const char* eventName,
                                             bool matched) {
    auto record = eventNamed(eventName);
    record.source = "cg_event_tap";
    record.keyCode = keyCode;
    record.eventType = eventTypeName(type);
    record.flagsRawValue = flags;
    record.matched = matched;
    logShortcutEvent(std::move(record));
}

ShortcutDiagnosticEvent GlobalVoiceShortcutMonitor::eventNamed(const char* name) {
    ShortcutDiagnosticEvent event;
    event.event = name;
    return event;
}

// The frontmost application is read at once, because it could change before the record is written.
void GlobalVoiceShortcutMonitor::logShortcutEvent(ShortcutDiagnosticEvent fields) {
    if (const auto front = platform_.desktop.frontmostApplication()) {
        fields.appName = front->localizedName;
        fields.bundleIdentifier = front->bundleIdentifier;
    }
    // The remaining fields are read in the later turn, after the current handler has finished. The
    // record of a press therefore shows `isPressed_` as the handler left it, not as it was when
    // the event came in.
    runInMainTask([this, record = std::move(fields)]() mutable {
        record.timestamp = ShortcutDiagnosticEvent::timestampText(clock_.now());
        record.shortcut = shortcut_.displayTitle();
        record.isPressed = isPressed_;
        record.isSuspended = isSuspended_;
        const auto mouse = platform_.desktop.mouseLocation();
        record.mouseLocation = ShortcutDiagnosticPoint{mouse.x, mouse.y};
        if (diagnosticSink_) diagnosticSink_(std::move(record));
    });
}

} // namespace kestrova
