// Gestures on virtual time: for each scenario, the exact callbacks with their times and the exact shortcut-log
// lines ("event", "event/source" for key events, "event:kind" for triggers), with every path of the simulated
// keyboard delivering its own copy of each key event.
#include <gtest/gtest.h>

#include "ShortcutMonitorHarness.h"

namespace kestrova {
namespace {

using testing::ShortcutMonitorHarness;
using Names = std::vector<std::string>;
using M = VoiceShortcutModifier;
using namespace testing::shortcutkeys;

constexpr KeyCode esc = keycodes::escape;
constexpr KeyCode lShift = keycodes::leftShift;
constexpr KeyCode rShift = keycodes::rightShift;

// The part after the slash names the path that delivered the copy, so one modifier press seen by
// the tap and then by the global flags monitor leaves RT followed by RF.
const std::string RT = "keyboard_event_received/cg_event_tap";
const std::string RF = "keyboard_event_received/nsevent_global_flags";
const std::string RK = "keyboard_event_received/nsevent_global_key";
const std::string RL = "keyboard_event_received/nsevent_local";
const std::string IT = "keyboard_event_ignored_suspended/cg_event_tap";
const std::string IF = "keyboard_event_ignored_suspended/nsevent_global_flags";

// stopDelaying: from then on the delay predicate answers false.
enum class Act { press, release, type, click, stopDelaying };

// Steps run in the listed order, with times in seconds of virtual time counted from the start of
// the scenario, not from the previous step. A click or stopDelaying leaves key unset.
struct Step {
    double at;
    Act act;
    KeyCode key = 0;
};

// Filled with designated initialisers, which must follow the order of declaration. An omitted
// field keeps its default, so leaving out calls or log is itself an expectation that nothing is
// called or logged.
struct Scenario {
    const char* name;
    VoiceShortcut shortcut = VoiceShortcut::rightOptionKey();
    bool delayShortPress = true;
    std::vector<Step> steps;
    // Must lie beyond the last timer a scenario waits for: a press at 0.25 released at 0.3 still
    // has its trigger to come at 0.450.
    double runUntil = 1.0;
    Names calls;
    Names log;
    bool suspended = false;
    bool listenAccess = true;
    bool thisApplicationInFront = false;
    // Unset keeps the simulated keyboard's own order. An empty vector is different: no path
    // delivers the key, which leaves the Escape poll as the one way to notice it.
    std::optional<std::vector<KeyboardInputPath>> deliveryOrder;
};

Names concat(std::initializer_list<Names> parts) {
    Names all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One short press and release of a modifier shortcut seen by the tap and then the global flags monitor: the
// second copy of the release finds no press and only leaves "press_end:none".
Names shortPressWithTapAndFlagsMonitor(const std::string& endKind, const std::string& outcome) {
    // The outcome stands between the two release copies because the tap's copy is handled
    // completely, including its trigger decision, before the flags monitor's copy arrives.
    return {RT, "press_begin", RF, RT, "press_end:" + endKind, outcome, RF, "press_end:none"};
}

void runScenario(const Scenario& s) {
    SCOPED_TRACE(s.name);
    ShortcutMonitorHarness h;
    h.delayShortPress = s.delayShortPress;
    // Access, front application and delivery order are set before start, so the monitor meets them
    // when it sets up its inputs.
    h.keyboard.setListenEventAccessGranted(s.listenAccess);
    if (s.thisApplicationInFront) h.keyboard.setFrontmostApplication(RunningApplicationInfo{"Kestrova", "com.kestrova.mac"}, true);
    if (s.deliveryOrder) h.keyboard.setDeliveryOrder(*s.deliveryOrder);
    h.start(s.shortcut);
    // Drops what starting the monitor recorded, so the expected log begins with the first step.
    h.records.clear();
    if (s.suspended) h.monitor.setSuspended(true);
    for (const auto& step : s.steps) {
        // Moving the clock runs timers that fall due on the way: with a press at 0 and a release
        // at 0.8, the long press at 0.55 comes before the release.
        h.at(step.at);
        switch (step.act) {
        case Act::press: h.keyboard.pressKey(step.key); break;
        case Act::release: h.keyboard.releaseKey(step.key); break;
        case Act::type: h.keyboard.typeKey(step.key); break;
        case Act::click: h.keyboard.clickMouse(); break;
        // Touches no key; it changes the answer given to decisions made from here on.
        case Act::stopDelaying: h.delayShortPress = false; break;
        }
        // Key events are handed on in a later queue turn, so they must arrive before the next step
        // moves the clock, or the callbacks would carry later times.
        h.settle();
    }
    h.at(s.runUntil);
    // Whole lists are compared, so an extra, missing or reordered entry fails too. The log is
    // still checked when the calls differ.
    EXPECT_EQ(h.calls, s.calls);
    EXPECT_EQ(h.logNames(), s.log);
}

// The 0.2 s window runs from the first press of a sequence, not from a release or a later press. A
// single press released at 0.05 fires at 0.2, and one released at 0.3 fires at 0.3. A second press
// at 0.15 released at 0.18 also fires at 0.2, not 0.35. A third release settles the sequence at
// once. With the delay on, pressBegan comes once per sequence; without it, each short press
// reports its own pressBegan and trigger.
TEST(GlobalVoiceShortcutMonitorGestureTest, PressSequences) {
    // Used also as the opening of double and triple sequences: the first release is deferred as a
    // single before a further press changes the outcome.
    const Names deferredSingle = shortPressWithTapAndFlagsMonitor("single", "single_trigger_deferred:single");
    const Names immediateSingle = shortPressWithTapAndFlagsMonitor("single", "single_trigger_fired:single");
    // A second press held for 0.22 s becomes a double long press: begun at 0.1, it is reported at
    // 0.320, and the single trigger due at 0.2 does not fire. Whichever path delivers first begins
    // and ends the press, while the other copy adds its received line and, on release,
    // "press_end:none". With the flags monitor alone there is no second copy and so no such line.
    // In the Fn scenario, Shift changes while Fn is down are logged by both paths without ending
    // the press.
    const Scenario scenarios[] = {
        {.name = "single press waits out the 0.2 s window",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.200"},
         .log = concat({deferredSingle, {"single_trigger_deferred_fired:single"}})},
        {.name = "single press released after the window fires right after the release",
         .steps = {{0, Act::press, rOpt}, {0.3, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.300"},
         .log = concat({deferredSingle, {"single_trigger_deferred_fired:single"}})},
        {.name = "without the delay every short press fires on release",
         .delayShortPress = false,
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.1, Act::press, rOpt}, {0.15, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.050", "pressBegan@0.100", "trigger@0.150"},
         .log = concat({immediateSingle, immediateSingle})},
        {.name = "double press fires after the rest of the window",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.15, Act::press, rOpt}, {0.18, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "doubleTrigger@0.200"},
         .log = concat({deferredSingle,
                        {RT, "press_begin", RF, RT, "press_end:double_or_more", "double_or_triple_candidate:double_or_more", RF,
                         "press_end:none", "double_trigger_deferred_fired:double"}})},
        {.name = "double press fires at its release once the delay is no longer wanted",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.1, Act::stopDelaying}, {0.15, Act::press, rOpt},
                   {0.18, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "doubleTrigger@0.180"},
         .log = concat({deferredSingle,
                        {RT, "press_begin", RF, RT, "press_end:double_or_more", "double_trigger_fired:double", RF,
                         "press_end:none"}})},
        {.name = "triple press fires at the third release without waiting",
         .steps = {{0, Act::press, rOpt}, {0.03, Act::release, rOpt}, {0.06, Act::press, rOpt}, {0.09, Act::release, rOpt},
                   {0.12, Act::press, rOpt}, {0.15, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "tripleTrigger@0.150"},
         .log = concat({deferredSingle,
                        {RT, "press_begin", RF, RT, "press_end:double_or_more", "double_or_triple_candidate:double_or_more", RF,
                         "press_end:none"},
                        {RT, "press_begin", RF, RT, "press_end:double_or_more", "triple_trigger_fired:triple", RF,
                         "press_end:none"}})},
        {.name = "a press after the window starts a new sequence",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.25, Act::press, rOpt}, {0.3, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.200", "pressBegan@0.250", "trigger@0.450"},
         .log = concat({deferredSingle, {"single_trigger_deferred_fired:single"}, deferredSingle,
                        {"single_trigger_deferred_fired:single"}})},
        {.name = "long press at 0.55 s and its release",
         .steps = {{0, Act::press, rOpt}, {0.8, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "longPress@0.550", "longPressEnded@0.800"},
         .log = {RT, "press_begin", RF, "long_press_triggered:long", RT, "press_end:long_end", "long_press_ended:long_end", RF,
                 "press_end:none"}},
        {.name = "a press released before 0.55 s is no long press",
         .delayShortPress = false,
         .steps = {{0, Act::press, rOpt}, {0.54, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.540"},
         .log = immediateSingle},
        {.name = "second press held 0.22 s is a double long press",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.1, Act::press, rOpt}, {0.5, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "doubleLongPress@0.320", "doubleLongPressEnded@0.500"},
         .log = concat({deferredSingle,
                        {RT, "press_begin", RF, "double_long_press_triggered:double_hold", RT,
                         "press_end:double_hold_end", "double_long_press_ended:double_hold_end", RF, "press_end:none"}})},
        {.name = "monitors delivering first begin the press instead of the tap",
         .delayShortPress = false,
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.050"},
         .log = {RF, "press_begin", RT, RF, "press_end:single", "single_trigger_fired:single", RT, "press_end:none"},
         .deliveryOrder = std::vector{KeyboardInputPath::eventMonitors, KeyboardInputPath::eventTap}},
        {.name = "the local monitor serves when this application is in front",
         .delayShortPress = false,
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "trigger@0.050"},
         .log = {RT, "press_begin", RL, RT, "press_end:single", "single_trigger_fired:single", RL, "press_end:none"},
         .thisApplicationInFront = true},
        {.name = "a modifier-key shortcut through flags changes alone when no tap can be made",
         .shortcut = VoiceShortcut::modifierKey(keycodes::rightCommand),
         .delayShortPress = false,
         .steps = {{0, Act::press, keycodes::rightCommand}, {0.05, Act::release, keycodes::rightCommand}},
         .calls = {"pressBegan@0.000", "trigger@0.050"},
         .log = {RF, "press_begin", RF, "press_end:single", "single_trigger_fired:single"},
         .listenAccess = false},
        {.name = "Fn stays one press while other modifiers change; its release is not logged",
         .shortcut = VoiceShortcut::functionKey(),
         .delayShortPress = false,
         .steps = {{0, Act::press, keycodes::function}, {0.05, Act::press, lShift}, {0.1, Act::release, lShift},
                   {0.15, Act::release, keycodes::function}},
         .calls = {"pressBegan@0.000", "outputLanguageToggle@0.050", "trigger@0.150"},
         .log = {RT, "press_begin", RF, RT, RF, RT, RF, "press_end:single", "single_trigger_fired:single", "press_end:none"}},
    };
    // Failed expectations do not stop the loop, so one run reports every scenario that differs.
    for (const auto& scenario : scenarios) runScenario(scenario);
}

// The combination reaches the monitor both as key events and as a registered hot key, yet must
// count as one press. The window starts when K goes down, not Command: K at 0.05 gives the trigger
// at 0.05 + 0.2 = 0.250. Command's own changes leave no log line.
TEST(GlobalVoiceShortcutMonitorGestureTest, KeyCombinationThroughTheRegisteredHotKey) {
    const auto commandK = VoiceShortcut::keyCombo(keyK, {M::command});
    // Command is released at 0.3, after the trigger at 0.250, so its release has no part in the
    // result.
    const std::vector<Step> steps{{0, Act::press, lCmd}, {0.05, Act::press, keyK}, {0.1, Act::release, keyK}, {0.3, Act::release, lCmd}};
    // When the hot key comes first it begins and ends the press, and the tap's copies add just
    // their received lines. With Option held as well, K is typing: the tap and the global key
    // monitor each report a draft change for the key going down, none for it coming up. That makes
    // two calls against four log lines.
    const Scenario scenarios[] = {
        {.name = "the tap delivers first: no hot-key line",
         .shortcut = commandK,
         .steps = steps,
         .calls = {"pressBegan@0.050", "trigger@0.250"},
         .log = {RT, "press_begin", RT, "press_end:single", "single_trigger_deferred:single", "single_trigger_deferred_fired:single"}},
        {.name = "the hot key delivers first",
         .shortcut = commandK,
         .steps = steps,
         .calls = {"pressBegan@0.050", "trigger@0.250"},
         .log = {"registered_hotkey_pressed/carbon_hotkey", "press_begin", RT, "registered_hotkey_released/carbon_hotkey",
                 "press_end:single", "single_trigger_deferred:single", RT, "single_trigger_deferred_fired:single"},
         .deliveryOrder = std::vector{KeyboardInputPath::hotKey, KeyboardInputPath::eventTap, KeyboardInputPath::eventMonitors}},
        {.name = "an extra modifier is another combination, which is ordinary typing",
         .shortcut = commandK,
         .steps = {{0, Act::press, lCmd}, {0.02, Act::press, keycodes::leftOption}, {0.05, Act::type, keyK}},
         .calls = {"draftMutation@0.050", "draftMutation@0.050"},
         .log = {RT, RK, RT, RK}},
    };
    for (const auto& scenario : scenarios) runScenario(scenario);
}

// Escape cancels once per press although two paths deliver it, and it does not end a held press or
// withdraw a waiting one: after cancel at 0.100 the single trigger still fires at 0.200. A lone
// Shift toggles on its press. The other Shift pressed meanwhile does not, and toggling re-arms
// after both are up, hence the second toggle at 0.400. Shift changes are logged while the shortcut
// is held, not otherwise.
TEST(GlobalVoiceShortcutMonitorGestureTest, EscapeShiftAndTyping) {
    // The poll times fit steps of 0.025 s: Escape pressed at 0 is seen at 0.025, and at 1.21 it is
    // seen at 1.225, the next multiple. Holding it for a full second still gives one cancel. Typed
    // keys yield two draft changes, one per delivering path, while a click yields one. In the
    // typing scenarios the log lines, where there are any, come from Escape and not from K.
    const Scenario scenarios[] = {
        {.name = "Escape when idle cancels once",
         .steps = {{0, Act::press, esc}, {0.1, Act::release, esc}},
         .calls = {"cancel@0.000"},
         .log = {RT, RK, RT, RK}},
        {.name = "Escape while the shortcut is held leaves the press alone",
         .delayShortPress = false,
         .steps = {{0, Act::press, rOpt}, {0.1, Act::type, esc}, {0.3, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "cancel@0.100", "trigger@0.300"},
         .log = {RT, "press_begin", RF, RT, RK, RT, RK, RT, "press_end:single", "single_trigger_fired:single", RF, "press_end:none"}},
        {.name = "Escape while a single press waits",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.1, Act::type, esc}},
         .calls = {"pressBegan@0.000", "cancel@0.100", "trigger@0.200"},
         .log = concat({shortPressWithTapAndFlagsMonitor("single", "single_trigger_deferred:single"),
                        {RT, RK, RT, RK, "single_trigger_deferred_fired:single"}})},
        {.name = "Escape during a long press",
         .steps = {{0, Act::press, rOpt}, {0.6, Act::type, esc}, {0.8, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "longPress@0.550", "cancel@0.600", "longPressEnded@0.800"},
         .log = {RT, "press_begin", RF, "long_press_triggered:long", RT, RK, RT, RK, RT, "press_end:long_end",
                 "long_press_ended:long_end", RF, "press_end:none"}},
        {.name = "Escape during a held second press",
         .steps = {{0, Act::press, rOpt}, {0.05, Act::release, rOpt}, {0.1, Act::press, rOpt}, {0.4, Act::type, esc},
                   {0.5, Act::release, rOpt}},
         .calls = {"pressBegan@0.000", "doubleLongPress@0.320", "cancel@0.400", "doubleLongPressEnded@0.500"},
         .log = concat({shortPressWithTapAndFlagsMonitor("single", "single_trigger_deferred:single"),
                        {RT, "press_begin", RF, "double_long_press_triggered:double_hold", RT, RK, RT, RK, RT,
                         "press_end:double_hold_end", "double_long_press_ended:double_hold_end", RF, "press_end:none"}})},
        {.name = "without a keyboard tap Escape is seen by the poll: once per press",
         .steps = {{0, Act::press, esc}, {1.0, Act::release, esc}, {1.21, Act::press, esc}, {1.5, Act::release, esc}},
         .runUntil = 2.0,
         .calls = {"cancel@0.025", "cancel@1.225"},
         .log = {"escape_cancel_polled", "escape_cancel_polled"},
         .listenAccess = false,
         .deliveryOrder = std::vector<KeyboardInputPath>{}},
        {.name = "with a keyboard tap running nothing polls",
         .steps = {{0, Act::press, esc}, {1.0, Act::release, esc}},
         .runUntil = 2.0,
         .deliveryOrder = std::vector<KeyboardInputPath>{}},
        {.name = "a lone Shift toggles once, the other Shift held with it does not, and it re-arms",
         .steps = {{0, Act::press, lShift}, {0.1, Act::press, rShift}, {0.2, Act::release, lShift}, {0.3, Act::release, rShift},
                   {0.4, Act::press, rShift}, {0.5, Act::release, rShift}},
         .calls = {"outputLanguageToggle@0.000", "outputLanguageToggle@0.400"}},
        {.name = "Shift held from before the shortcut press gives no second toggle during it",
         .delayShortPress = false,
         .steps = {{0, Act::press, lShift}, {0.1, Act::press, rOpt}, {0.15, Act::press, rShift}, {0.17, Act::release, rShift},
                   {0.2, Act::release, rOpt}, {0.3, Act::release, lShift}},
         .calls = {"outputLanguageToggle@0.000", "pressBegan@0.100", "trigger@0.200"},
         .log = {RT, "press_begin", RF, RT, RF, RT, RF, RT, "press_end:single", "single_trigger_fired:single", RF,
                 "press_end:none"}},
        {.name = "a shortcut that uses Shift never toggles",
         .shortcut = VoiceShortcut::keyCombo(keyK, {M::shift, M::command}),
         .steps = {{0, Act::press, lShift}, {0.1, Act::release, lShift}}},
        {.name = "a Shift modifier-key shortcut never toggles",
         .shortcut = VoiceShortcut::modifierKey(rShift),
         .delayShortPress = false,
         .steps = {{0, Act::press, rShift}, {0.1, Act::release, rShift}},
         .calls = {"pressBegan@0.000", "trigger@0.100"},
         .log = {RT, "press_begin", RF, RT, "press_end:single", "single_trigger_fired:single", RF, "press_end:none"}},
        {.name = "typing and clicks in other applications may change the draft and are not logged",
         .steps = {{0, Act::type, keyK}, {0.1, Act::click}, {0.2, Act::type, esc}},
         .calls = {"draftMutation@0.000", "draftMutation@0.000", "draftMutation@0.100", "cancel@0.200"},
         .log = {RT, RK, RT, RK}},
        {.name = "clicks in this application's own windows do not",
         .steps = {{0, Act::click}, {0.1, Act::type, keyK}},
         .calls = {"draftMutation@0.100", "draftMutation@0.100"},
         .thisApplicationInFront = true},
    };
    for (const auto& scenario : scenarios) runScenario(scenario);
}

// While suspended, using the shortcut gives suspendedAttempt in place of the press and trigger
// callbacks. Two limits apply together: 0.35 s must have passed since the last report, and a press
// that stays down is not reported again however long it lasts.
TEST(GlobalVoiceShortcutMonitorGestureTest, WhileSuspended) {
    // The tap's copy makes the report, between its received and ignored lines; the flags monitor's
    // copy of the same press adds its pair without a second report.
    const Names attempt = {RT, "suspended_shortcut_attempted", IT, RF, IF};
    // Expected for releases and for presses that come too soon after a report.
    const Names ignored = {RT, IT, RF, IF};
    // In the first scenario the press at 0.3 is 0.2 s after the report at 0.1 and is dropped,
    // while the one at 0.5 is 0.4 s after it and is reported. For Fn, Shift at 0.9 is also 0.4 s
    // after the report, so it is the held-press rule that keeps it silent; Fn's release adds no
    // lines. In the combination scenario the K at 0.2 is a new press, yet falls within the
    // interval.
    const Scenario scenarios[] = {
        {.name = "attempts are reported at most every 0.35 s and once per held press",
         .steps = {{0.1, Act::press, rOpt}, {0.15, Act::release, rOpt}, {0.3, Act::press, rOpt}, {0.32, Act::release, rOpt},
                   {0.5, Act::press, rOpt}, {0.9, Act::release, rOpt}},
         .calls = {"suspendedAttempt@0.100", "suspendedAttempt@0.500"},
         .log = concat({attempt, ignored, ignored, ignored, attempt, ignored}),
         .suspended = true},
        {.name = "a held Fn reports once although each modifier change while it is down counts as its press",
         .shortcut = VoiceShortcut::functionKey(),
         .steps = {{0.5, Act::press, keycodes::function}, {0.9, Act::press, lShift}, {1.0, Act::release, lShift},
                   {1.1, Act::release, keycodes::function}},
         .runUntil = 1.5,
         .calls = {"suspendedAttempt@0.500"},
         .log = concat({attempt, ignored, ignored}),
         .suspended = true},
        {.name = "ordinary typing is reported as a draft change but never logged; Escape and Shift do nothing",
         .steps = {{0, Act::type, keyK}, {0.1, Act::type, esc}, {0.2, Act::type, lShift}},
         .calls = {"draftMutation@0.000", "draftMutation@0.000"},
         .log = {RT, IT, "keyboard_event_received/nsevent_global_key", "keyboard_event_ignored_suspended/nsevent_global_key", RT,
                 IT, "keyboard_event_received/nsevent_global_key", "keyboard_event_ignored_suspended/nsevent_global_key"},
         .suspended = true},
        {.name = "a combination pressed while suspended, through the hot key and the tap",
         .shortcut = VoiceShortcut::keyCombo(keyK, {M::command}),
         .steps = {{0, Act::press, lCmd}, {0.1, Act::type, keyK}, {0.2, Act::type, keyK}, {0.5, Act::type, keyK}},
         .calls = {"suspendedAttempt@0.100", "suspendedAttempt@0.500"},
         .log = {RT, "suspended_shortcut_attempted", IT, RT, IT, RT, IT, RT, IT, RT, "suspended_shortcut_attempted", IT, RT, IT},
         .suspended = true},
    };
    // Here too the loop goes on after a mismatch, and suspension set in one scenario ends with
    // that scenario's own harness.
    for (const auto& scenario : scenarios) runScenario(scenario);
}

} // namespace
} // namespace kestrova
