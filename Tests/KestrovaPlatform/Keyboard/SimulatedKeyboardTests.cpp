/*
 * Drives a simulated keyboard and checks which listeners see each key or mouse event, in what
 * order and with which flags. Each test registers taps, monitors or a hot key, feeds in input, and
 * mostly compares strings that the callbacks appended to one shared list, so order across paths
 * counts as much as content. Delivery happens inside the press or click call unless it was
 * deferred to the manual queue, which moves only when a test runs or advances it. Held keys
 * persist between calls, so the order of steps matters.
 */
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

constexpr EventMask keyMask = eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::keyUp)
    | eventMaskBit(InputEventType::flagsChanged);
constexpr EventMask mouseMask = eventMaskBit(InputEventType::leftMouseDown) | eventMaskBit(InputEventType::rightMouseDown)
    | eventMaskBit(InputEventType::otherMouseDown);
constexpr KeyCode keyK = 40;

// Records, in one list, what each path saw: "tap:10:40", "hotkey:5", "global:11:40", "local:12:61".
class SimulatedKeyboardTest : public ::testing::Test {
protected:
    // A tap needs both calls below before it sees events. The result is null when listen access is
    // denied, hence the guard. Several tests drop the returned pointer and still expect events, so
    // they rely on the keyboard keeping the tap alive.
    std::shared_ptr<KeyboardEventTapPort> startTap(EventMask mask = keyMask) {
        auto tap = keyboard.createListenOnlyTap(mask, [this](std::uint32_t type, KeyCode keyCode, EventFlags flags) {
            seen.push_back("tap:" + std::to_string(type) + ":" + std::to_string(keyCode));
            tapFlags.push_back(flags);
        });
        if (tap) {
            tap->addToMainRunLoop();
            tap->setEnabled(true);
        }
        return tap;
    }
    // Clicks get their own label, and no local monitor here covers them. The local monitor returns
    // the event unchanged, which lets it travel on to the application's windows.
    void addMonitors() {
        keyboard.addGlobalMonitor(keyMask, [this](const InputEvent& event) { seen.push_back(describe("global", event)); });
        keyboard.addGlobalMonitor(mouseMask, [this](const InputEvent& event) { seen.push_back(describe("mouse", event)); });
        keyboard.addLocalMonitor(keyMask, [this](const InputEvent& event) -> std::optional<InputEvent> {
            seen.push_back(describe("local", event));
            return event;
        });
    }
    static std::string describe(const char* path, const InputEvent& event) {
        return std::string(path) + ":" + std::to_string(static_cast<int>(event.type)) + ":" + std::to_string(event.keyCode);
    }

    // Must stay declared before the keyboard, which is constructed from it: members are built in
    // this order and destroyed in reverse.
    ManualMainQueue queue;
    SimulatedKeyboard keyboard{queue};
    std::vector<std::string> seen;
    std::vector<EventFlags> tapFlags;
};

// A modifier reports type 12 for both press and release, so right Option (61) shows up twice with
// the same text. The click skips the tap because the tap's mask holds key events only.
TEST_F(SimulatedKeyboardTest, OneKeyEventReachesTheTapThenTheGlobalMonitors) {
    auto tap = startTap();
    addMonitors();
    keyboard.typeKey(keyK);
    keyboard.pressKey(keycodes::rightOption);
    keyboard.releaseKey(keycodes::rightOption);
    keyboard.clickMouse(InputEventType::rightMouseDown);
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:10:40", "global:10:40", "tap:11:40", "global:11:40", "tap:12:61", "global:12:61",
                                              "tap:12:61", "global:12:61", "mouse:3:0"}));
}

// With this application in front, the global monitors stay silent, so the click leaves no string
// at all. It still reaches the windows as the third event, after the key down and key up.
TEST_F(SimulatedKeyboardTest, EventsForThisApplicationGoToLocalMonitorsAndThenItsWindows) {
    startTap();
    addMonitors();
    keyboard.setFrontmostApplication(RunningApplicationInfo{"Kestrova", "com.kestrova.mac"}, true);
    keyboard.typeKey(keyK);
    keyboard.clickMouse();
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:10:40", "local:10:40", "tap:11:40", "local:11:40"}));
    ASSERT_EQ(keyboard.eventsReceivedByThisApplication().size(), 3u);
    EXPECT_EQ(keyboard.eventsReceivedByThisApplication()[2].type, InputEventType::leftMouseDown);
    EXPECT_EQ(keyboard.frontmostApplication()->bundleIdentifier, "com.kestrova.mac");
}

