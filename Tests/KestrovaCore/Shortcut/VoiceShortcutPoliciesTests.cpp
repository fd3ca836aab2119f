/*
 * Table tests for four stateless shortcut policies, called through static functions. Recording
 * turns one keyboard event into a shortcut or nothing, and capture picks how a shortcut is
 * listened for. Timing measures the wait for further clicks, and the trigger policy maps session
 * state plus trigger to an action. No test passes state to another, so a row can be added or moved
 * freely.
 */
#include <gtest/gtest.h>

#include "ShortcutTestFlags.h"

#include "KestrovaCore/Shortcut/VoiceShortcutGlobalCapturePolicy.h"
#include "KestrovaCore/Shortcut/VoiceShortcutRecordingPolicy.h"
#include "KestrovaCore/Shortcut/VoiceShortcutTimingPolicy.h"
#include "KestrovaCore/Shortcut/VoiceShortcutTriggerPolicy.h"

namespace kestrova {
namespace {

using namespace testflags;
using E = VoiceShortcutRecordingEventType;

TEST(VoiceShortcutRecordingPolicyTest, OneRecordedEventBecomesAShortcut) {
    struct Case {
        const char* name;
        E type;
        KeyCode keyCode;
        EventFlags flags;
        // nullopt means the event records nothing.
        std::optional<VoiceShortcut> expected;
    };
    // A key down keeps its code and the command, shift, option and control flags; caps lock is
    // dropped, so code 40 with cmd, shift and caps gives command and shift. For flagsChanged the
    // order of checks matters: code 61 with opt gives right option even while fn is set, but code
    // 58 with opt and fn gives the function key. Other modifier keys count only while their own
    // flag is set, so code 55 with flags 0, a key going up, gives nothing.
    const Case cases[] = {
        {"K with command and shift", E::keyDown, 40, cmd | shift | caps, VoiceShortcut::keyCombo(40, {M::command, M::shift})},
        {"space alone", E::keyDown, 49, 0, VoiceShortcut::keyCombo(49, {})},
        {"key down of a modifier code", E::keyDown, 61, opt, VoiceShortcut::keyCombo(61, {M::option})},
        {"right option", E::flagsChanged, 61, opt, VoiceShortcut::rightOptionKey()},
        {"right option wins over fn", E::flagsChanged, 61, opt | fn, VoiceShortcut::rightOptionKey()},
        {"left option with fn held", E::flagsChanged, 58, opt | fn, VoiceShortcut::functionKey()},
        {"fn", E::flagsChanged, 63, fn, VoiceShortcut::functionKey()},
        {"right command", E::flagsChanged, 54, cmd, VoiceShortcut::modifierKey(54)},
        {"left command", E::flagsChanged, 55, cmd, VoiceShortcut::modifierKey(55)},
        {"left shift", E::flagsChanged, 56, shift, VoiceShortcut::modifierKey(56)},
        {"right shift", E::flagsChanged, 60, shift, VoiceShortcut::modifierKey(60)},
        {"left option", E::flagsChanged, 58, opt, VoiceShortcut::modifierKey(58)},
        {"left control", E::flagsChanged, 59, ctrl, VoiceShortcut::modifierKey(59)},
        {"right control", E::flagsChanged, 62, ctrl, VoiceShortcut::modifierKey(62)},
        {"left command going up", E::flagsChanged, 55, 0, std::nullopt},
        {"right option going up", E::flagsChanged, 61, 0, std::nullopt},
        {"command key with only the shift flag", E::flagsChanged, 54, shift, std::nullopt},
        {"caps lock", E::flagsChanged, 57, caps, std::nullopt},
        {"caps lock without fn", E::flagsChanged, 57, 0, std::nullopt},
        {"other key code", E::flagsChanged, 40, cmd, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceShortcutRecordingPolicy::shortcut(c.type, c.keyCode, c.flags), c.expected);
    }
}

// Both fallbacks are allowed for every kind of shortcut tried; only the main strategy differs, and
// it turns on isKeyCombo. The key combination has no modifiers, which shows that a bare key is
// registered as a hot key too.
TEST(VoiceShortcutGlobalCapturePolicyTest, OnlyCombinationsUseARegisteredHotKey) {
    const VoiceShortcut shortcuts[] = {VoiceShortcut::functionKey(), VoiceShortcut::rightOptionKey(), VoiceShortcut::modifierKey(54),
                                       VoiceShortcut::keyCombo(40, {})};
    for (const auto& shortcut : shortcuts) {
        SCOPED_TRACE(shortcut.displayTitle(VoiceInterfaceLanguage::english));
        EXPECT_EQ(VoiceShortcutGlobalCapturePolicy::strategy(shortcut),
                  shortcut.isKeyCombo() ? VoiceShortcutGlobalCaptureStrategy::registeredHotKey
                                        : VoiceShortcutGlobalCaptureStrategy::eventMonitor);
        EXPECT_TRUE(VoiceShortcutGlobalCapturePolicy::allowsEventMonitorFallback(shortcut));
        EXPECT_TRUE(VoiceShortcutGlobalCapturePolicy::usesLowLevelKeyboardTapFallback(shortcut));
    }
}

TEST(VoiceShortcutTimingPolicyTest, MultiClickWindow) {
    struct Case {
        double elapsed;
        double remaining;
        bool within;
    };
    // The remaining delay is 0.2 minus the elapsed time, held between 0 and 0.2: 0.05 leaves 0.15,
    // 0.25 leaves 0, and a clock that went back by 1.0 gives the full 0.2. An elapsed time of 0.2
    // already counts as outside the window.
    const Case cases[] = {
        {0.0, 0.2, true}, {0.05, 0.15, true}, {0.199, 0.001, true}, {0.2, 0.0, false},
        {0.25, 0.0, false}, {-1.0, 0.2, true}, {10.0, 0.0, false},
    };
    const double start = 1000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        // Adding the elapsed time to 1000.0 and subtracting it again rounds, so the delay is
        // compared with a tolerance.
        EXPECT_NEAR(VoiceShortcutTimingPolicy::remainingMultiClickResolutionDelay(start, start + c.elapsed), c.remaining, 1e-9);
        EXPECT_EQ(VoiceShortcutTimingPolicy::isWithinMultiClickResolutionWindow(start, start + c.elapsed), c.within);
    }
    EXPECT_EQ(VoiceShortcutTimingPolicy::multiClickResolutionInterval, 0.2);
    EXPECT_EQ(VoiceShortcutTimingPolicy::longPressThreshold, 0.55);
    EXPECT_EQ(VoiceShortcutTimingPolicy::doubleHoldFeedbackDelay, 0.22);
}

TEST(VoiceShortcutTriggerPolicyTest, EveryStateAndTrigger) {
    using S = VoiceShortcutSessionState;
    using T = VoiceShortcutTriggerKind;
    using A = VoiceShortcutTriggerAction;
    struct Case {
        T trigger;
        A idle;
        A running;
        A finishing;
    };
    // One row per trigger, one column per session state. A single trigger works as a toggle,
    // beginning when idle and finishing when running. The double triggers act only when idle,
    // triple does nothing, and a finishing session ignores all four.
    const Case cases[] = {
        {T::single, A::begin, A::finish, A::ignore},
        {T::doubleTrigger, A::beginQuickCommand, A::ignore, A::ignore},
        {T::doubleHold, A::beginContextQuestion, A::ignore, A::ignore},
        {T::triple, A::ignore, A::ignore, A::ignore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(description(c.trigger));
        EXPECT_EQ(VoiceShortcutTriggerPolicy::action(S::idle, c.trigger), c.idle);
        EXPECT_EQ(VoiceShortcutTriggerPolicy::action(S::running, c.trigger), c.running);
        EXPECT_EQ(VoiceShortcutTriggerPolicy::action(S::finishing, c.trigger), c.finishing);
    }
    EXPECT_EQ(description(A::beginQuickCommand), "beginQuickCommand");
    EXPECT_EQ(description(A::beginContextQuestion), "beginContextQuestion");
    // The text differs from the enumerator because double is a reserved word in C++ and cannot
    // name one.
    EXPECT_EQ(description(T::doubleTrigger), "double");
    EXPECT_EQ(description(S::finishing), "finishing");
}

} // namespace
} // namespace kestrova
