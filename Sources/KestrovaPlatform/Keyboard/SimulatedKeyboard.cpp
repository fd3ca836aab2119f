/*
 * Turns scripted key presses, releases and clicks into events and fans each one out to event taps,
 * a matching hot key and event monitors. pressKey and releaseKey first update the set of held
 * keys; deliverKeyEvent then builds one event from that new state, decides whether a hot key
 * claims it, and walks the delivery order. Registries filled by the interface methods hold the
 * receivers, and callbacks run from copies, so they may add or remove receivers during delivery.
 * Work put off to the main queue tests a weak reference to alive_ first and does nothing once the
 * keyboard is gone.
 */
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"

#include <algorithm>

namespace kestrova {

namespace {

// Ties a modifier's key code to its three encodings: the flag shared by left and right, the bit of
// the physical key, and the bit that hot keys are matched on.
struct ModifierKey {
    KeyCode keyCode;
    EventFlags flag;
    EventFlags deviceBit;
    // Zero for the function key, so holding it never changes which hot key matches.
    std::uint32_t carbonModifier;
};

// Caps Lock is not listed because its flag follows a toggle and not the held key; pressKey,
// releaseKey and currentFlags treat it on their own.
constexpr ModifierKey modifierKeys[] = {
    {keycodes::rightCommand, eventflags::maskCommand, eventflags::deviceRightCommand, carbonmodifiers::command},
    {keycodes::leftCommand, eventflags::maskCommand, eventflags::deviceLeftCommand, carbonmodifiers::command},
    {keycodes::leftShift, eventflags::maskShift, eventflags::deviceLeftShift, carbonmodifiers::shift},
    {keycodes::leftOption, eventflags::maskAlternate, eventflags::deviceLeftOption, carbonmodifiers::option},
    {keycodes::leftControl, eventflags::maskControl, eventflags::deviceLeftControl, carbonmodifiers::control},
    {keycodes::rightShift, eventflags::maskShift, eventflags::deviceRightShift, carbonmodifiers::shift},
    {keycodes::rightOption, eventflags::maskAlternate, eventflags::deviceRightOption, carbonmodifiers::option},
    {keycodes::rightControl, eventflags::maskControl, eventflags::deviceRightControl, carbonmodifiers::control},
    {keycodes::function, eventflags::maskSecondaryFn, 0, 0},
};

// Null means an ordinary key (or Caps Lock), and callers use that to choose between flags-changed
// and key-down or key-up events. The pointer leads into the constant table, so it stays valid.
const ModifierKey* modifierKey(KeyCode keyCode) {
    for (const auto& key : modifierKeys) {
        if (key.keyCode == keyCode) return &key;
    }
    return nullptr;
}

} // namespace

// A tap gets key events only while it is valid, attached and enabled. Nothing sets `valid` back to
// true, which is why attaching or enabling does nothing after invalidate().
class SimulatedKeyboard::TapPort final : public KeyboardEventTapPort {
public:
    TapPort(EventMask mask, KeyboardEventTapCallback callback) : mask(mask), callback(std::move(callback)) {}

    void addToMainRunLoop() override { if (valid) attached = true; }
    // `enabled` is left as it was, so attaching the tap again resumes delivery without another
    // setEnabled.
    void removeFromMainRunLoop() override { attached = false; }
    void setEnabled(bool isOn) override { if (valid) enabled = isOn; }
    bool isEnabled() const override { return valid && enabled; }
    // Dropping the callback also releases whatever it captured. A tap may do this from inside its
    // own callback, because the delivery code runs a copy.
    void invalidate() override { valid = false; enabled = false; attached = false; callback = nullptr; }

    // Leaves `enabled` out on purpose of its callers: the notice that a tap was disabled has to
    // reach a tap whose `enabled` is already false.
    bool receivesEvents() const { return valid && attached; }