TEST_F(SimulatedKeyboardTest, ALocalMonitorThatReturnsNothingConsumesTheEvent) {
    keyboard.setFrontmostApplication(std::nullopt, true);
    keyboard.addLocalMonitor(keyMask, [](const InputEvent&) -> std::optional<InputEvent> { return std::nullopt; });
    keyboard.typeKey(keyK);
    EXPECT_TRUE(keyboard.eventsReceivedByThisApplication().empty());
}

// The general shift flag stays set until both shift keys are up, while the device bits follow each
// key. Seven calls give six entries because releasing Caps Lock reports nothing, and its flag
// stays on into the function key press.
TEST_F(SimulatedKeyboardTest, FlagsCarryModifierAndDeviceBits) {
    startTap();
    keyboard.pressKey(keycodes::leftShift);
    keyboard.pressKey(keycodes::rightShift);
    keyboard.releaseKey(keycodes::leftShift);
    keyboard.releaseKey(keycodes::rightShift);
    keyboard.pressKey(keycodes::capsLock);
    keyboard.releaseKey(keycodes::capsLock);
    keyboard.pressKey(keycodes::function);
    using namespace eventflags;
    EXPECT_EQ(tapFlags, (std::vector<EventFlags>{
                            maskNonCoalesced | maskShift | deviceLeftShift,
                            maskNonCoalesced | maskShift | deviceLeftShift | deviceRightShift,
                            maskNonCoalesced | maskShift | deviceRightShift,
                            maskNonCoalesced,
                            maskNonCoalesced | maskAlphaShift, // Caps Lock reports its press only
                            maskNonCoalesced | maskAlphaShift | maskSecondaryFn,
                        }));
    EXPECT_TRUE(keyboard.isKeyDown(keycodes::function));
    EXPECT_FALSE(keyboard.isKeyDown(keycodes::leftShift));
}

// Only a change of the key's state produces an event, so four calls leave two entries.
TEST_F(SimulatedKeyboardTest, RepeatedPressesAndReleasesOfOneKeyAreIgnored) {
    startTap();
    keyboard.pressKey(keyK);
    keyboard.pressKey(keyK);
    keyboard.releaseKey(keyK);
    keyboard.releaseKey(keyK);
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:10:40", "tap:11:40"}));
}

TEST_F(SimulatedKeyboardTest, ARegisteredHotKeyTakesItsKeyFromTheApplications) {
    startTap();
    addMonitors();
    // The handler receives 5 for a press of the combination and 6 for its release.
    keyboard.installHotKeyHandler([this](std::uint32_t kind) { seen.push_back("hotkey:" + std::to_string(kind)); });
    const auto hotKey = keyboard.registerHotKey(keyK, carbonmodifiers::command, HotKeyIdentity{fourCharCode("KTRA"), 1});
    ASSERT_TRUE(hotKey);
    EXPECT_EQ(keyboard.registeredHotKeys(),
              (std::vector<SimulatedKeyboard::HotKeyRegistration>{{keyK, carbonmodifiers::command, {0x4B545241, 1}}}));

    // Command stays down to the end of the test, so each later K is Command-K, or Command-Shift-K
    // while Shift is held. The modifier press itself is no hot key and still reaches the global
    // monitors.
    keyboard.pressKey(keycodes::leftCommand);
    keyboard.typeKey(keyK);
    keyboard.pressKey(keycodes::leftShift);
    keyboard.typeKey(keyK); // Command-Shift-K is another combination
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:12:55", "global:12:55", "tap:10:40", "hotkey:5", "tap:11:40", "hotkey:6",
                                              "tap:12:56", "global:12:56", "tap:10:40", "global:10:40", "tap:11:40",
                                              "global:11:40"}));

    seen.clear();
    keyboard.releaseKey(keycodes::leftShift);
    // The new order puts the hot key ahead of the tap, so the tap now logs after it. Once
    // unregistered, the same Command-K reaches the global monitors again.
    keyboard.setDeliveryOrder({KeyboardInputPath::hotKey, KeyboardInputPath::eventTap, KeyboardInputPath::eventMonitors});
    keyboard.typeKey(keyK);
    keyboard.unregisterHotKey(*hotKey);
    keyboard.typeKey(keyK);
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:12:56", "global:12:56", "hotkey:5", "tap:10:40", "hotkey:6", "tap:11:40",
                                              "tap:10:40", "global:10:40", "tap:11:40", "global:11:40"}));
}

