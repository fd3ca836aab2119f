/*
 * Drives a GlobalKeyboardEventTap with a simulated keyboard and a hand-run main queue, and
 * compares what reaches the callback as text. Key events made by a test wait in the queue, so
 * every check of delivered events comes after runUntilIdle(). The tests cover start, restart,
 * refused access, disabling by the system, and stop or destruction with events still queued.
 */
#include "KestrovaHost/Shortcut/GlobalKeyboardEventTap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"

namespace kestrova {
namespace {

constexpr KeyCode keyK = 40;

class GlobalKeyboardEventTapTest : public ::testing::Test {
protected:
    // The callback writes into the fixture's seen list as "name:type:keyCode:flags" in decimal;
    // the name tells which start() call an event came through.
    GlobalKeyboardEventTap::KeyboardEventCallback recorder(const std::string& name) {
        return [this, name](std::uint32_t type, KeyCode keyCode, EventFlags flags) {
            seen.push_back(name + ":" + std::to_string(type) + ":" + std::to_string(keyCode) + ":" + std::to_string(flags));
        };
    }

    // Declared before the keyboard, which is constructed from it; members initialise in
    // declaration order.
    ManualMainQueue queue;
    SimulatedKeyboard keyboard{queue};
    std::vector<std::string> seen;
};

TEST_F(GlobalKeyboardEventTapTest, HandsEveryKeyEventOnInALaterMainQueueTurnWithRawFlags) {
    GlobalKeyboardEventTap tap(keyboard, queue);
    ASSERT_TRUE(tap.start(recorder("a")));
    keyboard.pressKey(keycodes::rightOption);
    keyboard.typeKey(keyK);
    keyboard.releaseKey(keycodes::rightOption);
    keyboard.clickMouse();
    EXPECT_TRUE(seen.empty());
    queue.runUntilIdle();
    // A modifier's press and release both arrive as type 12, told apart by the flags, which fall
    // back from 524608 to 256. The click adds no entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"a:12:61:524608", "a:10:40:524608", "a:11:40:524608", "a:12:61:256"}));
}

TEST_F(GlobalKeyboardEventTapTest, WithoutListenAccessStartFailsAndKeepsNothing) {
    keyboard.setListenEventAccessGranted(false);
    GlobalKeyboardEventTap tap(keyboard, queue);
    EXPECT_FALSE(tap.start(recorder("a")));
    EXPECT_FALSE(tap.isRunning());
    // Stopping after a failed start must be harmless, and granting access later must not revive
    // the callback.
    tap.stop();
    keyboard.setListenEventAccessGranted(true);
    keyboard.typeKey(keyK);
    queue.runUntilIdle();
    EXPECT_TRUE(seen.empty());
}

TEST_F(GlobalKeyboardEventTapTest, ASecondStartReplacesTheFirstTapAndCallback) {
    GlobalKeyboardEventTap tap(keyboard, queue);
    ASSERT_TRUE(tap.start(recorder("first")));
    ASSERT_TRUE(tap.start(recorder("second")));
    EXPECT_EQ(keyboard.activeEventTapCount(), 1u);
    keyboard.pressKey(keyK);
    queue.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"second:10:40:256"}));
}

TEST_F(GlobalKeyboardEventTapTest, ReEnablesItselfWhenTheSystemDisablesIt) {
    for (std::uint32_t notice : {eventtaptypes::tapDisabledByTimeout, eventtaptypes::tapDisabledByUserInput}) {
        SCOPED_TRACE(notice);
        // The fixture lives through both rounds, so the first round's entries would otherwise
        // remain.
        seen.clear();
        GlobalKeyboardEventTap tap(keyboard, queue);
        ASSERT_TRUE(tap.start(recorder("a")));
        keyboard.disableEventTapsBySystem(notice);
        keyboard.typeKey(keyK); // lost while disabled
        queue.runUntilIdle();
        EXPECT_EQ(keyboard.enabledEventTapCount(), 1u);
        keyboard.typeKey(keyK);
        queue.runUntilIdle();
        EXPECT_EQ(seen, (std::vector<std::string>{"a:10:40:256", "a:11:40:256"}));
    }
}

TEST_F(GlobalKeyboardEventTapTest, EventsQueuedBeforeStopOrDestructionAreDropped) {
    {
        GlobalKeyboardEventTap tap(keyboard, queue);
        ASSERT_TRUE(tap.start(recorder("a")));
        keyboard.pressKey(keyK);
        tap.stop();
        EXPECT_FALSE(tap.isRunning());
        EXPECT_EQ(keyboard.activeEventTapCount(), 0u);
        queue.runUntilIdle();
        ASSERT_TRUE(tap.start(recorder("b")));
        // Queued for "b" and still undelivered when the tap is destroyed at the closing brace.
        keyboard.releaseKey(keyK);
    }
    EXPECT_EQ(keyboard.activeEventTapCount(), 0u);
    queue.runUntilIdle();
    EXPECT_TRUE(seen.empty());
}

} // namespace
} // namespace kestrova
