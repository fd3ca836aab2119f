/*
 * Drives real keyboard input through the X server of the fixture desktop and checks what comes out
 * at the other end. One group of tests posts keys to the editor and reads its field back through
 * the accessibility interface, which makes the editor's text the proof that a shortcut worked. The
 * other group registers hot keys and listeners, feeds them key events and compares what their
 * callbacks collected. Raw X connections play the other application, holding a key or the whole
 * server. Results arrive asynchronously, so checks poll with a deadline, and the shortcut tests
 * must also run their queue by hand while they wait.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <future>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"
#include "KestrovaPlatform/Linux/X11HotKeyCenter.h"
#include "KestrovaPlatform/Linux/X11KeyState.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "KestrovaPlatform/Linux/XInputKeyboardMonitor.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;
using desktoptesting::eventually;

// These are the codes the platform classes take. X keycodes are a separate numbering, which the
// raw clients below look up with XKeysymToKeycode, so keyK and the keycode found for XK_k name the
// same key in two systems.
constexpr KeyCode keyA = 0;
constexpr KeyCode keyZ = 6;
constexpr KeyCode keyV = 9;
constexpr KeyCode keyK = 40;
constexpr KeyCode keyJ = 38;

// Types into and reads back the editor: the paste path the insertion uses (clipboard, then Command-V).
class KeyPostingTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT_ here returns early with some of the pointers still null; gtest
    // then leaves out the test body, so the tests can use them unchecked.
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        workspace_ = X11Workspace::connect();
        clipboard_ = X11Clipboard::connect();
        keys_ = XTestKeyEventPoster::connect();
        ASSERT_TRUE(workspace_ && clipboard_ && keys_);
        ASSERT_TRUE(workspace_->activate(workspace_->application(editorProcess())));
        ax_ = std::make_unique<AtspiAccessibility>([this] { return workspace_->frontmostProcessIdentifier(); });
        // Activating the window and the focus showing up in the accessibility tree are separate
        // events, so the focused element is asked for until there is one.
        ASSERT_TRUE(eventually([&] {
            auto focused = ax_->copyAttributeValue(ax_->systemWideElement(), "AXFocusedUIElement");
            if (!focused || !focused->get<AccessibilityElement>()) return false;
            field_ = *focused->get<AccessibilityElement>();
            return true;
        }));
        // The tests share one running editor, whose field may still hold text from the test
        // before.
        ASSERT_TRUE(ax_->setAttributeValue(field_, "AXValue", AccessibilityValue("")));
    }

    // A failed read gives a marker text instead of an empty string, so it cannot pass for an
    // emptied field, and it shows up in the failure message.
    std::string value() {
        auto read = ax_->copyAttributeValue(field_, "AXValue");
        return read && read->get<std::string>() ? *read->get<std::string>() : std::string("<unreadable>");
    }
    // The press and the release both carry the Command flag. A failed ASSERT_ leaves only this
    // helper, not the test that called it; the test goes on to its own check of the field.
    void commandKey(KeyCode key) {
        ASSERT_TRUE(keys_->postKeyEvent(key, true, eventflags::maskCommand));
        ASSERT_TRUE(keys_->postKeyEvent(key, false, eventflags::maskCommand));
    }
    void paste(const std::string& text) {
        clipboard_->clearContents();
        ASSERT_TRUE(clipboard_->setString(text));
        commandKey(keyV);
    }

    // Members are destroyed in reverse order, so ax_, whose callback reads workspace_, goes before
    // the workspace does. Keep workspace_ declared above it.
    std::unique_ptr<X11Workspace> workspace_;
    std::unique_ptr<X11Clipboard> clipboard_;
    std::unique_ptr<XTestKeyEventPoster> keys_;
    std::unique_ptr<AtspiAccessibility> ax_;
    AccessibilityElement field_;
};

TEST_F(KeyPostingTest, CommandVPastesAtTheCaretCommandZTakesItBackCommandASelectsAll) {
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXValue", AccessibilityValue("before  after")));
    // Offset 7 lies between the two spaces: "before" is 6 units and the first space is the
    // seventh.
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXSelectedTextRange", AccessibilityValue(AXRange{7, 0})));
    // Two Chinese characters, a space, an emoji, a space and "dictated" make 2 + 1 + 2 + 1 + 8 =
    // 14 UTF-16 units. The emoji takes two units but four bytes, so counting bytes or code points
    // would give a different caret.
    const std::string dictated = "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 dictated";
    paste(dictated);
    EXPECT_TRUE(eventually([&] { return value() == "before " + dictated + " after"; })) << value();
    // The caret stands after the pasted text: 7 + its 14 UTF-16 units.
    auto caret = ax_->copyAttributeValue(field_, "AXSelectedTextRange");
    ASSERT_TRUE(caret && caret->get<AXRange>());
    EXPECT_EQ(*caret->get<AXRange>(), (AXRange{7 + 14, 0}));

    commandKey(keyZ);
    EXPECT_TRUE(eventually([&] { return value() == "before  after"; })) << value();

    commandKey(keyA);
    // The whole text is 6 + 2 + 5 = 13 units long, now that the paste has been undone.
    EXPECT_TRUE(eventually([&] {
        auto range = ax_->copyAttributeValue(field_, "AXSelectedTextRange");
        return range && range->get<AXRange>() && *range->get<AXRange>() == AXRange{0, 13};
    }));
    // No modifier stays held after the shortcuts.
    auto state = X11KeyState::connect(*workspace_);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->isKeyDown(keycodes::leftControl));
    EXPECT_FALSE(state->isKeyDown(keyV));
}

TEST_F(KeyPostingTest, KeyStateFollowsAHeldKey) {
    auto state = X11KeyState::connect(*workspace_);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->preflightListenEventAccess());
    EXPECT_FALSE(state->isKeyDown(keycodes::escape));
    ASSERT_TRUE(keys_->postKeyEvent(keycodes::escape, true, 0));
    EXPECT_TRUE(eventually([&] { return state->isKeyDown(keycodes::escape); }));
    // The server keeps the key state for all its clients, so a key left down here would still be
    // down for the next test.
    ASSERT_TRUE(keys_->postKeyEvent(keycodes::escape, false, 0));
    EXPECT_TRUE(eventually([&] { return !state->isKeyDown(keycodes::escape); }));
    EXPECT_FALSE(keys_->postKeyEvent(999, true, 0)); // no such key
}

// A raw client of its own, for grabs another application holds.
struct RivalClient {
    // A connection of its own makes this a different client to the server, so its grabs really
    // compete with those of the classes under test. Closing it drops its grabs, even when a failed
    // ASSERT_ ends the test early.
    Display* display = XOpenDisplay(nullptr);
    ~RivalClient() { if (display) XCloseDisplay(display); }
};

TEST_F(KeyPostingTest, AKeyEventWaitsOnAHeldServerOnlyUntilItsDeadlineAndGoesOutAfterIt) {
    // Connected before the grab, while the server still answers other clients.
    auto state = X11KeyState::connect(*workspace_);
    ASSERT_TRUE(state);
    RivalClient rival;
    ASSERT_TRUE(rival.display);
    XGrabServer(rival.display);
    // Xlib buffers requests. XSync sends the grab and waits for the server, so the grab is in
    // force before the key is posted.
    XSync(rival.display, False);
    // The call runs on a second thread so that this one stays free to end the grab, even if the
    // call were to block for as long as the grab lasts.
    auto posted = std::async(std::launch::async, [&] { return keys_->postKeyEvent(keycodes::escape, true, 0); });
    // The deadline passes long before the grab ends.
    const bool answeredDuringTheGrab =
        posted.wait_for(std::chrono::duration<double>(XTestKeyEventPoster::callDeadlineSeconds + 4)) ==
        std::future_status::ready;
    // The grab ends before the checks and before get(), which would otherwise wait forever on a
    // call that is stuck behind it.
    XUngrabServer(rival.display);
    XSync(rival.display, False);
    EXPECT_TRUE(answeredDuringTheGrab);
    EXPECT_FALSE(posted.get());
    // The press still goes out, and the release asked for later follows it.
    EXPECT_TRUE(eventually([&] { return state->isKeyDown(keycodes::escape); }));
    EXPECT_TRUE(keys_->postKeyEvent(keycodes::escape, false, 0));
    EXPECT_TRUE(eventually([&] { return !state->isKeyDown(keycodes::escape); }));
}

class ShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        hotKeys_ = X11HotKeyCenter::connect(queue_);
        monitor_ = XInputKeyboardMonitor::connect(queue_);
        keys_ = XTestKeyEventPoster::connect();
        ASSERT_TRUE(hotKeys_ && monitor_ && keys_);
    }
    // Runs the work waiting on queue_ before each look at the condition. Plain eventually() would
    // only sleep, and the callbacks' work would stay queued.
    bool eventuallyOnQueue(const std::function<bool()>& condition) {
        return eventually([&] {
            queue_.runUntilIdle();
            return condition();
        });
    }

    // Declared first so that it is destroyed last, after the hot key center and the monitor that
    // were connected with it.
    ManualMainQueue queue_;
    std::unique_ptr<X11HotKeyCenter> hotKeys_;
    std::unique_ptr<XInputKeyboardMonitor> monitor_;
    std::unique_ptr<XTestKeyEventPoster> keys_;
};

TEST_F(ShortcutTest, ACombinationAnotherClientHoldsIsReportedTaken) {
    RivalClient rival;
    ASSERT_TRUE(rival.display);
    const int keycode = XKeysymToKeycode(rival.display, XK_k);
    // X refuses a key grab only for the same key with the same modifiers. This one blocks
    // Control-Option-K and leaves Control-Shift-K free.
    XGrabKey(rival.display, keycode, ControlMask | Mod1Mask, DefaultRootWindow(rival.display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(rival.display, False);

    const HotKeyIdentity identity{fourCharCode("KTST"), 1};
    EXPECT_FALSE(hotKeys_->registerHotKey(keyK, carbonmodifiers::control | carbonmodifiers::option, identity));
    // The same key with other modifiers is free; once the rival lets go, ours is too.
    auto free = hotKeys_->registerHotKey(keyK, carbonmodifiers::control | carbonmodifiers::shift, identity);
    EXPECT_TRUE(free);
    XUngrabKey(rival.display, keycode, ControlMask | Mod1Mask, DefaultRootWindow(rival.display));
    XSync(rival.display, False);
    auto later = hotKeys_->registerHotKey(keyK, carbonmodifiers::control | carbonmodifiers::option, identity);
    EXPECT_TRUE(later);
    // And now we hold it against the rival.
    RivalClient other;
    // An Xlib error handler is a plain function pointer, so the lambda cannot capture and the code
    // goes through a static. It is reset because a static keeps its value when the test is
    // repeated in one process.
    static int rivalError = 0;
    rivalError = 0;
    // Xlib's default handler would end the process on the refused grab. The handler applies to the
    // whole process, so the previous one is put back afterwards.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
        rivalError = event->error_code;
        return 0;
    });
    XGrabKey(other.display, keycode, ControlMask | Mod1Mask, DefaultRootWindow(other.display), False, GrabModeAsync,
             GrabModeAsync);
    // The refusal comes back asynchronously; this wait brings it in while our handler is still
    // installed.
    XSync(other.display, False);
    XSetErrorHandler(previous);
    EXPECT_EQ(rivalError, BadAccess);
    if (free) hotKeys_->unregisterHotKey(*free);
    if (later) hotKeys_->unregisterHotKey(*later);
}

TEST_F(ShortcutTest, TheHotKeyAndTheTapBothSeeEveryPressAndRelease) {
    std::vector<std::uint32_t> hotKeyEvents;
    ASSERT_TRUE(hotKeys_->installHotKeyHandler([&](std::uint32_t kind) { hotKeyEvents.push_back(kind); }));
    auto hotKey = hotKeys_->registerHotKey(keyJ, carbonmodifiers::control | carbonmodifiers::option,
                                           HotKeyIdentity{fourCharCode("KTST"), 2});
    ASSERT_TRUE(hotKey);

    struct Seen {
        std::uint32_t type;
        KeyCode key;
        EventFlags flags;
    };
    std::vector<Seen> tapped;
    auto tap = monitor_->createListenOnlyTap(eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::keyUp)
                                                 | eventMaskBit(InputEventType::flagsChanged),
                                             [&](std::uint32_t type, KeyCode key, EventFlags flags) {
                                                 tapped.push_back({type, key, flags});
                                             });
    tap->addToMainRunLoop();
    tap->setEnabled(true);
    std::vector<InputEvent> monitored;
    // Modifier changes are not in this mask, so three rounds of J give exactly 3 x 2 = 6 events
    // here, while the tap also gets the modifiers.
    auto token = monitor_->addGlobalMonitor(eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::keyUp),
                                            [&](const InputEvent& event) { monitored.push_back(event); });
    ASSERT_TRUE(token);

    // Three presses of Control-Option-J, pressed as a person would: modifiers, key, key up, modifiers up.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const unsigned int control = XKeysymToKeycode(display, XK_Control_L);
    const unsigned int alt = XKeysymToKeycode(display, XK_Alt_L);
    const unsigned int j = XKeysymToKeycode(display, XK_j);
    for (int round = 0; round < 3; ++round) {
        for (auto [code, down] : {std::pair{control, true}, {alt, true}, {j, true}, {j, false}, {alt, false}, {control, false}}) {
            // The last argument is a delay in milliseconds; CurrentTime is 0, so the events go out
            // without a pause.
            XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        }
    }
    XSync(display, False);
    XCloseDisplay(display);

    EXPECT_TRUE(eventuallyOnQueue([&] { return hotKeyEvents.size() >= 6; }));
    // Comparing the whole list checks the order as well as the count: each press is followed by
    // its own release, with nothing repeated or lost.
    EXPECT_EQ(hotKeyEvents, (std::vector<std::uint32_t>{5, 6, 5, 6, 5, 6}));
    auto keyEventsOfJ = [&] {
        std::vector<std::uint32_t> types;
        for (const auto& seen : tapped) {
            if (seen.key == keyJ) types.push_back(seen.type);
        }
        return types;
    };
    // The grabbed key's releases reach the tap too (its own connection).
    EXPECT_TRUE(eventuallyOnQueue([&] { return keyEventsOfJ().size() >= 6; }));
    EXPECT_EQ(keyEventsOfJ(), (std::vector<std::uint32_t>{10, 11, 10, 11, 10, 11}));
    for (const auto& seen : tapped) {
        if (seen.key != keyJ) continue;
        // J goes up before Alt and Control do, so its releases must carry both flags just as its
        // presses do.
        EXPECT_EQ(seen.flags & (eventflags::maskControl | eventflags::maskAlternate),
                  eventflags::maskControl | eventflags::maskAlternate);
    }
    // Modifiers arrive as flags-changed events whose flags show the state after the change. The last release can
    // still be on its way on a busy machine.
    EXPECT_TRUE(eventuallyOnQueue([&] {
        return !tapped.empty() && tapped.back().key == keycodes::leftControl &&
               (tapped.back().flags & eventflags::maskControl) == 0;
    }));
    ASSERT_FALSE(tapped.empty());
    EXPECT_EQ(tapped.front().type, eventtaptypes::flagsChanged);
    EXPECT_EQ(tapped.front().key, keycodes::leftControl);
    EXPECT_EQ(tapped.front().flags & eventflags::maskControl, eventflags::maskControl);
    EXPECT_EQ(tapped.back().key, keycodes::leftControl);
    EXPECT_EQ(tapped.back().flags & eventflags::maskControl, 0u);
    EXPECT_TRUE(eventuallyOnQueue([&] { return monitored.size() >= 6; }));

    // A disabled tap sees nothing more.
    tap->setEnabled(false);
    // The monitor serves as witness: its count going from 6 to 8 shows that the new press and
    // release were delivered, and only then does an unchanged tap count mean anything.
    const std::size_t before = tapped.size();
    ASSERT_TRUE(keys_->postKeyEvent(keyJ, true, 0));
    ASSERT_TRUE(keys_->postKeyEvent(keyJ, false, 0));
    EXPECT_TRUE(eventuallyOnQueue([&] { return monitored.size() >= 8; }));
    EXPECT_EQ(tapped.size(), before);
    // The callbacks of the tap and the monitor write to locals of this test, while monitor_ lives
    // on in the fixture, so both are ended before those locals go away.
    tap->invalidate();
    monitor_->removeMonitor(*token);
    hotKeys_->unregisterHotKey(*hotKey);
}

} // namespace
} // namespace kestrova
