#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/LinuxDesktop.h"
#include "KestrovaPlatform/Linux/X11Display.h"
#include "PointerMover.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;
using desktoptesting::eventually;

constexpr KeyCode keyL = 37;

// The desktop as launch assembles it, every adapter on a connection of its own: each one answers, and they are not
// mixed up (the key state reads the front application through the workspace, a grabbed key reaches both the hot-key
// center and the raw-event tap).
TEST(LinuxDesktopTest, EveryAdapterOfTheAssembledDesktopAnswers) {
    KESTROVA_REQUIRE_DESKTOP();
    ManualMainQueue queue;
    std::string reason;
    std::unique_ptr<LinuxDesktop> desktop = LinuxDesktop::connect(queue, &reason);
    ASSERT_TRUE(desktop) << reason;
    EXPECT_TRUE(reason.empty());
    InsertionDesktop insertion = desktop->interfaces();
    KeyboardPlatform keyboard = desktop->keyboard();

    ASSERT_TRUE(insertion.workspace.activate(desktop->workspace().application(editorProcess())));
    EXPECT_TRUE(eventually([&] {
        const auto front = insertion.workspace.frontmostApplication();
        return front && front->processIdentifier == editorProcess();
    }));
    const auto throughKeyState = keyboard.desktop.frontmostApplication();
    ASSERT_TRUE(throughKeyState);
    EXPECT_EQ(throughKeyState->bundleIdentifier, "org.xfce.mousepad");

    insertion.pasteboard.clearContents();
    ASSERT_TRUE(insertion.pasteboard.setString("assembled desktop"));
    EXPECT_EQ(insertion.pasteboard.string(), "assembled desktop");

    std::vector<std::uint32_t> hotKeyEvents;
    ASSERT_TRUE(keyboard.hotKeys.installHotKeyHandler([&](std::uint32_t kind) { hotKeyEvents.push_back(kind); }));
    auto hotKey = keyboard.hotKeys.registerHotKey(keyL, carbonmodifiers::control | carbonmodifiers::option,
                                                  HotKeyIdentity{fourCharCode("KTST"), 3});
    ASSERT_TRUE(hotKey);
    std::vector<KeyCode> tapped;
    auto tap = keyboard.eventTaps.createListenOnlyTap(
        eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::keyUp),
        [&](std::uint32_t, KeyCode key, EventFlags) { tapped.push_back(key); });
    ASSERT_TRUE(tap);
    tap->addToMainRunLoop();
    tap->setEnabled(true);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const unsigned int control = XKeysymToKeycode(display, XK_Control_L);
    const unsigned int alt = XKeysymToKeycode(display, XK_Alt_L);
    const unsigned int l = XKeysymToKeycode(display, XK_l);
    for (auto [code, down] : {std::pair{control, true}, {alt, true}, {l, true}, {l, false}, {alt, false}, {control, false}}) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
    const auto seenOnQueue = [&](const std::function<bool()>& condition) {
        return eventually([&] {
            queue.runUntilIdle();
            return condition();
        });
    };
    EXPECT_TRUE(seenOnQueue([&] { return hotKeyEvents.size() >= 2; }));
    EXPECT_TRUE(seenOnQueue([&] { return std::count(tapped.begin(), tapped.end(), keyL) >= 2; }));
    tap->setEnabled(false);
    keyboard.hotKeys.unregisterHotKey(*hotKey);
}

// Without a server there is no desktop, and the reason says so (launch then falls back to the simulated desktop).
// Given the overlay's display, the shortcut's records and the answers' anchors read its pointer: what the overlay
// is placed by, kept without asking the server, so reading it waits on nobody even while another client holds the
// server.
TEST(LinuxDesktopTest, ThePointerOfTheShortcutsRecordsIsTheDisplaysAndNeverWaitsOnTheServer) {
    KESTROVA_REQUIRE_DESKTOP();
    ManualMainQueue queue;
    std::string reason;
    std::unique_ptr<LinuxDesktop> desktop = LinuxDesktop::connect(queue, &reason);
    ASSERT_TRUE(desktop) << reason;
    std::shared_ptr<X11Display> display = X11Display::connect(queue, &reason);
    ASSERT_TRUE(display) << reason;
    desktop->usePointerOf(display);
    InsertionDesktop insertion = desktop->interfaces();
    KeyboardPlatform keyboard = desktop->keyboard();
    desktoptesting::PointerMover mover;
    ASSERT_NE(mover.display(), nullptr);

    mover.move(200, 100); // the fixture's monitor is 800 pixels high
    EXPECT_TRUE(eventually([&] {
        return keyboard.desktop.mouseLocation() == ScreenPoint{200, 700} &&
               insertion.mouseLocation() == ScreenPoint{200, 700} && display->mouseLocation() == ScreenPoint{200, 700};
    }));

    mover.holdServer();
    auto answer = std::async(std::launch::async, [&] { return keyboard.desktop.mouseLocation(); });
    const bool answered = answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    mover.releaseServer();
    EXPECT_TRUE(answered) << "the answer waited on the server";
    EXPECT_EQ(answer.get(), (ScreenPoint{200, 700}));
}

TEST(LinuxDesktopTest, NoServerAtTheDisplayGivesTheReason) {
    ManualMainQueue queue;
    std::string reason;
    EXPECT_FALSE(LinuxDesktop::connect(queue, &reason, ":197"));
    EXPECT_EQ(reason, "no X server answers");
}

} // namespace
} // namespace kestrova