// Registration fails for a combination reserved elsewhere and for one already registered here;
// adding Shift makes it a different one. Typing the reserved Command-K leaves no trace in the
// monitors, so only the Command press (55) is logged.
TEST_F(SimulatedKeyboardTest, ACombinationHeldByAnotherApplicationCannotBeRegistered) {
    addMonitors();
    keyboard.reserveHotKeyForOtherApplication(keyK, carbonmodifiers::command);
    EXPECT_FALSE(keyboard.registerHotKey(keyK, carbonmodifiers::command, {}));
    EXPECT_TRUE(keyboard.registerHotKey(keyK, carbonmodifiers::command | carbonmodifiers::shift, {}));
    EXPECT_FALSE(keyboard.registerHotKey(keyK, carbonmodifiers::command | carbonmodifiers::shift, {}));
    keyboard.pressKey(keycodes::leftCommand);
    keyboard.typeKey(keyK);
    EXPECT_EQ(seen, (std::vector<std::string>{"global:12:55"}));

    keyboard.setHotKeyHandlerInstallationFails(true);
    EXPECT_FALSE(keyboard.installHotKeyHandler([](std::uint32_t) {}));
}

TEST_F(SimulatedKeyboardTest, TapsNeedListenAccess) {
    keyboard.setListenEventAccessGranted(false);
    EXPECT_FALSE(keyboard.preflightListenEventAccess());
    EXPECT_EQ(startTap(), nullptr);
    keyboard.setListenEventAccessGranted(true);
    EXPECT_TRUE(keyboard.preflightListenEventAccess());
    EXPECT_NE(startTap(), nullptr);
    EXPECT_EQ(keyboard.activeEventTapCount(), 1u);
}

// Disabling takes effect at once, but the notice waits on the queue, so the key typed in between
// is lost, not replayed. The notice arrives through the tap's own callback as type 4294967295 with
// key code 0. After re-enabling, one down and one up bring the list to three.
TEST_F(SimulatedKeyboardTest, ADisabledTapLearnsOfItLaterAndMissesEventsUntilReEnabled) {
    auto tap = startTap();
    keyboard.disableEventTapsBySystem(eventtaptypes::tapDisabledByUserInput);
    EXPECT_EQ(keyboard.enabledEventTapCount(), 0u);
    keyboard.typeKey(keyK);
    EXPECT_TRUE(seen.empty());
    queue.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:4294967295:0"}));
    tap->setEnabled(true);
    keyboard.typeKey(keyK);
    EXPECT_EQ(seen.size(), 3u);
}

// Detaching and disabling can be undone, but invalidating is final: the later enable and attach
// calls do not bring the tap back.
TEST_F(SimulatedKeyboardTest, DetachedDisabledOrInvalidatedTapsSeeNothing) {
    auto tap = startTap();
    tap->removeFromMainRunLoop();
    keyboard.typeKey(keyK);
    tap->addToMainRunLoop();
    tap->setEnabled(false);
    keyboard.typeKey(keyK);
    tap->setEnabled(true);
    tap->invalidate();
    tap->setEnabled(true);
    tap->addToMainRunLoop();
    keyboard.typeKey(keyK);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(keyboard.activeEventTapCount(), 0u);
}

// The manual queue's uptime starts at 1000, so advancing by 2.5 stamps the press 1002.5. The
// monitor is removed before the release, leaving one event.
TEST_F(SimulatedKeyboardTest, RemovedMonitorsSeeNothingAndEventsCarryTheQueueUptime) {
    std::vector<InputEvent> events;
    auto token = keyboard.addGlobalMonitor(keyMask, [&](const InputEvent& event) { events.push_back(event); });
    ASSERT_TRUE(token);
    queue.advance(2.5);
    keyboard.pressKey(keyK);
    keyboard.removeMonitor(*token);
    keyboard.releaseKey(keyK);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (InputEvent{InputEventType::keyDown, keyK, eventflags::maskNonCoalesced, 1002.5}));
    EXPECT_EQ(keyboard.globalMonitorCount(), 0u);
}

// The delayed event keeps the time of the key press, 1000.0, not the delivery time of 1000.01.
TEST_F(SimulatedKeyboardTest, MonitorLatencyDelaysOnlyTheMonitors) {
    startTap();
    std::vector<InputEvent> events;
    keyboard.addGlobalMonitor(keyMask, [&](const InputEvent& event) { events.push_back(event); });
    keyboard.setEventMonitorLatency(0.01);
    keyboard.pressKey(keyK);
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:10:40"}));
    EXPECT_TRUE(events.empty());
    queue.advance(0.01);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].timestamp, 1000.0);
}

} // namespace
} // namespace kestrova
