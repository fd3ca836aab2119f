// Starting, stopping, changing the shortcut, suspension and the fields of the shortcut-log records.
#include <gtest/gtest.h>

#include "ShortcutMonitorHarness.h"

namespace kestrova {
namespace {

using testing::ShortcutMonitorHarness;
using Names = std::vector<std::string>;
using M = VoiceShortcutModifier;
using namespace testing::shortcutkeys;


// The fixture keeps one harness per test, so nothing carries over between tests. Key changes on
// the simulated keyboard only queue their delivery, and the monitor sees them once the queue runs;
// a test that leaves out h.settle() or h.at() does so to keep events waiting.
class GlobalVoiceShortcutMonitorTest : public ::testing::Test {
protected:
    // Press and release are settled separately, so each is handled at its own virtual time and the
    // recorded names show both. h.at() also runs whatever falls due in between, so a wide enough
    // gap lets the long-press check fire before the release.
    void tapShortcut(KeyCode key, double pressAt, double releaseAt) {
        h.at(pressAt);
        h.keyboard.pressKey(key);
        h.settle();
        h.at(releaseAt);
        h.keyboard.releaseKey(key);
        h.settle();
    }
    void typeCombination(KeyCode modifier, KeyCode key, double at) {
        h.at(at);
        h.keyboard.pressKey(modifier);
        h.keyboard.typeKey(key);
        h.keyboard.releaseKey(modifier);
        h.settle();
    }