    EventMask mask;
    KeyboardEventTapCallback callback;
    bool valid = true;
    bool attached = false;
    bool enabled = false;
};

SimulatedKeyboard::SimulatedKeyboard(MainQueue& queue)
    : queue_(queue), frontmostApplication_(RunningApplicationInfo{"Simulated Editor", "com.example.simulated-editor"}) {}

SimulatedKeyboard::~SimulatedKeyboard() = default;

KeyboardPlatform SimulatedKeyboard::platform() {
    return KeyboardPlatform{*this, *this, *this, *this, *this, *this};
}

// Derived afresh from the held keys on each call. With only left Command down the result is 0x100
// | 0x100000 | 0x8 = 0x100108; adding right Command gives 0x100118.
EventFlags SimulatedKeyboard::currentFlags() const {
    EventFlags flags = eventflags::maskNonCoalesced;
    if (capsLockOn_) flags |= eventflags::maskAlphaShift;
    for (KeyCode keyCode : keysDown_) {
        if (const auto* key = modifierKey(keyCode)) flags |= key->flag | key->deviceBit;
    }
    return flags;
}

// Left and right keys share a bit, so both Shift keys together still give 512, and Command with
// Shift gives 256 + 512 = 768.
std::uint32_t SimulatedKeyboard::heldCarbonModifiers() const {
    std::uint32_t modifiers = 0;
    for (KeyCode keyCode : keysDown_) {
        if (const auto* key = modifierKey(keyCode)) modifiers |= key->carbonModifier;
    }
    return modifiers;
}

// Delivery looks at the flag alone; the application's details serve only as the answer of
// frontmostApplication(). The caller has to keep the two consistent.
void SimulatedKeyboard::setFrontmostApplication(std::optional<RunningApplicationInfo> application, bool isThisApplication) {
    frontmostApplication_ = std::move(application);
    thisApplicationInFront_ = isThisApplication;
}

void SimulatedKeyboard::pressKey(KeyCode keyCode) {
    // The set changes before the event is built, so a Command press already carries the Command
    // flag.
    if (!keysDown_.insert(keyCode).second) return;
    if (keyCode == keycodes::capsLock) {
        capsLockOn_ = !capsLockOn_;
        deliverKeyEvent(InputEventType::flagsChanged, keyCode);
    } else if (modifierKey(keyCode)) {
        deliverKeyEvent(InputEventType::flagsChanged, keyCode);
    } else {
        deliverKeyEvent(InputEventType::keyDown, keyCode);
    }
}

void SimulatedKeyboard::releaseKey(KeyCode keyCode) {
    // Erasing first means that the event of a released modifier no longer carries its flag, unless
    // the other key of the pair is still down.
    if (keysDown_.erase(keyCode) == 0) return;
    // The key has still been taken out of the held set, without which the next press would be
    // ignored and could not toggle the flag.
    if (keyCode == keycodes::capsLock) return;
    deliverKeyEvent(modifierKey(keyCode) ? InputEventType::flagsChanged : InputEventType::keyUp, keyCode);
}

// Clicks go straight to the monitors: taps, hot keys and the delivery order have no part in them.
void SimulatedKeyboard::clickMouse(InputEventType button) {
    deliverToMonitors(InputEvent{button, 0, currentFlags(), queue_.uptime()});
}

// The hot-key decision is made before any path runs, so it does not depend on the delivery order
// or on what a callback registers.
void SimulatedKeyboard::deliverKeyEvent(InputEventType type, KeyCode keyCode) {
    const InputEvent event{type, keyCode, currentFlags(), queue_.uptime()};

    // A registered hot key takes the key down and its matching key up away from the applications.
    bool withheldFromApplications = false;
    std::optional<std::uint64_t> ourHotKey;
    std::optional<std::uint32_t> hotKeyKind;
    if (type == InputEventType::keyDown) {
        const std::uint32_t modifiers = heldCarbonModifiers();
        // Another application's reservation is tested first, so it wins even over a combination
        // registered here before it was reserved. Modifiers must match exactly: a hot key for
        // Command (256) does not fire while Shift is held too (768).
        if (reservedHotKeys_.contains({keyCode, modifiers})) {
            withheldFromApplications = true;
            // The empty value makes the later key up withheld as well, with no handler called for
            // it.
            hotKeyPressesInProgress_[keyCode] = std::nullopt;
        } else {
            for (const auto& [reference, registration] : hotKeys_) {
                if (registration.keyCode == keyCode && registration.modifiers == modifiers) {
                    withheldFromApplications = true;
                    ourHotKey = reference;
                    hotKeyKind = hotkeyeventkinds::pressed;
                    hotKeyPressesInProgress_[keyCode] = reference;
                    break;
                }
            }
        }
    } else if (type == InputEventType::keyUp) {
        // Found by key code alone, because the modifiers may have been let go before the key
        // itself.
        if (auto found = hotKeyPressesInProgress_.find(keyCode); found != hotKeyPressesInProgress_.end()) {
            withheldFromApplications = true;
            // A hot key unregistered while held sends no release.
            if (found->second && hotKeys_.contains(*found->second)) {
                ourHotKey = found->second;
                hotKeyKind = hotkeyeventkinds::released;
            }
            // Removed even if no release is reported, so that the next press of the key is judged
            // afresh.
            hotKeyPressesInProgress_.erase(found);
        }
    }

    const std::vector<KeyboardInputPath> order = deliveryOrder_;
    for (KeyboardInputPath path : order) {
        switch (path) {
        case KeyboardInputPath::eventTap:
            deliverToTaps(event);
            break;
        case KeyboardInputPath::hotKey:
            if (ourHotKey && hotKeyKind) {
                // The copy lets a handler remove itself or others; one removed by an earlier
                // handler still runs for this event. Handlers get the kind only, not which hot key
                // it was.
                const auto handlers = hotKeyHandlers_;
                for (const auto& [reference, handler] : handlers) {
                    if (handler) handler(*hotKeyKind);
                }
            }
            break;
        case KeyboardInputPath::eventMonitors:
            if (!withheldFromApplications) deliverToMonitors(event);
            break;
        }
    }
}

std::vector<std::shared_ptr<SimulatedKeyboard::TapPort>> SimulatedKeyboard::liveTaps() const {
    std::vector<std::shared_ptr<TapPort>> taps;
    for (const auto& tap : taps_) {
        if (tap->valid) taps.push_back(tap);
    }
    return taps;
}

// The state of each tap is tested just before its turn, so a tap that an earlier callback disabled
// or invalidated is passed over.
void SimulatedKeyboard::deliverToTaps(const InputEvent& event) {
    for (const auto& tap : liveTaps()) {
        if (!tap->receivesEvents() || !tap->enabled || !eventMaskContains(tap->mask, event.type)) continue;
        if (auto callback = tap->callback) callback(static_cast<std::uint32_t>(event.type), event.keyCode, event.modifierFlags);
    }
}

void SimulatedKeyboard::deliverToMonitors(const InputEvent& event) {
    // Fixed when the event happens: a change of the front application during the latency does not
    // redirect it.
    const bool toThisApplication = thisApplicationInFront_;
    if (eventMonitorLatency_ <= 0) {
        runMonitors(event, toThisApplication);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(eventMonitorLatency_, [this, alive, event, toThisApplication] {
        if (!alive.expired()) runMonitors(event, toThisApplication);
    });
}

// Takes the event by value because local monitors may replace it. Monitors are visited in the
// order they were added, since tokens grow and the map is sorted by them.
void SimulatedKeyboard::runMonitors(InputEvent event, bool toThisApplication) {
    std::vector<Monitor> monitors;
    for (const auto& [token, monitor] : monitors_) {
        if (monitor.isLocal == toThisApplication && eventMaskContains(monitor.mask, event.type)) monitors.push_back(monitor);
    }
    if (!toThisApplication) {
        for (const auto& monitor : monitors) monitor.global(event);
        return;
    }
    // Each monitor sees what the one before it returned. An empty answer swallows the event: later
    // monitors do not see it and it is not recorded as received.
    for (const auto& monitor : monitors) {
        auto passed = monitor.local(event);
        if (!passed) return;
        event = *passed;
    }
    receivedByThisApplication_.push_back(event);
}

void SimulatedKeyboard::disableEventTapsBySystem(std::uint32_t notice) {
    for (const auto& tap : liveTaps()) {
        if (!tap->enabled) continue;
        // Takes effect at once, while the notice waits for a later queue turn; a tap invalidated
        // or detached by then gets no notice.
        tap->enabled = false;
        std::weak_ptr<TapPort> weakTap = tap;
        std::weak_ptr<bool> alive = alive_;
        queue_.post([weakTap, alive, notice] {
            if (alive.expired()) return;
            auto port = weakTap.lock();
            if (!port || !port->receivesEvents()) return;
            if (auto callback = port->callback) callback(notice, 0, 0);
        });
    }
}

void SimulatedKeyboard::reserveHotKeyForOtherApplication(KeyCode keyCode, std::uint32_t modifiers) {
    reservedHotKeys_.insert({keyCode, modifiers});
}

std::vector<SimulatedKeyboard::HotKeyRegistration> SimulatedKeyboard::registeredHotKeys() const {
    std::vector<HotKeyRegistration> registrations;
    for (const auto& [reference, registration] : hotKeys_) registrations.push_back(registration);
    return registrations;
}

std::size_t SimulatedKeyboard::activeEventTapCount() const {
    const auto taps = liveTaps();
    return std::count_if(taps.begin(), taps.end(), [](const auto& tap) { return tap->receivesEvents(); });
}

std::size_t SimulatedKeyboard::enabledEventTapCount() const {
    const auto taps = liveTaps();
    return std::count_if(taps.begin(), taps.end(), [](const auto& tap) { return tap->receivesEvents() && tap->enabled; });
}

std::size_t SimulatedKeyboard::globalMonitorCount() const {
    return std::count_if(monitors_.begin(), monitors_.end(), [](const auto& entry) { return !entry.second.isLocal; });
}

std::size_t SimulatedKeyboard::localMonitorCount() const {
    return std::count_if(monitors_.begin(), monitors_.end(), [](const auto& entry) { return entry.second.isLocal; });
}

std::shared_ptr<KeyboardEventTapPort> SimulatedKeyboard::createListenOnlyTap(EventMask mask, KeyboardEventTapCallback callback) {
    if (!listenAccessGranted_) return nullptr;
    auto tap = std::make_shared<TapPort>(mask, std::move(callback));
    // Invalidated taps are dropped from the list only here; until then liveTaps skips them. A
    // valid tap stays in the list even if its creator lets go of it.
    std::erase_if(taps_, [](const auto& existing) { return !existing->valid; });
    taps_.push_back(tap);
    return tap;
}

std::optional<HotKeyHandlerRef> SimulatedKeyboard::installHotKeyHandler(HotKeyEventHandler handler) {
    if (handlerInstallationFails_) return std::nullopt;
    // Handlers, hot keys and monitors draw on the same counter, so a number is not used twice
    // across the three registries.
    const std::uint64_t reference = nextReference_++;
    hotKeyHandlers_.emplace(reference, std::move(handler));
    return HotKeyHandlerRef{reference};
}

void SimulatedKeyboard::removeHotKeyHandler(HotKeyHandlerRef handler) {
    hotKeyHandlers_.erase(handler.value);
}

std::optional<HotKeyRef> SimulatedKeyboard::registerHotKey(KeyCode keyCode, std::uint32_t modifiers, HotKeyIdentity identity) {
    if (reservedHotKeys_.contains({keyCode, modifiers})) return std::nullopt;
    // A combination can be registered once, which is why deliverKeyEvent may stop at its first
    // match.
    for (const auto& [reference, registration] : hotKeys_) {
        if (registration.keyCode == keyCode && registration.modifiers == modifiers) return std::nullopt;
    }
    const std::uint64_t reference = nextReference_++;
    hotKeys_.emplace(reference, HotKeyRegistration{keyCode, modifiers, identity});
    return HotKeyRef{reference};
}

// A press in progress keeps its entry, so the key up that follows is still withheld from the
// monitors.
void SimulatedKeyboard::unregisterHotKey(HotKeyRef hotKey) {
    hotKeys_.erase(hotKey.value);
}

std::optional<EventMonitorToken> SimulatedKeyboard::addGlobalMonitor(EventMask mask, GlobalEventMonitorHandler handler) {
    // An empty handler is refused here because runMonitors calls handlers without testing them;
    // addLocalMonitor does the same.
    if (!handler) return std::nullopt;
    const std::uint64_t reference = nextReference_++;
    monitors_.emplace(reference, Monitor{false, mask, std::move(handler), nullptr});
    return EventMonitorToken{reference};
}

std::optional<EventMonitorToken> SimulatedKeyboard::addLocalMonitor(EventMask mask, LocalEventMonitorHandler handler) {
    if (!handler) return std::nullopt;
    const std::uint64_t reference = nextReference_++;
    monitors_.emplace(reference, Monitor{true, mask, nullptr, std::move(handler)});
    return EventMonitorToken{reference};
}

void SimulatedKeyboard::removeMonitor(EventMonitorToken token) {
    monitors_.erase(token.value);
}

} // namespace kestrova
