// A scripted keyboard and pointer on the main queue's time. One physical key press or release becomes one event
// that fans out, in a fixed order, to every path the real system would use: the listen-only event taps, a matching
// registered hot key (which then withholds the key from the applications), and the event monitors (global ones when
// another application is in front, local ones when this application is). Everything runs on the main queue's
// thread; tests call it between runs of the queue.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "KestrovaPlatform/Keyboard/KeyboardPlatform.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

enum class KeyboardInputPath { eventTap, hotKey, eventMonitors };

class SimulatedKeyboard final : public KeyboardEventTapSystem,
                                public HotKeyCenter,
                                public EventMonitorCenter,
                                public KeyStateSource,
                                public ListenEventAccess,
                                public DesktopContext {
public:
    explicit SimulatedKeyboard(MainQueue& queue);
    ~SimulatedKeyboard() override;
    SimulatedKeyboard(const SimulatedKeyboard&) = delete;
    SimulatedKeyboard& operator=(const SimulatedKeyboard&) = delete;

    KeyboardPlatform platform();

    // Physical input. Modifier keys (54...63) produce flags-changed events; Caps Lock (57) toggles its flag on each
    // press and produces nothing on release; every other key produces key-down and key-up events. Pressing a key
    // that is already down, or releasing one that is up, does nothing.
    void pressKey(KeyCode keyCode);
    void releaseKey(KeyCode keyCode);
    void typeKey(KeyCode keyCode) { pressKey(keyCode); releaseKey(keyCode); }
    void clickMouse(InputEventType button = InputEventType::leftMouseDown);
    // The flags the next event will carry (device-dependent bits included).
    EventFlags currentFlags() const;

    // System state.
    void setListenEventAccessGranted(bool granted) { listenAccessGranted_ = granted; }
    void setListenEventAccessGrantedOnRequest(bool granted) { listenAccessGrantedOnRequest_ = granted; }
    int listenEventAccessRequestCount() const { return listenAccessRequests_; }
    void setFrontmostApplication(std::optional<RunningApplicationInfo> application, bool isThisApplication);
    void setMouseLocation(ScreenPoint location) { mouseLocation_ = location; }
    // The system disables every enabled tap; each learns of it through its callback in a later main-queue turn.
    // Key events in between do not reach the disabled taps.
    void disableEventTapsBySystem(std::uint32_t notice = eventtaptypes::tapDisabledByTimeout);
    // Another application holds this combination: registering it fails, and pressing it reaches no application.
    void reserveHotKeyForOtherApplication(KeyCode keyCode, std::uint32_t modifiers);
    void setHotKeyHandlerInstallationFails(bool fails) { handlerInstallationFails_ = fails; }
    // The order in which the paths see each event; paths left out see nothing.
    void setDeliveryOrder(std::vector<KeyboardInputPath> order) { deliveryOrder_ = std::move(order); }
    // How long after the event the event monitors see it (the event keeps its own time stamp).
    void setEventMonitorLatency(double seconds) { eventMonitorLatency_ = seconds; }

    // Observation.
    struct HotKeyRegistration {
        KeyCode keyCode = 0;
        std::uint32_t modifiers = 0;
        HotKeyIdentity identity;
        bool operator==(const HotKeyRegistration&) const = default;
    };
    std::vector<HotKeyRegistration> registeredHotKeys() const;
    std::size_t installedHotKeyHandlerCount() const { return hotKeyHandlers_.size(); }
    std::size_t activeEventTapCount() const;  // valid and on the run loop
    std::size_t enabledEventTapCount() const; // valid, on the run loop and enabled
    std::size_t globalMonitorCount() const;
    std::size_t localMonitorCount() const;
    // Events that reached this application's windows after its local monitors passed them on.
    const std::vector<InputEvent>& eventsReceivedByThisApplication() const { return receivedByThisApplication_; }

    // KeyboardEventTapSystem
    std::shared_ptr<KeyboardEventTapPort> createListenOnlyTap(EventMask mask, KeyboardEventTapCallback callback) override;
    // HotKeyCenter
    std::optional<HotKeyHandlerRef> installHotKeyHandler(HotKeyEventHandler handler) override;
    void removeHotKeyHandler(HotKeyHandlerRef handler) override;
    std::optional<HotKeyRef> registerHotKey(KeyCode keyCode, std::uint32_t modifiers, HotKeyIdentity identity) override;
    void unregisterHotKey(HotKeyRef hotKey) override;
    // EventMonitorCenter
    std::optional<EventMonitorToken> addGlobalMonitor(EventMask mask, GlobalEventMonitorHandler handler) override;
    std::optional<EventMonitorToken> addLocalMonitor(EventMask mask, LocalEventMonitorHandler handler) override;
    void removeMonitor(EventMonitorToken token) override;
    // KeyStateSource, ListenEventAccess, DesktopContext
    bool isKeyDown(KeyCode keyCode) const override { return keysDown_.contains(keyCode); }
    bool preflightListenEventAccess() const override { return listenAccessGranted_; }
    // The scripted answer of the system's prompt; every request is counted.
    bool requestListenEventAccess() override {
        ++listenAccessRequests_;
        if (listenAccessGrantedOnRequest_) listenAccessGranted_ = true;
        return listenAccessGranted_;
    }
    std::optional<RunningApplicationInfo> frontmostApplication() const override { return frontmostApplication_; }
    ScreenPoint mouseLocation() const override { return mouseLocation_; }

private:
    class TapPort;
    struct Monitor {
        bool isLocal = false;
        EventMask mask = 0;
        GlobalEventMonitorHandler global;
        LocalEventMonitorHandler local;
    };

    void deliverKeyEvent(InputEventType type, KeyCode keyCode);
    void deliverToTaps(const InputEvent& event);
    void deliverToMonitors(const InputEvent& event);
    void runMonitors(InputEvent event, bool toThisApplication);
    std::uint32_t heldCarbonModifiers() const;
    std::vector<std::shared_ptr<TapPort>> liveTaps() const;

    MainQueue& queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::set<KeyCode> keysDown_;
    bool capsLockOn_ = false;
    bool listenAccessGranted_ = true;
    bool listenAccessGrantedOnRequest_ = false;
    int listenAccessRequests_ = 0;
    bool handlerInstallationFails_ = false;
    bool thisApplicationInFront_ = false;
    std::optional<RunningApplicationInfo> frontmostApplication_;
    ScreenPoint mouseLocation_;
    double eventMonitorLatency_ = 0;
    std::vector<KeyboardInputPath> deliveryOrder_{KeyboardInputPath::eventTap, KeyboardInputPath::hotKey,
                                                  KeyboardInputPath::eventMonitors};
    // Held until invalidated, as the system keeps a tap alive while it exists.
    std::vector<std::shared_ptr<TapPort>> taps_;
    std::uint64_t nextReference_ = 1;
    std::map<std::uint64_t, HotKeyEventHandler> hotKeyHandlers_;
    std::map<std::uint64_t, HotKeyRegistration> hotKeys_;
    std::set<std::pair<KeyCode, std::uint32_t>> reservedHotKeys_;
    // Keys whose press went to a hot key: their release goes there too. The value names our registration, or none
    // when another application holds the combination.
    std::map<KeyCode, std::optional<std::uint64_t>> hotKeyPressesInProgress_;
    std::map<std::uint64_t, Monitor> monitors_;
    std::vector<InputEvent> receivedByThisApplication_;
};

} // namespace kestrova