    ShortcutMonitorHarness h;
};

TEST_F(GlobalVoiceShortcutMonitorTest, StartReportsWhetherEveryRequestedPathCameUp) {
    struct Case {
        const char* name;
        VoiceShortcut shortcut;
        bool listenAccess;
        bool combinationTaken;
        bool handlerFails;
        bool started;
        bool usesHotKey;
        bool didRegister;
        bool didStartTap;
    };
    const auto commandK = VoiceShortcut::keyCombo(keyK, {M::command});
    // In each row started equals didRegister && didStartTap. A single key needs no hot key, so
    // didRegister is true there although nothing is registered; without listen access it is the
    // tap that fails and turns started to false.
    const Case cases[] = {
        {"single key, all granted", VoiceShortcut::rightOptionKey(), true, false, false, true, false, true, true},
        {"single key, no listen access", VoiceShortcut::rightOptionKey(), false, false, false, false, false, true, false},
        {"combination, all granted", commandK, true, false, false, true, true, true, true},
        {"combination held by another application", commandK, true, true, false, false, true, false, true},
        {"hot-key handler refused", commandK, true, false, true, false, true, false, true},
        {"combination without listen access", commandK, false, false, false, false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own harness instead of using h, because reserved hot keys, access
        // settings and earlier records would otherwise leak into the next row. The keyboard is set
        // up before start(), which is when the paths are opened.
        ShortcutMonitorHarness harness;
        harness.keyboard.setListenEventAccessGranted(c.listenAccess);
        if (c.combinationTaken) harness.keyboard.reserveHotKeyForOtherApplication(keyK, carbonmodifiers::command);
        harness.keyboard.setHotKeyHandlerInstallationFails(c.handlerFails);
        EXPECT_EQ(harness.start(c.shortcut), c.started);
        // A start that returns false still writes its one monitor_started record, so the log shows
        // which path was missing.
        ASSERT_EQ(harness.records.size(), 1u);
        const auto& record = harness.records[0];
        EXPECT_EQ(record.event, "monitor_started");
        EXPECT_EQ(record.usesRegisteredHotKey, c.usesHotKey);
        EXPECT_EQ(record.allowsEventMonitorFallback, true);
        EXPECT_EQ(record.usesLowLevelKeyboardTapFallback, true);
        EXPECT_EQ(record.didRegisterHotKey, c.didRegister);
        EXPECT_EQ(record.didStartKeyboardEventTap, c.didStartTap);
        // Both flags are needed here: the single-key rows report didRegister as true but must
        // leave the registration list empty.
        EXPECT_EQ(harness.keyboard.registeredHotKeys().size(), c.usesHotKey && c.didRegister ? 1u : 0u);
        // A failed registration leaves no handler behind.
        EXPECT_EQ(harness.keyboard.installedHotKeyHandlerCount(), c.usesHotKey && c.didRegister ? 1u : 0u);
        // The event monitors are installed whatever happened to the hot key and the tap, so these
        // counts are the same in all six rows, including those where start() returned false.
        EXPECT_EQ(harness.keyboard.globalMonitorCount(), 3u);
        EXPECT_EQ(harness.keyboard.localMonitorCount(), 1u);
    }
}

TEST_F(GlobalVoiceShortcutMonitorTest, TheHotKeyIsRegisteredUnderItsIdentity) {
    h.start(VoiceShortcut::keyCombo(keyK, {M::command, M::shift, M::option, M::control}));
    // The Carbon modifiers are separate bits: command 256, shift 512, option 2048 and control
    // 4096, together 6912. The order in which the shortcut lists them therefore has no effect on
    // the mask.
    EXPECT_EQ(h.keyboard.registeredHotKeys(),
              (std::vector<SimulatedKeyboard::HotKeyRegistration>{{keyK, 256 | 512 | 2048 | 4096, {fourCharCode("KTRA"), 1}}}));
    EXPECT_EQ(GlobalVoiceShortcutMonitor::carbonModifierFlags({}), 0u);
    EXPECT_EQ(GlobalVoiceShortcutMonitor::carbonModifierFlags({M::option}), 2048u);
}

TEST_F(GlobalVoiceShortcutMonitorTest, ACombinationWhoseHotKeyFailedStillWorksThroughTheOtherPaths) {
    h.keyboard.reserveHotKeyForOtherApplication(keyK, carbonmodifiers::command);
    h.delayShortPress = false;
    // False means that not every path came up, not that the monitor is off. The tap and the event
    // monitors keep running, and the chord typed next goes through them.
    EXPECT_FALSE(h.start(VoiceShortcut::keyCombo(keyK, {M::command})));
    typeCombination(lCmd, keyK, 0);
    // More than one path sees this chord, yet the press and the trigger are reported once each.
    // With delayShortPress off, the trigger comes at the release instead of waiting for a possible
    // second press.
    EXPECT_EQ(h.calls, (Names{"pressBegan@0.000", "trigger@0.000"}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, StopRemovesEveryPathAndDropsQueuedEvents) {
    h.start(VoiceShortcut::keyCombo(keyK, {M::command}));
    h.keyboard.pressKey(lCmd);
    h.keyboard.pressKey(keyK); // queued on every path, not yet handled
    // stop() has to come before settle() here, since the point is that deliveries already in the
    // queue are ignored when they run later.
    h.monitor.stop();
    h.settle();
    h.keyboard.releaseKey(keyK);
    h.keyboard.pressKey(keycodes::escape);
    // A full second passes so that a surviving long-press check or Escape poll would have time to
    // show itself in calls.
    h.at(1.0);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_EQ(h.keyboard.activeEventTapCount(), 0u);
    EXPECT_EQ(h.keyboard.globalMonitorCount() + h.keyboard.localMonitorCount(), 0u);
    EXPECT_TRUE(h.keyboard.registeredHotKeys().empty());
    EXPECT_EQ(h.keyboard.installedHotKeyHandlerCount(), 0u);
    EXPECT_EQ(h.queue.pendingCount(), 0u); // no Escape poll left
}

TEST_F(GlobalVoiceShortcutMonitorTest, StartingAgainReplacesEveryPath) {
    h.start(VoiceShortcut::keyCombo(keyK, {M::command}));
    // The callback reads this flag from the harness each time it is asked, so changing it between
    // the two starts is enough.
    h.delayShortPress = false;
    h.start(VoiceShortcut::keyCombo(keyJ, {M::command}));
    // The second start() comes without a stop(). If it added paths instead of replacing them,
    // these counts would be 2, 6 and 2, and one key press would be delivered twice as often.
    EXPECT_EQ(h.keyboard.activeEventTapCount(), 1u);
    EXPECT_EQ(h.keyboard.globalMonitorCount(), 3u);
    EXPECT_EQ(h.keyboard.localMonitorCount(), 1u);
    ASSERT_EQ(h.keyboard.registeredHotKeys().size(), 1u);
    EXPECT_EQ(h.keyboard.registeredHotKeys()[0].keyCode, keyJ);
    typeCombination(lCmd, keyJ, 0);
    EXPECT_EQ(h.calls, (Names{"pressBegan@0.000", "trigger@0.000"}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, UpdatingTheShortcutMovesTheHotKeyWithIt) {
    h.delayShortPress = false;
    h.start(VoiceShortcut::keyCombo(keyK, {M::command}));

    // A lone modifier has no hot key, so the update must take away both the registration and its
    // handler while the tap and the event monitors stay up.
    h.monitor.updateShortcut(VoiceShortcut::rightOptionKey());
    EXPECT_TRUE(h.keyboard.registeredHotKeys().empty());
    EXPECT_EQ(h.keyboard.installedHotKeyHandlerCount(), 0u);
    typeCombination(lCmd, keyK, 0); // now ordinary typing on the tap and the key monitor
    tapShortcut(rOpt, 0.5, 0.6);
    EXPECT_EQ(h.calls, (Names{"draftMutation@0.000", "draftMutation@0.000", "pressBegan@0.500", "trigger@0.600"}));

    h.calls.clear();
    h.monitor.updateShortcut(VoiceShortcut::keyCombo(keyJ, {M::command}));
    ASSERT_EQ(h.keyboard.registeredHotKeys().size(), 1u);
    EXPECT_EQ(h.keyboard.registeredHotKeys()[0].keyCode, keyJ);
    h.keyboard.setDeliveryOrder({KeyboardInputPath::hotKey}); // only the hot key sees the keyboard
    // With the other paths cut off, silence for Command-K shows that the first registration is
    // really gone; a leftover would add an entry at 1.000. Command-J then proves that the new one
    // is live.
    typeCombination(lCmd, keyK, 1.0);
    typeCombination(lCmd, keyJ, 1.5);
    EXPECT_EQ(h.calls, (Names{"pressBegan@1.500", "trigger@1.500"}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, UpdatingAStoppedMonitorRegistersNothing) {
    // The monitor was never started, so the new shortcut is only stored. Registering it here would
    // claim a hot key with nobody listening.
    h.monitor.updateShortcut(VoiceShortcut::keyCombo(keyK, {M::command}));
    EXPECT_TRUE(h.keyboard.registeredHotKeys().empty());
    EXPECT_EQ(h.monitor.shortcut(), VoiceShortcut::keyCombo(keyK, {M::command}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, UpdatingDropsAPendingShortPress) {
    h.start(VoiceShortcut::rightOptionKey());
    tapShortcut(rOpt, 0, 0.05);
    // The harness delays short presses by default, so after the release at 0.05 the trigger is
    // still waiting for a possible second press. Changing the shortcut must discard it, or a
    // trigger for the old key would turn up before 1.0.
    h.monitor.updateShortcut(VoiceShortcut::modifierKey(keycodes::rightCommand));
    h.at(1.0);
    EXPECT_EQ(h.calls, (Names{"pressBegan@0.000"}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, SuspendingWhileHeldEndsNothingAndResumingStartsAfresh) {
    h.delayShortPress = false;
    h.start(VoiceShortcut::rightOptionKey());
    h.keyboard.pressKey(rOpt);
    h.settle();
    // The key is still down at this point. Suspending forgets the press without calling an end or
    // cancel callback, so the later release finds nothing to finish.
    h.monitor.setSuspended(true);
    h.at(0.8); // the long-press check was cancelled
    h.keyboard.releaseKey(rOpt);
    h.settle();
    h.keyboard.pressKey(keycodes::escape); // the poll is stopped and the paths ignore Escape
    h.at(1.0);
    h.keyboard.releaseKey(keycodes::escape);
    h.settle();
    EXPECT_EQ(h.calls, (Names{"pressBegan@0.000"}));

    h.monitor.setSuspended(false);
    tapShortcut(rOpt, 1.5, 1.6);
    h.at(2.0);
    h.keyboard.pressKey(keycodes::escape);
    h.at(2.1);
    // The press at 1.500 is treated as a first press, with no trace of the one cut off at 0.000.
    // Escape is seen by the poll as well as by the paths, but it gives a single cancel.
    EXPECT_EQ(h.calls, (Names{"pressBegan@0.000", "pressBegan@1.500", "trigger@1.600", "cancel@2.000"}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, ResumingClearsTheAttemptRateLimit) {
    h.start(VoiceShortcut::rightOptionKey());
    h.monitor.setSuspended(true);
    tapShortcut(rOpt, 0, 0.05);
    // Resuming and suspending again between the taps is what lets the second attempt through. The
    // attempts are only 0.1 s apart, and the test proves a reset only while the limit is longer
    // than that.
    h.monitor.setSuspended(false);
    h.monitor.setSuspended(true);
    tapShortcut(rOpt, 0.1, 0.15);
    EXPECT_EQ(h.calls, (Names{"suspendedAttempt@0.000", "suspendedAttempt@0.100"}));
}

TEST_F(GlobalVoiceShortcutMonitorTest, KeyEventRecordsCarryThePathsViewOfTheEvent) {
    h.keyboard.setFrontmostApplication(RunningApplicationInfo{"Notes", "com.example.notes"}, false);
    h.keyboard.setMouseLocation({120.5, 80});
    h.keyboard.setEventMonitorLatency(0.0126);
    h.start(VoiceShortcut::rightOptionKey());
    // Drops the monitor_started record so that index 0 is the first key event.
    h.records.clear();
    h.keyboard.pressKey(rOpt);
    // Moving to 0.1 gives the event monitors, which lag by 12.6 ms, time to deliver. The tap has
    // no such lag, so its record and press_begin come first.
    h.at(0.1);

    ASSERT_GE(h.records.size(), 3u);
    const auto& tap = h.records[0];
    EXPECT_EQ(tap.event, "keyboard_event_received");
    EXPECT_EQ(tap.source, "cg_event_tap");
    EXPECT_EQ(tap.keyCode, rOpt);
    EXPECT_EQ(tap.eventType, "flags_changed");
    EXPECT_EQ(tap.flagsRawValue, eventflags::maskAlternate | eventflags::deviceRightOption | eventflags::maskNonCoalesced);
    EXPECT_EQ(tap.matched, true);
    // The tap record carries no event time, so no delay can be worked out for it and both fields
    // stay empty.
    EXPECT_FALSE(tap.eventTimestampSeconds);
    EXPECT_FALSE(tap.deliveryDelayMs);
    EXPECT_EQ(tap.shortcut, "Right Alt");
    EXPECT_EQ(tap.appName, "Notes");
    EXPECT_EQ(tap.bundleIdentifier, "com.example.notes");
    EXPECT_EQ(tap.isPressed, true); // read when the record is built, after the press began
    EXPECT_EQ(tap.isSuspended, false);
    ASSERT_TRUE(tap.mouseLocation);
    EXPECT_EQ(tap.mouseLocation->x, 120.5);
    EXPECT_EQ(tap.mouseLocation->y, 80);
    // h.at() moves the queue's uptime but not h.clock, so the wall-clock time read here is still
    // the one the record was built with.
    EXPECT_EQ(tap.timestamp, ShortcutDiagnosticEvent::timestampText(h.clock.now()));
    EXPECT_FALSE(tap.routeAction);
    EXPECT_FALSE(tap.transcriptionState);
    EXPECT_FALSE(tap.interactionMode);

    EXPECT_EQ(h.records[1].event, "press_begin");
    EXPECT_EQ(h.records[1].isSecondPressForDoubleTrigger, false);
    EXPECT_EQ(h.records[1].didTriggerLongPress, false);
    EXPECT_FALSE(h.records[1].keyCode);

    const auto& monitor = h.records[2];
    EXPECT_EQ(monitor.source, "nsevent_global_flags");
    EXPECT_EQ(monitor.flagsRawValue, eventflags::maskAlternate); // normalised: no device or non-coalesced bits
    // This is the uptime at which the key was pressed, 1000.0, not the uptime at which the monitor
    // was told; the difference between the two is the delay below.
    EXPECT_EQ(monitor.eventTimestampSeconds, ShortcutMonitorHarness::startUptime);
    EXPECT_EQ(monitor.deliveryDelayMs, 13); // 12.6 ms, rounded
}

TEST_F(GlobalVoiceShortcutMonitorTest, TheFrontApplicationIsTakenWhenTheLineIsWrittenAndMayBeAbsent) {
    h.keyboard.setFrontmostApplication(std::nullopt, false);
    h.start(VoiceShortcut::rightOptionKey());
    ASSERT_EQ(h.records.size(), 1u);
    EXPECT_FALSE(h.records[0].appName);
    EXPECT_FALSE(h.records[0].bundleIdentifier);
}

TEST_F(GlobalVoiceShortcutMonitorTest, ACallbackMayStopTheMonitor) {
    auto callbacks = h.callbacks();
    callbacks.onTrigger = [this] { h.monitor.stop(); };
    h.delayShortPress = false;
    // The monitor is started directly because h.start() would build a fresh set of callbacks and
    // lose the replaced onTrigger. For the same reason calls holds no trigger entry.
    h.monitor.start(VoiceShortcut::rightOptionKey(), callbacks);
    // With no short-press delay, stop() is called from within the monitor's own handling of the
    // release, so that handling must cope with its paths disappearing under it.
    tapShortcut(rOpt, 0, 0.05);
    h.at(1.0);
    EXPECT_EQ(h.calls, (Names{"pressBegan@0.000"}));
    EXPECT_EQ(h.keyboard.activeEventTapCount(), 0u);
}

TEST(GlobalVoiceShortcutMonitorLifetimeTest, WorkQueuedForADestroyedMonitorDoesNothing) {
    // The queue, the keyboard and the counters are declared outside the block so that they outlive
    // the monitor; queued work can then still run after its destruction and would be noticed.
    ManualMainQueue queue;
    SimulatedKeyboard keyboard(queue);
    std::vector<std::string> calls;
    int records = 0;
    {
        auto previous = standardUserDefaults();
        setStandardUserDefaults(std::make_shared<InMemoryUserDefaults>());
        GlobalVoiceShortcutMonitor monitor(queue, keyboard.platform(), [&](ShortcutDiagnosticEvent) { ++records; });
        GlobalVoiceShortcutMonitor::Callbacks callbacks;
        callbacks.onPressBegan = [&] { calls.push_back("pressBegan"); };
        callbacks.onLongPress = [&] { calls.push_back("longPress"); };
        monitor.start(VoiceShortcut::rightOptionKey(), callbacks);
        queue.runUntilIdle();
        keyboard.pressKey(rOpt);
        queue.runUntilIdle();
        // Escape is left unsettled and the shortcut key is still held, so the monitor is destroyed
        // with key deliveries queued and a long-press check outstanding.
        keyboard.pressKey(keycodes::escape);
        setStandardUserDefaults(previous);
    }
    const int recordsAtDestruction = records;
    // One second runs all that was left behind. A callback that still reached the monitor would
    // add longPress to calls or raise the record count.
    queue.advance(1.0);
    EXPECT_EQ(calls, (std::vector<std::string>{"pressBegan"}));
    EXPECT_EQ(records, recordsAtDestruction);
}

} // namespace
} // namespace kestrova
