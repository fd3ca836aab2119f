// The overlay's desktop on the fixture's X server (one 1280 x 800 monitor, no window manager): screens and the
// work area, the pointer, panels that show their frames without taking the focus, click-through, stacking by
// level, mouse-down monitors and the animation setting.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gio/gio.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DesktopFixture.h"
#include "FilledImage.h"
#include "PointerMover.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Linux/Internal/XSharedMemory.h"
#include "KestrovaPlatform/Linux/X11Display.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using desktoptesting::filledImage;
using desktoptesting::commandOutput;
using desktoptesting::eventually;
using desktoptesting::PointerMover;

int runCommand(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string idText(std::uint32_t window) { return std::to_string(window); }

// The window the pointer is over, as the X server decides it (input shapes included).
std::string windowUnderPointer() {
    const std::string shell = commandOutput("xdotool getmouselocation --shell");
    const auto at = shell.find("WINDOW=");
    return at == std::string::npos ? "" : shell.substr(at + 7, shell.find('\n', at) - at - 7);
}

// The first pixel of an xwd capture of the window, as 0xAARRGGBB (the alpha as the server keeps it).
std::optional<std::uint32_t> capturedPixel(const std::filesystem::path& file, std::uint32_t window, int x, int y) {
    if (runCommand("xwd -silent -id " + idText(window) + " -out '" + file.string() + "'") != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto field = [&](int index) -> std::uint32_t {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + index * 4;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    if (data.size() < 100) return std::nullopt;
    const std::uint32_t headerSize = field(0);
    const std::uint32_t byteOrder = field(7);
    const std::uint32_t bitsPerPixel = field(11);
    const std::uint32_t bytesPerLine = field(12);
    const std::uint32_t colours = field(19);
    if (bitsPerPixel != 32) return std::nullopt;
    const std::size_t offset = headerSize + colours * 12 + static_cast<std::size_t>(y) * bytesPerLine + x * 4;
    if (offset + 4 > data.size()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    if (byteOrder == 0) return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A copy of a 200-pixel-wide frame with a 30 x 20 box of one colour at (left, top).
std::shared_ptr<drawing::Image> withBox(const std::shared_ptr<drawing::Image>& base, int left, int top,
                                        std::uint32_t argb) {
    auto image = std::make_shared<drawing::Image>(*base);
    for (int y = top; y < top + 20; ++y) {
        std::fill(image->data() + y * 200 + left, image->data() + y * 200 + left + 30, argb);
    }
    return image;
}

struct Spot {
    int x, y;
    std::uint32_t expected;
};

// Whether the window comes to show these pixels (captured into `capture`).
bool windowShows(const std::filesystem::path& capture, std::uint32_t window, const std::vector<Spot>& spots) {
    return eventually([&] {
        for (const Spot& spot : spots) {
            if (capturedPixel(capture, window, spot.x, spot.y) != spot.expected) return false;
        }
        return true;
    });
}

class X11DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        std::string reason;
        display_ = X11Display::connect(queue_, &reason);
        ASSERT_TRUE(display_) << reason;
    }
    bool eventuallyOnQueue(const std::function<bool()>& condition) {
        return eventually([&] {
            queue_.runUntilIdle();
            return condition();
        });
    }

    ManualMainQueue queue_;
    std::unique_ptr<X11Display> display_;
    testing::TemporaryDirectory folder_;
};

TEST_F(X11DisplayTest, ScreensComeFromTheMonitorsAndTheVisibleFrameFromTheWorkArea) {
    auto screens = display_->screens();
    ASSERT_EQ(screens.size(), 1U);
    EXPECT_EQ(screens[0].frame, (ScreenRect{0, 0, 1280, 800}));
    EXPECT_EQ(screens[0].visibleFrame, screens[0].frame); // no panel or dock claims space
    EXPECT_EQ(screens[0].pixelScale, 1);
    EXPECT_EQ(screens[0].displayNumber, std::optional<std::uint32_t>(1));

    // A top bar of 30 pixels and a dock of 30 at the bottom; points have their origin at the bottom left. The
    // screens follow the change when the server reports it, and go back when the work area goes.
    const ScreenRect whole{0, 0, 1280, 800};
    const auto visibleFrameIs = [&](const ScreenRect& expected) {
        return eventually([&] {
            screens = display_->screens();
            return screens.size() == 1 && screens[0].frame == whole && screens[0].visibleFrame == expected;
        });
    };
    ASSERT_EQ(runCommand("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 0,30,1280,740"), 0);
    const bool followed = visibleFrameIs(ScreenRect{0, 30, 1280, 740});
    runCommand("xprop -root -remove _NET_WORKAREA");
    EXPECT_TRUE(followed);
    EXPECT_TRUE(visibleFrameIs(whole));
}

TEST_F(X11DisplayTest, ScreensFollowTheMonitorsWhenTheyChange) {
    // Through a connection of the test's own, as a display settings tool would: the monitor is switched off and the
    // screen shrunk, then both are put back.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    XRRScreenResources* resources = XRRGetScreenResources(other, root);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->ncrtc, 1);
    const RRCrtc crtc = resources->crtcs[0];
    XRRCrtcInfo* info = XRRGetCrtcInfo(other, resources, crtc);
    ASSERT_NE(info, nullptr);
    ASSERT_GE(info->noutput, 1);
    RROutput output = info->outputs[0];
    const RRMode mode = info->mode;
    XRRFreeCrtcInfo(info);
    const auto onlyScreenIs = [&](const ScreenRect& frame) {
        return eventually([&] {
            const auto screens = display_->screens();
            return screens.size() == 1 && screens[0].frame == frame && screens[0].visibleFrame == frame;
        });
    };

    XRRSetCrtcConfig(other, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRSetScreenSize(other, root, 1024, 768, 271, 203);
    XSync(other, False);
    const bool followed = onlyScreenIs(ScreenRect{0, 0, 1024, 768});
    XRRSetScreenSize(other, root, 1280, 800, 338, 211);
    XRRScreenResources* restored = XRRGetScreenResources(other, root);
    XRRSetCrtcConfig(other, restored, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XSync(other, False);
    XRRFreeScreenResources(restored);
    XRRFreeScreenResources(resources);
    XCloseDisplay(other);
    EXPECT_TRUE(followed);
    EXPECT_TRUE(onlyScreenIs(ScreenRect{0, 0, 1280, 800}));
}

// The fixture's monitor is 800 pixels high: global points count up from its bottom edge.
ScreenPoint globalPoint(int x, int y) { return {double(x), double(800 - y)}; }

TEST_F(X11DisplayTest, ThePointerFollowsTheMouseWhileAPanelShowsAndWhileNoneShows) {
    PointerMover mover;
    ASSERT_NE(mover.display(), nullptr);
    struct Place {
        int x, y;
    };
    const std::vector<Place> places{{100, 200}, {640, 400}, {1279, 0}, {0, 799}};
    const auto follows = [&](const Place& place) {
        mover.move(place.x, place.y);
        return eventually([&] { return display_->mouseLocation() == globalPoint(place.x, place.y); });
    };

    auto panel = display_->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    panel->displayFrame(filledImage(200, 100, 0xFFFF0000));
    panel->orderFrontWithoutActivating();
    for (const Place& place : places) EXPECT_TRUE(follows(place)) << "with the panel shown: " << place.x << "," << place.y;

    panel->orderOut();
    for (const Place& place : places) EXPECT_TRUE(follows(place)) << "with no panel shown: " << place.x << "," << place.y;

    // Left alone (2 s after the last ask), the pointer is no longer watched, and a move marks the reading out of
    // date; the key press that comes before a shortcut's asks has it read again, so the first answer after the
    // press is the new place. Fixed waits: asking is the only way to look, and asking starts the watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    mover.move(300, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a hand going from the mouse to the keys
    mover.tapShift();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // for the display's thread to take the press in
    EXPECT_EQ(display_->mouseLocation(), globalPoint(300, 500));
}

// A warp by another program comes with no motion of a device, so nothing tells of it: it is seen at the next
// reading, which the mouse's next motion brings.
TEST_F(X11DisplayTest, AWarpedPointerIsSeenAtTheMousesNextMotion) {
    PointerMover mover;
    ASSERT_NE(mover.display(), nullptr);
    mover.move(100, 200);
    ASSERT_TRUE(eventually([&] { return display_->mouseLocation() == globalPoint(100, 200); }));
    mover.warp(700, 300);
    mover.move(710, 310);
    EXPECT_TRUE(eventually([&] { return display_->mouseLocation() == globalPoint(710, 310); }));
}

TEST_F(X11DisplayTest, AskingForThePointerNeverWaitsOnTheServer) {
    PointerMover mover;
    ASSERT_NE(mover.display(), nullptr);
    mover.move(100, 200);
    ASSERT_TRUE(eventually([&] { return display_->mouseLocation() == globalPoint(100, 200); }));

    // Another client holds the server (as a window manager does during some moves) and moves the pointer: the
    // display's thread is told of the move but waits for the server to read the new place.
    mover.holdServer();
    mover.move(500, 300);
    auto answer = std::async(std::launch::async, [&] { return display_->mouseLocation(); });
    const bool answered = answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    mover.releaseServer();
    EXPECT_TRUE(answered) << "the answer waited on the server";
    EXPECT_EQ(answer.get(), globalPoint(100, 200)); // the last place read
    EXPECT_TRUE(eventually([&] { return display_->mouseLocation() == globalPoint(500, 300); }));
}

// The threads of this process that run as batch threads.
int batchThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const int policy = sched_getscheduler(static_cast<pid_t>(std::stoi(task.path().filename().string())));
        if (policy == SCHED_BATCH) ++count;
    }
    return count;
}

// The main queue wakes the display's thread at every frame; a batch thread runs elsewhere or once the queue waits
// rather than switching it out. Each display's thread is one, and goes with its display.
TEST_F(X11DisplayTest, TheDisplaysThreadDoesNotPreemptTheThreadThatWakesIt) {
    const int before = batchThreads();
    EXPECT_GE(before, 1) << "the fixture's display";
    std::string reason;
    auto another = X11Display::connect(queue_, &reason);
    ASSERT_TRUE(another) << reason;
    EXPECT_EQ(batchThreads(), before + 1);
    another.reset();
    EXPECT_EQ(batchThreads(), before);
}

TEST_F(X11DisplayTest, APanelShowsItsFrameWithoutTakingTheFocusAndFadesWithItsAlpha) {
    const std::string focusBefore = commandOutput("xdotool getwindowfocus");
    auto panel = display_->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    EXPECT_NE(panel->windowNumber(), 0U);
    panel->setLevel(PanelLevel::statusWindow);
    panel->displayFrame(filledImage(200, 100, 0xFFFF0000));
    panel->orderFrontWithoutActivating();
    EXPECT_TRUE(panel->isOnScreen());
    const std::string id = idText(panel->windowNumber());
    ASSERT_TRUE(eventually([&] { return commandOutput("xwininfo -id " + id).find("IsViewable") != std::string::npos; }));
    const std::string info = commandOutput("xwininfo -id " + id);
    EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left X:  100"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  200"), std::string::npos) << info; // 800 - 500 - 100
    EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
    EXPECT_EQ(commandOutput("xdotool getwindowfocus"), focusBefore);

    const auto capture = folder_ / "panel.xwd";
    EXPECT_TRUE(eventually([&] { return capturedPixel(capture, panel->windowNumber(), 10, 10) == 0xFFFF0000U; }));
    // Without a compositing manager nothing is translucent: an alpha between shows the frame whole, 0 nothing.
    panel->setContentAlpha(0.5);
    EXPECT_EQ(panel->contentAlpha(), 0.5);
    panel->displayFrame(filledImage(200, 100, 0xFF00FF00));
    EXPECT_TRUE(eventually([&] { return capturedPixel(capture, panel->windowNumber(), 10, 10) == 0xFF00FF00U; }));
    panel->setContentAlpha(0);
    EXPECT_TRUE(eventually([&] { return capturedPixel(capture, panel->windowNumber(), 10, 10) == 0U; }));

    // A new frame replaces the old one; moving keeps it.
    panel->setContentAlpha(1);
    panel->displayFrame(filledImage(200, 100, 0xFF0000FF));
    panel->setFrame({150, 450, 200, 100}, 0);
    EXPECT_EQ(panel->frame(), (ScreenRect{150, 450, 200, 100}));
    EXPECT_TRUE(eventually([&] {
        return commandOutput("xwininfo -id " + id).find("Absolute upper-left X:  150") != std::string::npos &&
               capturedPixel(capture, panel->windowNumber(), 10, 10) == 0xFF0000FFU;
    }));

    panel->orderOut();
    EXPECT_FALSE(panel->isOnScreen());
    EXPECT_TRUE(eventually([&] { return commandOutput("xwininfo -id " + id).find("IsUnMapped") != std::string::npos; }));
    EXPECT_EQ(commandOutput("xdotool getwindowfocus"), focusBefore);
}

// Frames after the first send only the pixels that changed; the window must still show each frame whole, also
// after a fade (the pixmap then held scaled pixels), with a frame that changed nowhere and with one that changed in
// places apart.
TEST_F(X11DisplayTest, FramesThatChangeInPartShowWhole) {
    auto panel = display_->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    panel->displayFrame(filledImage(200, 100, 0xFFFF0000));
    panel->orderFrontWithoutActivating();
    const auto capture = folder_ / "frames.xwd";
    ASSERT_TRUE(eventually([&] { return capturedPixel(capture, panel->windowNumber(), 10, 10) == 0xFFFF0000U; }));

    auto second = withBox(filledImage(200, 100, 0xFFFF0000), 50, 40, 0xFF0000FF);
    panel->displayFrame(second);
    auto third = withBox(second, 150, 70, 0xFF00FF00);
    panel->displayFrame(third);
    panel->displayFrame(std::make_shared<drawing::Image>(*third)); // alike: nothing to send
    const auto shows = [&](const std::vector<Spot>& spots) {
        return windowShows(capture, panel->windowNumber(), spots);
    };
    EXPECT_TRUE(shows({{10, 10, 0xFFFF0000U}, {60, 50, 0xFF0000FFU}, {160, 80, 0xFF00FF00U}, {120, 90, 0xFFFF0000U}}));

    panel->setContentAlpha(0.5);
    panel->setContentAlpha(1);
    auto fourth = withBox(third, 50, 40, 0xFFFF0000); // the blue box gone again
    panel->displayFrame(fourth);
    EXPECT_TRUE(shows({{60, 50, 0xFFFF0000U}, {160, 80, 0xFF00FF00U}, {10, 10, 0xFFFF0000U}}));

    // One frame changing in places apart, in rows whose changes lie in other columns each: a diagonal line, and a
    // box below it and to the right.
    auto apart = withBox(fourth, 160, 75, 0xFFFFFF00);
    for (int i = 0; i < 30; ++i) apart->data()[(5 + i) * 200 + 10 + 3 * i] = 0xFF00FFFF;
    panel->displayFrame(apart);
    EXPECT_TRUE(shows({{10, 5, 0xFF00FFFFU}, {52, 19, 0xFF00FFFFU}, {97, 34, 0xFF00FFFFU}, {11, 5, 0xFFFF0000U},
                       {170, 85, 0xFFFFFF00U}, {189, 94, 0xFFFFFF00U}, {155, 72, 0xFF00FF00U},
                       {100, 60, 0xFFFF0000U}}));
}

// A frame sent with the box where it can differ from the frame before it is compared and sent only there; the
// window must show every frame whole: boxes away from the pixmap's corner, a box that also covers where the last
// change was, an empty box for a frame alike, and a box that no longer applies after a fade.
TEST_F(X11DisplayTest, FramesSentWithWhereTheyChangedShowWhole) {
    auto panel = display_->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    auto first = filledImage(200, 100, 0xFFFF0000);
    panel->displayFrame(first);
    panel->orderFrontWithoutActivating();
    const auto capture = folder_ / "region.xwd";
    ASSERT_TRUE(eventually([&] { return capturedPixel(capture, panel->windowNumber(), 10, 10) == 0xFFFF0000U; }));

    const auto shows = [&](const std::vector<Spot>& spots) {
        return windowShows(capture, panel->windowNumber(), spots);
    };
    // A blue box moves right along a strip, each frame told the strip's part it left and entered.
    std::shared_ptr<drawing::Image> previous = first;
    for (int left = 40; left <= 140; left += 50) {
        auto next = withBox(first, left, 60, 0xFF0000FF);
        panel->displayFrameChangedWithin(next, {left - 50, 60, 80, 20});
        previous = next;
    }
    EXPECT_TRUE(shows({{150, 70, 0xFF0000FFU}, {100, 70, 0xFFFF0000U}, {50, 70, 0xFFFF0000U}, {10, 10, 0xFFFF0000U}}));
    panel->displayFrameChangedWithin(std::make_shared<drawing::Image>(*previous), {0, 0, 0, 0});
    EXPECT_TRUE(shows({{150, 70, 0xFF0000FFU}, {100, 70, 0xFFFF0000U}}));

    // During a fade the pixmap holds scaled pixels, so a frame goes whole; after it, boxes apply again.
    panel->setContentAlpha(0.5);
    auto green = withBox(previous, 10, 10, 0xFF00FF00);
    panel->displayFrameChangedWithin(green, {10, 10, 30, 20});
    panel->setContentAlpha(1);
    panel->displayFrameChangedWithin(withBox(green, 100, 10, 0xFF00FF00), {100, 10, 30, 20});
    EXPECT_TRUE(shows({{20, 20, 0xFF00FF00U}, {110, 20, 0xFF00FF00U}, {150, 70, 0xFF0000FFU}, {60, 30, 0xFFFF0000U}}));
}

// Owns the compositing manager's selection while it lives, as a compositing manager does.
class CompositorStandIn {
public:
    CompositorStandIn() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner_, CurrentTime);
        XSync(display_, False);
    }
    ~CompositorStandIn() {
        if (!display_) return;
        XDestroyWindow(display_, owner_);
        XCloseDisplay(display_);
    }
    CompositorStandIn(const CompositorStandIn&) = delete;
    CompositorStandIn& operator=(const CompositorStandIn&) = delete;
    explicit operator bool() const { return display_ != nullptr; }

private:
    Display* display_;
    Window owner_ = None;
};

// At alpha 0 the window shows only transparent pixels, however many frames come meanwhile; back at full alpha it
// shows its frame whole: the one it showed before, or the last one sent meanwhile (with where it changed), also
// where that frame is transparent. With a compositing manager, so that the window has no shape and shows its
// pixels as they are (without one, the shape's test covers it).
TEST_F(X11DisplayTest, AfterTheAlphaWasZeroTheFrameShowsWhole) {
    CompositorStandIn compositor;
    ASSERT_TRUE(compositor);
    std::string reason;
    const auto display = X11Display::connect(queue_, &reason); // sees the compositing manager from the start
    ASSERT_TRUE(display) << reason;
    auto panel = display->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    const auto boxes = withBox(withBox(filledImage(200, 100, 0xFFFF0000), 50, 40, 0xFF0000FF), 150, 70, 0xFF00FF00);
    panel->displayFrame(boxes);
    panel->orderFrontWithoutActivating();
    const auto capture = folder_ / "alpha.xwd";
    const auto shows = [&](const std::vector<Spot>& spots) {
        return windowShows(capture, panel->windowNumber(), spots);
    };
    const std::vector<Spot> whole{{10, 10, 0xFFFF0000U}, {60, 50, 0xFF0000FFU}, {160, 80, 0xFF00FF00U}};
    const std::vector<Spot> nothing{{10, 10, 0U}, {60, 50, 0U}, {160, 80, 0U}, {190, 95, 0U}};
    ASSERT_TRUE(shows(whole));
    panel->setContentAlpha(0);
    EXPECT_TRUE(shows(nothing));
    panel->setContentAlpha(1);
    EXPECT_TRUE(shows(whole));

    panel->setContentAlpha(0);
    panel->displayFrame(filledImage(200, 100, 0xFFFFFFFF));
    panel->displayFrame(boxes);
    panel->displayFrameChangedWithin(withBox(boxes, 0, 0, 0), {0, 0, 30, 20}); // a transparent corner
    EXPECT_TRUE(shows(nothing));
    panel->setContentAlpha(1);
    EXPECT_TRUE(shows({{10, 10, 0U}, {40, 10, 0xFFFF0000U}, {60, 50, 0xFF0000FFU}, {160, 80, 0xFF00FF00U},
                       {190, 95, 0xFFFF0000U}}));
}

// The steps of a fade put only where the frame's pixels or the pixmap's are not zero: the window must still show
// each step whole, scaled: a box that moves between steps leaves nothing where it was, a step from the frame shown
// whole at full alpha, from a frame at alpha 0, from a frame with nothing visible, and a frame smaller than the window.
// With a compositing manager, so that the pixels are read as they are (without one, nothing is translucent).
TEST_F(X11DisplayTest, EachStepOfAFadeShowsItsFrameWholeAndScaled) {
    CompositorStandIn compositor;
    ASSERT_TRUE(compositor);
    std::string reason;
    const auto display = X11Display::connect(queue_, &reason);
    ASSERT_TRUE(display) << reason;
    auto panel = display->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    const auto clear = filledImage(200, 100, 0);
    const auto left = withBox(clear, 20, 10, 0xFFFF0000);
    const auto right = withBox(clear, 150, 70, 0xFF0000FF);
    panel->displayFrame(left);
    panel->orderFrontWithoutActivating();
    const auto capture = folder_ / "fade.xwd";
    const auto shows = [&](const std::vector<Spot>& spots) {
        return windowShows(capture, panel->windowNumber(), spots);
    };
    ASSERT_TRUE(shows({{30, 20, 0xFFFF0000U}, {160, 80, 0U}}));

    panel->setContentAlpha(0.5); // from the frame whole
    EXPECT_TRUE(shows({{30, 20, 0x80800000U}, {20, 10, 0x80800000U}, {49, 29, 0x80800000U}, {50, 20, 0U}}));
    panel->displayFrame(right); // the box moves during the fade
    EXPECT_TRUE(shows({{30, 20, 0U}, {20, 10, 0U}, {49, 29, 0U}, {160, 80, 0x80000080U}}));
    panel->setContentAlpha(0.25);
    EXPECT_TRUE(shows({{160, 80, 0x40000040U}, {30, 20, 0U}}));
    panel->displayFrame(clear); // nothing visible
    EXPECT_TRUE(shows({{160, 80, 0U}, {30, 20, 0U}}));
    panel->displayFrame(left);
    EXPECT_TRUE(shows({{30, 20, 0x40400000U}, {160, 80, 0U}}));
    panel->setContentAlpha(1);
    EXPECT_TRUE(shows({{30, 20, 0xFFFF0000U}, {160, 80, 0U}}));
    panel->displayFrame(right); // compared with the frame the fade ended on
    EXPECT_TRUE(shows({{30, 20, 0U}, {160, 80, 0xFF0000FFU}}));

    panel->setContentAlpha(0); // from a frame at alpha 0
    panel->displayFrame(right);
    EXPECT_TRUE(shows({{30, 20, 0U}, {160, 80, 0U}}));
    panel->setContentAlpha(0.5);
    EXPECT_TRUE(shows({{160, 80, 0x80000080U}, {30, 20, 0U}}));

    // A frame smaller than the window during the fade: the box the pixmap held lies partly outside it.
    auto narrow = filledImage(100, 100, 0);
    for (int y = 10; y < 30; ++y) std::fill(narrow->data() + y * 100 + 20, narrow->data() + y * 100 + 50, 0xFFFF0000u);
    panel->displayFrame(narrow);
    EXPECT_TRUE(shows({{160, 80, 0U}, {30, 20, 0x80800000U}}));
    panel->setContentAlpha(1);
    EXPECT_TRUE(shows({{160, 80, 0U}, {30, 20, 0xFFFF0000U}}));
}

// A frame of `width` x `height` whose every pixel differs from its neighbours' and from another seed's (all four
// bytes), so a pixel put at the wrong place or from the wrong frame shows.
std::shared_ptr<drawing::Image> patterned(int width, int height, std::uint32_t seed) {
    auto image = std::make_shared<drawing::Image>(width, height, 1.0);
    const std::size_t stride = static_cast<std::size_t>(image->strideBytes()) / 4;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t value = (static_cast<std::uint32_t>(x) * 73856093U) ^ (static_cast<std::uint32_t>(y) * 19349663U) ^
                                  (seed * 83492791U);
            value ^= value >> 13;
            value *= 0x5bd1e995U;
            image->data()[stride * y + x] = value ^ (value >> 15);
        }
    }
    return image;
}

// A copy of `base` with the box (x, y, width, height) taken from `from`.
std::shared_ptr<drawing::Image> withPart(const std::shared_ptr<drawing::Image>& base,
                                         const std::shared_ptr<drawing::Image>& from, int x, int y, int width,
                                         int height) {
    auto image = std::make_shared<drawing::Image>(*base);
    const std::size_t stride = static_cast<std::size_t>(image->strideBytes()) / 4;
    const std::size_t fromStride = static_cast<std::size_t>(from->strideBytes()) / 4;
    for (int row = y; row < y + height; ++row) {
        std::copy(from->data() + fromStride * row + x, from->data() + fromStride * row + x + width,
                  image->data() + stride * row + x);
    }
    return image;
}

// What the window holds, all four bytes of each pixel, row after row: the frame at `alpha` (premultiplied, each
// byte scaled and rounded), zero where the window reaches past it.
std::vector<std::uint32_t> expectedPixels(const drawing::Image& frame, int width, int height, double alpha = 1.0) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, 0U);
    const std::size_t stride = static_cast<std::size_t>(frame.strideBytes()) / 4;
    for (int y = 0; y < std::min(height, frame.pixelHeight()); ++y) {
        for (int x = 0; x < std::min(width, frame.pixelWidth()); ++x) {
            const std::uint32_t p = frame.data()[stride * y + x];
            std::uint32_t scaled = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                scaled |= static_cast<std::uint32_t>(std::lround(((p >> shift) & 0xFF) * alpha)) << shift;
            }
            pixels[static_cast<std::size_t>(y) * width + x] = scaled;
        }
    }
    return pixels;
}

// Whether the window comes to hold exactly these pixels (read through `reader`, the window's size theirs).
bool windowHolds(Display* reader, std::uint32_t window, int width, int height, const std::vector<std::uint32_t>& pixels) {
    return eventually([&] {
        XImage* image = XGetImage(reader, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (!image) return false;
        bool same = image->bits_per_pixel == 32;
        for (int y = 0; same && y < height; ++y) {
            for (int x = 0; same && x < width; ++x) {
                same = static_cast<std::uint32_t>(XGetPixel(image, x, y)) == pixels[static_cast<std::size_t>(y) * width + x];
            }
        }
        XDestroyImage(image);
        return same;
    });
}

// How the display's frames went to the server, in order: true through a shared segment, false down the connection.
class FramePuts {
public:
    FramePuts() : observer_([this](bool throughSegment) {
                      std::lock_guard lock(mutex_);
                      puts_.push_back(throughSegment);
                  }) {}
    std::vector<bool> heard() const {
        std::lock_guard lock(mutex_);
        return puts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> puts_;
    linuxdesktop::ScopedFramePutObserver observer_;
};

// The server's own connection for reading windows back (and holding the server still).
struct Reader {
    Reader() : display(XOpenDisplay(nullptr)) {}
    ~Reader() {
        if (display) XCloseDisplay(display);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Display* display;
};

// A 200 x 100 panel of a display of its own, with a compositing manager standing in (so the window has no shape and
// holds its pixels as they are, alpha too), the frames' puts heard, and a connection to read the window back.
struct ReadBackPanel {
    // Empty (with the reason) when no display or panel could be made.
    std::string open(ManualMainQueue& queue) {
        if (!compositor || !reader.display) return "no second connection to the server";
        std::string reason;
        display = X11Display::connect(queue, &reason);
        if (!display) return reason;
        panel = display->makePanel({100, 500, 200, 100});
        if (!panel) return "no panel";
        panel->setLevel(PanelLevel::statusWindow);
        return "";
    }
    // Whether the window comes to hold exactly `frame` at `alpha`, the window being `width` x `height`.
    bool holds(const drawing::Image& frame, int width, int height, double alpha = 1.0) {
        return windowHolds(reader.display, panel->windowNumber(), width, height,
                           expectedPixels(frame, width, height, alpha));
    }

    CompositorStandIn compositor;
    Reader reader;
    FramePuts puts;
    std::unique_ptr<X11Display> display;
    std::shared_ptr<DisplayPanel> panel;
};

// Frames go to the server through shared memory (the window then shows them without a compositing manager's help
// only shaped, so one stands in): each must read back exactly, all four bytes of every pixel, whether it went
// whole, in parts apart, in a box it was sent with, at a new size (larger, then smaller), smaller than the window,
// or scaled by a fade's steps.
TEST_F(X11DisplayTest, FramesPutThroughSharedMemoryReadBackExactly) {
    ReadBackPanel shown;
    ASSERT_EQ(shown.open(queue_), "");
    auto& panel = shown.panel;
    const auto holds = [&](const drawing::Image& frame, int width, int height, double alpha = 1.0) {
        return shown.holds(frame, width, height, alpha);
    };

    const auto first = patterned(200, 100, 1);
    panel->displayFrame(first);
    panel->orderFrontWithoutActivating();
    EXPECT_TRUE(holds(*first, 200, 100));
    // Parts apart, in rows whose changes lie in other columns, then in a box the frame was sent with.
    const auto other = patterned(200, 100, 2);
    auto parts = withPart(withPart(withPart(first, other, 10, 5, 30, 10), other, 150, 50, 40, 10), other, 0, 90, 200, 10);
    panel->displayFrame(parts);
    EXPECT_TRUE(holds(*parts, 200, 100));
    auto boxed = withPart(parts, first, 60, 20, 70, 60);
    panel->displayFrameChangedWithin(boxed, {60, 20, 70, 60});
    EXPECT_TRUE(holds(*boxed, 200, 100));

    // Larger than the segments made for the first frames hold.
    const auto larger = patterned(420, 330, 3);
    panel->setFrame({100, 100, 420, 330}, 0);
    panel->displayFrame(larger);
    EXPECT_TRUE(holds(*larger, 420, 330));
    const auto largerParts = withPart(larger, other, 100, 30, 100, 50);
    panel->displayFrame(largerParts);
    EXPECT_TRUE(holds(*largerParts, 420, 330));
    const auto smaller = patterned(150, 80, 4);
    panel->setFrame({100, 500, 150, 80}, 0);
    panel->displayFrame(smaller);
    EXPECT_TRUE(holds(*smaller, 150, 80));
    const auto narrow = patterned(90, 80, 5); // smaller than the window
    panel->displayFrame(narrow);
    EXPECT_TRUE(holds(*narrow, 150, 80));

    panel->setContentAlpha(0.5);
    EXPECT_TRUE(holds(*narrow, 150, 80, 0.5));
    panel->displayFrame(smaller);
    EXPECT_TRUE(holds(*smaller, 150, 80, 0.5));
    panel->setContentAlpha(0.25);
    EXPECT_TRUE(holds(*smaller, 150, 80, 0.25));
    panel->setContentAlpha(1);
    EXPECT_TRUE(holds(*smaller, 150, 80));

    // Only a frame right after one that asked to hear when it is done (one in three) may find the answer not yet
    // read (here the next frame follows as soon as the last one shows) and go down the connection.
    const std::vector<bool> heard = shown.puts.heard();
    EXPECT_GE(heard.size(), 10U);
    EXPECT_GE(3 * std::count(heard.begin(), heard.end(), true), 2 * static_cast<long>(heard.size()));
}

// While the server has not yet read a segment, the segment is not written: the next frame takes the other one, and
// a frame that finds both busy goes down the connection (never waiting for the server). The server is held still
// meanwhile; each frame's changed box lies elsewhere but is as large, so one written over a segment still to be read
// would show in the place of an earlier frame's box.
TEST_F(X11DisplayTest, AFrameThatFindsTheSegmentsBusyGoesDownTheConnectionWithoutWaiting) {
    ReadBackPanel shown;
    ASSERT_EQ(shown.open(queue_), "");
    auto& panel = shown.panel;
    auto& puts = shown.puts;
    Display* reader = shown.reader.display;
    const auto base = patterned(200, 100, 1);
    panel->displayFrame(base);
    panel->orderFrontWithoutActivating();
    ASSERT_TRUE(shown.holds(*base, 200, 100));
    ASSERT_EQ(puts.heard(), std::vector<bool>{true});

    XGrabServer(reader);
    XSync(reader, False);
    auto frame = base;
    const std::array<std::pair<int, int>, 4> boxes{{{10, 10}, {150, 60}, {80, 40}, {20, 70}}};
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        frame = withPart(frame, patterned(200, 100, static_cast<std::uint32_t>(10 + i)), boxes[i].first, boxes[i].second,
                         30, 20);
        panel->displayFrame(frame);
    }
    const bool allPut = eventually([&] { return puts.heard().size() == 1 + boxes.size(); });
    XUngrabServer(reader);
    XSync(reader, False);
    ASSERT_TRUE(allPut);
    const std::vector<bool> heard = puts.heard();
    EXPECT_TRUE(heard[1]); // at most the first frame's segment is busy
    EXPECT_LE(std::count(heard.begin() + 1, heard.end(), true), 2);
    EXPECT_FALSE(heard[3]);
    EXPECT_FALSE(heard[4]);
    EXPECT_TRUE(shown.holds(*frame, 200, 100));

    // Once the server has read them, the segments serve again.
    const auto after = withPart(frame, base, 0, 0, 200, 50);
    panel->displayFrame(after);
    EXPECT_TRUE(shown.holds(*after, 200, 100));
    EXPECT_TRUE(puts.heard().back());
}

// Frames displayed back to back, while the display's thread is still busy with the ones before (some in the box
// they changed within), each go to the server once, and the last shows without anything after it: none is lost,
// merged into the next, put out of order or left unsent.
TEST_F(X11DisplayTest, FramesDisplayedBackToBackAreEachPutAndTheLastShows) {
    ReadBackPanel shown;
    ASSERT_EQ(shown.open(queue_), "");
    auto& panel = shown.panel;
    auto frame = patterned(200, 100, 1);
    panel->displayFrame(frame);
    panel->orderFrontWithoutActivating();
    ASSERT_TRUE(shown.holds(*frame, 200, 100));
    constexpr int framesPerBurst = 12;
    for (int burst = 0; burst < 5; ++burst) {
        SCOPED_TRACE(burst);
        const std::size_t putBefore = shown.puts.heard().size();
        for (int i = 0; i < framesPerBurst; ++i) {
            const int x = (i * 37 + burst * 11) % 170;
            const int y = (i * 13 + burst * 5) % 80;
            frame = withPart(frame, patterned(200, 100, static_cast<std::uint32_t>(100 + burst * framesPerBurst + i)), x,
                             y, 30, 20);
            if (i % 2 == 0) {
                panel->displayFrame(frame);
            } else {
                panel->displayFrameChangedWithin(frame, {x, y, 30, 20});
            }
        }
        EXPECT_TRUE(shown.holds(*frame, 200, 100));
        EXPECT_EQ(shown.puts.heard().size(), putBefore + framesPerBurst);
    }
}

// Without shared memory (the server lacks the extension, or refuses the segment as one on another machine does)
// frames go down the connection, after one line on the console, and show exactly as they would through it.
TEST_F(X11DisplayTest, WithoutSharedMemoryFramesGoDownTheConnectionAfterOneLine) {
    for (const auto fault : {linuxdesktop::SharedMemoryFault::missing, linuxdesktop::SharedMemoryFault::refused}) {
        SCOPED_TRACE(fault == linuxdesktop::SharedMemoryFault::missing ? "missing" : "refused");
        struct CapturedConsole {
            CapturedConsole() { setConsole(lines); }
            ~CapturedConsole() { setConsole(before); }
            std::shared_ptr<CapturingConsole> lines = std::make_shared<CapturingConsole>();
            std::shared_ptr<ConsoleSink> before = console();
        } captured;
        linuxdesktop::ScopedSharedMemoryFault faulty(fault);
        ReadBackPanel shown;
        ASSERT_EQ(shown.open(queue_), "");
        auto& panel = shown.panel;
        const auto first = patterned(200, 100, 1);
        panel->displayFrame(first);
        panel->orderFrontWithoutActivating();
        EXPECT_TRUE(shown.holds(*first, 200, 100));
        const auto parts = withPart(withPart(first, patterned(200, 100, 2), 10, 5, 30, 10), patterned(200, 100, 3),
                                    150, 50, 40, 10);
        panel->displayFrame(parts);
        EXPECT_TRUE(shown.holds(*parts, 200, 100));
        const auto larger = patterned(240, 110, 4);
        panel->setFrame({100, 500, 240, 110}, 0);
        panel->displayFrame(larger);
        EXPECT_TRUE(shown.holds(*larger, 240, 110));
        panel->setContentAlpha(0.5);
        EXPECT_TRUE(shown.holds(*larger, 240, 110, 0.5));

        const std::vector<bool> heard = shown.puts.heard();
        EXPECT_GE(heard.size(), 4U);
        EXPECT_EQ(std::count(heard.begin(), heard.end(), true), 0);
        const std::vector<std::string> errors = captured.lines->errorLines();
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_NE(errors[0].find("shared memory"), std::string::npos) << errors[0];
    }
}

// The window's upper-left corner as the X server has it.
std::optional<std::pair<int, int>> windowCorner(std::uint32_t window) {
    const std::string info = commandOutput("xwininfo -id " + idText(window));
    const auto field = [&](const std::string& name) -> std::optional<int> {
        const auto at = info.find(name);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(info.substr(at + name.size()));
    };
    const auto x = field("Absolute upper-left X:");
    const auto y = field("Absolute upper-left Y:");
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
}

// Moves are stepped on the main queue's clock (virtual here), so each sample's place on the curve is known.
TEST_F(X11DisplayTest, AnAnimatedMoveFollowsItsCurveEndsExactlyAndRetargetsFromWhereItHasGot) {
    const ScreenRect start{100, 500, 200, 100}; // X: (100, 200)
    const ScreenRect target{500, 300, 200, 100}; // X: (500, 400)
    const ScreenRect retarget{100, 100, 200, 100}; // X: (100, 600)
    const TimingCurve curve{0.2, 0.82, 0.24, 1.0};
    const double duration = 0.28;
    const double step = 1.0 / 60;
    auto panel = display_->makePanel(start);
    ASSERT_TRUE(panel);
    panel->displayFrame(filledImage(200, 100, 0xFFFF0000));
    panel->orderFrontWithoutActivating();
    const std::uint32_t window = panel->windowNumber();
    ASSERT_TRUE(eventually([&] { return windowCorner(window) == std::pair{100, 200}; }));

    // Where the window should be `elapsed` seconds into a move, in X coordinates.
    const auto expected = [&](const ScreenRect& from, const ScreenRect& to, double elapsed) {
        const double p = curve.value(elapsed / duration);
        const double x = from.x + (to.x - from.x) * p;
        const double y = from.y + (to.y - from.y) * p;
        return std::pair{x, 800 - y - 100};
    };
    const auto near = [](std::optional<std::pair<int, int>> corner, std::pair<double, double> want) {
        return corner && std::abs(corner->first - want.first) <= 1 && std::abs(corner->second - want.second) <= 1;
    };

    panel->setFrame(target, duration, curve);
    EXPECT_EQ(panel->frame(), target); // the frame reads as the target at once
    for (int ticks : {3, 6, 9}) {
        SCOPED_TRACE("tick " + std::to_string(ticks));
        queue_.advance(3 * step + 1e-6);
        const auto want = expected(start, target, ticks * step);
        EXPECT_TRUE(eventually([&] { return near(windowCorner(window), want); }))
            << "want " << want.first << "," << want.second;
    }
    // Half-way along the curve the window is between the two frames, not at either end.
    const auto halfWay = windowCorner(window);
    ASSERT_TRUE(halfWay);
    EXPECT_GT(halfWay->first, 100);
    EXPECT_LT(halfWay->first, 500);

    // A second move starts from where the first had got to.
    const auto reached = expected(start, target, 9 * step);
    const ScreenRect from{reached.first, 800 - reached.second - 100, 200, 100};
    panel->setFrame(retarget, duration, curve);
    queue_.advance(3 * step + 1e-6);
    const auto want = expected(from, retarget, 3 * step);
    EXPECT_TRUE(eventually([&] { return near(windowCorner(window), want); }))
        << "want " << want.first << "," << want.second;

    // The end frame is exact, and the stepping stops with the move.
    queue_.advance(duration);
    EXPECT_TRUE(eventually([&] { return windowCorner(window) == std::pair{100, 600}; }));
    EXPECT_EQ(queue_.pendingCount(), 0U);

    // Hidden, a panel moves at once.
    panel->orderOut();
    panel->setFrame(start, duration, curve);
    EXPECT_EQ(queue_.pendingCount(), 0U);
    EXPECT_TRUE(eventually([&] { return windowCorner(window) == std::pair{100, 200}; }));
}

// The fixture runs no compositing manager: a panel's transparent pixels would show black, so the window is shaped to
// what it shows; when a compositor takes its selection the shape goes, and comes back when it leaves.
TEST_F(X11DisplayTest, WithoutACompositorAPanelIsShapedToItsVisiblePixels) {
    const ScreenRect frame{300, 400, 200, 100}; // X: (300, 300) to (500, 400)
    auto below = display_->makePanel({250, 350, 300, 200});
    ASSERT_TRUE(below);
    below->displayFrame(filledImage(300, 200, 0xFF00FF00)); // what the desktop shows under the pill: green
    below->orderFrontWithoutActivating();
    // A pill: opaque red inside a rectangle with round ends, transparent outside.
    auto pill = std::make_shared<drawing::Image>(200, 100, 1.0);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            const double cx = std::clamp(x + 0.5, 50.0, 150.0);
            const bool inside = std::hypot(x + 0.5 - cx, y + 0.5 - 50) <= 50;
            pill->data()[static_cast<std::size_t>(y) * (pill->strideBytes() / 4) + x] = inside ? 0xFFFF0000 : 0;
        }
    }
    auto panel = display_->makePanel(frame);
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    panel->displayFrame(pill);
    panel->orderFrontWithoutActivating();

    // What the screen shows at a point (the root window's contents, whichever windows make them).
    Display* reader = XOpenDisplay(nullptr);
    ASSERT_NE(reader, nullptr);
    const auto rootPixel = [&](int x, int y) -> std::optional<std::uint32_t> {
        XImage* image = XGetImage(reader, DefaultRootWindow(reader), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFU;
        XDestroyImage(image);
        return pixel;
    };
    std::string seen;
    const auto shows = [&](std::uint32_t corner, std::uint32_t middle) {
        const auto c = rootPixel(302, 302);
        const auto m = rootPixel(400, 350);
        std::ostringstream text;
        text << std::hex << "corner " << c.value_or(0xBAD0BAD) << ", middle " << m.value_or(0xBAD0BAD);
        seen = text.str();
        return c == corner && m == middle;
    };
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0xFF0000U); })) << "the corner shows the panel below; " << seen;

    // A later frame that differs only in some rows (a hole through the middle): the shape follows those rows and
    // keeps the others.
    auto holed = std::make_shared<drawing::Image>(*pill);
    for (int y = 40; y < 60; ++y) {
        for (int x = 90; x < 110; ++x) holed->data()[static_cast<std::size_t>(y) * (holed->strideBytes() / 4) + x] = 0;
    }
    panel->displayFrame(holed);
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0x00FF00U); })) << "the hole shows the panel below; " << seen;
    EXPECT_EQ(rootPixel(400, 310), std::optional<std::uint32_t>(0xFF0000U)) << "rows above the hole stay the panel's";
    panel->displayFrame(pill);
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0xFF0000U); })) << "the hole closed again; " << seen;

    // Frames sent with where they changed, as the overlay sends them: a change of colour inside the pill keeps the
    // shape; a hole opened and closed within the box still reshapes the window each time.
    auto recoloured = std::make_shared<drawing::Image>(*pill);
    for (int y = 40; y < 60; ++y) {
        for (int x = 90; x < 110; ++x) {
            recoloured->data()[static_cast<std::size_t>(y) * (recoloured->strideBytes() / 4) + x] = 0xFF0000FF;
        }
    }
    panel->displayFrameChangedWithin(recoloured, {90, 40, 20, 20});
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0x0000FFU); })) << "the recoloured middle; " << seen;
    panel->displayFrameChangedWithin(holed, {90, 40, 20, 20});
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0x00FF00U); })) << "a hole within the box; " << seen;
    EXPECT_EQ(rootPixel(400, 310), std::optional<std::uint32_t>(0xFF0000U)) << "rows above the hole stay the panel's";
    panel->displayFrameChangedWithin(pill, {90, 40, 20, 20});
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0xFF0000U); })) << "closed within the box; " << seen;

    // One box holding a recolouring in some rows and, in rows below, pixels that fall just under half covered:
    // the shape follows those rows too, and takes them back when they rise to half covered again.
    const auto pixel = [](std::shared_ptr<drawing::Image>& image, int x, int y) -> std::uint32_t& {
        return image->data()[static_cast<std::size_t>(y) * (image->strideBytes() / 4) + x];
    };
    auto thinned = std::make_shared<drawing::Image>(*pill);
    for (int y = 20; y < 24; ++y) {
        for (int x = 60; x < 70; ++x) pixel(thinned, x, y) = 0xFF0000FF;
    }
    for (int y = 70; y < 80; ++y) {
        for (int x = 120; x < 140; ++x) pixel(thinned, x, y) = 0x7F7F0000;
    }
    const auto thinnedShows = [&](std::uint32_t thin) {
        const auto recolouredPixel = rootPixel(365, 321);
        const auto thinPixel = rootPixel(430, 375);
        std::ostringstream text;
        text << std::hex << "recoloured " << recolouredPixel.value_or(0xBAD0BAD) << ", thin "
             << thinPixel.value_or(0xBAD0BAD);
        seen = text.str();
        return recolouredPixel == 0x0000FFU && thinPixel == thin;
    };
    panel->displayFrameChangedWithin(thinned, {60, 20, 80, 60});
    EXPECT_TRUE(eventually([&] { return thinnedShows(0x00FF00U); })) << "pixels under half covered; " << seen;
    auto thickened = std::make_shared<drawing::Image>(*thinned);
    for (int y = 70; y < 80; ++y) {
        for (int x = 120; x < 140; ++x) pixel(thickened, x, y) = 0x80800000;
    }
    panel->displayFrameChangedWithin(thickened, {120, 70, 20, 10});
    EXPECT_TRUE(eventually([&] { return thinnedShows(0x800000U); })) << "pixels half covered again; " << seen;
    panel->displayFrameChangedWithin(pill, {60, 20, 80, 60});
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0xFF0000U); })) << "the pill again; " << seen;

    // At alpha 0 the panel shows nothing, whatever frames come meanwhile; back at full alpha it is shaped to its
    // frame again.
    panel->setContentAlpha(0);
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0x00FF00U); })) << "at alpha 0; " << seen;
    panel->displayFrame(holed);
    panel->displayFrameChangedWithin(pill, {90, 40, 20, 20});
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0x00FF00U); })) << "frames at alpha 0; " << seen;
    panel->setContentAlpha(1);
    EXPECT_TRUE(eventually([&] { return shows(0x00FF00U, 0xFF0000U); })) << "back at full alpha; " << seen;

    // A compositing manager starts: our windows keep their alpha and lose the shape (with no real compositor here,
    // the transparent corner then reads black, which is what the shape exists to avoid).
    auto compositor = std::make_optional<CompositorStandIn>();
    ASSERT_TRUE(*compositor);
    EXPECT_TRUE(eventuallyOnQueue([&] { return shows(0x000000U, 0xFF0000U); })) << seen;
    // It stops: the shape comes back.
    compositor.reset();
    EXPECT_TRUE(eventuallyOnQueue([&] { return shows(0x00FF00U, 0xFF0000U); })) << seen;
    XCloseDisplay(reader);
}

// The window's bounding shape as the server holds it, one flag a pixel of a `width` x `height` window.
std::vector<bool> windowShape(Display* reader, std::uint32_t window, int width, int height) {
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(reader, window, ShapeBounding, &count, &ordering);
    std::vector<bool> in(static_cast<std::size_t>(width) * height, false);
    for (int i = 0; i < count; ++i) {
        const XRectangle& r = rectangles[i];
        for (int y = std::max<int>(r.y, 0); y < std::min(r.y + r.height, height); ++y) {
            for (int x = std::max<int>(r.x, 0); x < std::min(r.x + r.width, width); ++x) {
                in[static_cast<std::size_t>(y) * width + x] = true;
            }
        }
    }
    if (rectangles) XFree(rectangles);
    return in;
}

// The frame's pixels at least half covered (the top bit of the alpha), where the window shows it.
std::vector<bool> halfCovered(const drawing::Image* frame, int width, int height) {
    std::vector<bool> in(static_cast<std::size_t>(width) * height, false);
    if (!frame) return in;
    const std::size_t stride = static_cast<std::size_t>(frame->strideBytes()) / 4;
    for (int y = 0; y < std::min(height, frame->pixelHeight()); ++y) {
        for (int x = 0; x < std::min(width, frame->pixelWidth()); ++x) {
            in[static_cast<std::size_t>(y) * width + x] = (frame->data()[stride * y + x] >> 31) != 0;
        }
    }
    return in;
}

// Without a compositing manager the window's shape is exactly its frame's pixels at least half covered, however the
// frames come: whole, changed in rows apart, within a box they were sent with, at a new size, at alpha 0 (nothing)
// and back. Frames of scattered coverage, so that a row of the shape kept from an earlier frame or put at the wrong
// place shows.
TEST_F(X11DisplayTest, WithoutACompositorTheShapeIsExactlyTheHalfCoveredPixelsFrameAfterFrame) {
    Reader reader;
    ASSERT_TRUE(reader.display);
    auto panel = display_->makePanel({100, 500, 120, 60});
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    const auto hasShape = [&](const drawing::Image* frame, int width, int height) {
        return eventually([&] {
            return windowShape(reader.display, panel->windowNumber(), width, height) == halfCovered(frame, width, height);
        });
    };
    const auto first = patterned(120, 60, 1);
    panel->displayFrame(first);
    panel->orderFrontWithoutActivating();
    EXPECT_TRUE(hasShape(first.get(), 120, 60));
    const auto other = patterned(120, 60, 2);
    const auto rowsApart = withPart(withPart(first, other, 10, 3, 30, 4), other, 60, 40, 50, 12);
    panel->displayFrame(rowsApart);
    EXPECT_TRUE(hasShape(rowsApart.get(), 120, 60));
    const auto boxed = withPart(rowsApart, patterned(120, 60, 3), 20, 20, 40, 30);
    panel->displayFrameChangedWithin(boxed, {20, 20, 40, 30});
    EXPECT_TRUE(hasShape(boxed.get(), 120, 60));
    const auto larger = patterned(150, 70, 4);
    panel->setFrame({100, 500, 150, 70}, 0);
    panel->displayFrame(larger);
    EXPECT_TRUE(hasShape(larger.get(), 150, 70));
    const auto lastRow = withPart(larger, patterned(150, 70, 5), 0, 69, 150, 1);
    panel->displayFrame(lastRow);
    EXPECT_TRUE(hasShape(lastRow.get(), 150, 70));
    panel->setContentAlpha(0);
    EXPECT_TRUE(hasShape(nullptr, 150, 70));
    panel->setContentAlpha(1);
    EXPECT_TRUE(hasShape(lastRow.get(), 150, 70));
}

// A panel frees its pixmap and graphics context on the display's thread; when the display closes right after the
// panel, that work must still run (the graphics context's memory is the client's: LeakSanitizer reports it lost).
TEST_F(X11DisplayTest, APanelClosedJustBeforeItsDisplayStillFreesWhatItDrewWith) {
    const auto capture = folder_ / "closing.xwd";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string reason;
        auto display = X11Display::connect(queue_, &reason);
        ASSERT_TRUE(display) << reason;
        auto panel = display->makePanel({100, 500, 200, 100});
        ASSERT_TRUE(panel);
        panel->displayFrame(filledImage(200, 100, 0xFFFF0000));
        panel->orderFrontWithoutActivating();
        ASSERT_TRUE(eventually([&] { return capturedPixel(capture, panel->windowNumber(), 10, 10) == 0xFFFF0000U; }));
        panel.reset();
        display.reset();
    }
}

TEST_F(X11DisplayTest, ClicksPassThroughAPanelThatIgnoresTheMouseAndReachOneThatTakesIt) {
    auto panel = display_->makePanel({300, 300, 200, 100}); // X: 300, 400 to 500, 500
    ASSERT_TRUE(panel);
    std::vector<PanelMouseEvent> panelEvents;
    panel->setMouseEventHandler([&](const PanelMouseEvent& event) { panelEvents.push_back(event); });
    std::vector<ScreenPoint> global;
    std::vector<ScreenPoint> local;
    const auto globalToken =
        display_->addMouseDownMonitor(MouseMonitorScope::global, [&](ScreenPoint p) { global.push_back(p); });
    const auto localToken =
        display_->addMouseDownMonitor(MouseMonitorScope::local, [&](ScreenPoint p) { local.push_back(p); });
    panel->displayFrame(filledImage(200, 100, 0xFF00FF00));
    panel->setIgnoresMouseEvents(true);
    panel->orderFrontWithoutActivating();
    const std::string id = idText(panel->windowNumber());
    ASSERT_TRUE(eventually([&] { return commandOutput("xwininfo -id " + id).find("IsViewable") != std::string::npos; }));

    ASSERT_EQ(runCommand("xdotool mousemove 400 450"), 0);
    EXPECT_TRUE(eventually([&] { return !windowUnderPointer().empty(); }));
    EXPECT_NE(windowUnderPointer(), id);
    ASSERT_EQ(runCommand("xdotool click 1"), 0);
    EXPECT_TRUE(eventuallyOnQueue([&] { return global.size() == 1; }));
    EXPECT_EQ(global.at(0), (ScreenPoint{400, 350}));
    EXPECT_TRUE(panelEvents.empty());
    EXPECT_TRUE(local.empty());

    panel->setIgnoresMouseEvents(false);
    EXPECT_TRUE(eventually([&] { return windowUnderPointer() == id; }));
    ASSERT_EQ(runCommand("xdotool click 3"), 0);
    EXPECT_TRUE(eventuallyOnQueue([&] { return panelEvents.size() == 2 && local.size() == 1; }));
    ASSERT_EQ(panelEvents.size(), 2U);
    EXPECT_EQ(panelEvents[0], (PanelMouseEvent{PanelMouseEvent::Kind::down, {400, 350}}));
    EXPECT_EQ(panelEvents[1], (PanelMouseEvent{PanelMouseEvent::Kind::up, {400, 350}}));
    EXPECT_EQ(global.size(), 1U);

    // Wheel steps are no presses, and a removed monitor hears nothing.
    ASSERT_EQ(runCommand("xdotool click 4"), 0);
    display_->removeMouseDownMonitor(localToken);
    ASSERT_EQ(runCommand("xdotool click 1"), 0);
    EXPECT_TRUE(eventuallyOnQueue([&] { return panelEvents.size() >= 4; }));
    EXPECT_EQ(local.size(), 1U);
    display_->removeMouseDownMonitor(globalToken);
    panel->orderOut();
}

// The fixture runs no compositing manager: a 32-bit window's transparent pixels would show black. A full-screen
// panel that draws only a selection's outline over a faint fill shows just the outline, and still takes every
// press over the screen while it is shown.
TEST_F(X11DisplayTest, WithoutACompositorATransparentPanelShowsOnlyItsOutlineAndStillTakesTheMouse) {
    Display* reader = XOpenDisplay(nullptr);
    ASSERT_TRUE(reader);
    auto screenPixel = [&](int x, int y) -> std::uint32_t {
        XImage* image = XGetImage(reader, DefaultRootWindow(reader), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xFFFFFFFF;
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<std::uint32_t>(value & 0xFFFFFF);
    };
    const std::uint32_t farBefore = screenPixel(900, 600);
    const std::uint32_t insideBefore = screenPixel(300, 250);

    // Root coordinates equal the image's here: the panel covers the whole screen from its top-left corner.
    auto frame = std::make_shared<drawing::Image>(1280, 800, 1.0);
    for (int y = 200; y < 300; ++y) {
        for (int x = 200; x < 400; ++x) {
            const bool edge = y < 202 || y >= 298 || x < 202 || x >= 398;
            frame->data()[static_cast<std::size_t>(y) * 1280 + x] = edge ? 0xC00000C0u : 0x1F00001Fu;
        }
    }
    auto panel = display_->makePanel({0, 0, 1280, 800});
    ASSERT_TRUE(panel);
    std::vector<PanelMouseEvent> events;
    panel->setMouseEventHandler([&](const PanelMouseEvent& event) { events.push_back(event); });
    panel->setLevel(PanelLevel::statusWindow);
    panel->setIgnoresMouseEvents(false);
    panel->displayFrame(frame);
    panel->orderFrontWithoutActivating();
    ASSERT_TRUE(eventually([&] { return screenPixel(200, 250) == 0x0000C0; })) << "the outline never showed";
    EXPECT_EQ(screenPixel(900, 600), farBefore);
    EXPECT_EQ(screenPixel(300, 250), insideBefore);

    // A press far from the outline still reaches the panel.
    ASSERT_EQ(runCommand("xdotool mousemove 900 600 click 1"), 0);
    EXPECT_TRUE(eventuallyOnQueue([&] { return events.size() >= 2; }));
    ASSERT_GE(events.size(), 1U);
    EXPECT_EQ(events[0], (PanelMouseEvent{PanelMouseEvent::Kind::down, {900, 200}}));

    // Once it is hidden the pointer is free again: another client can take it.
    panel->orderOut();
    ASSERT_TRUE(eventually([&] { return screenPixel(200, 250) != 0x0000C0; }));
    EXPECT_TRUE(eventually([&] {
        const int status = XGrabPointer(reader, DefaultRootWindow(reader), False, ButtonPressMask, GrabModeAsync,
                                        GrabModeAsync, None, None, CurrentTime);
        if (status == GrabSuccess) XUngrabPointer(reader, CurrentTime);
        XSync(reader, False);
        return status == GrabSuccess;
    }));
    XCloseDisplay(reader);
}

TEST_F(X11DisplayTest, PanelsStackByLevelThenByTheOrderTheyCameToTheFront) {
    auto high = display_->makePanel({600, 100, 100, 100});
    auto low = display_->makePanel({620, 120, 100, 100});
    ASSERT_TRUE(high && low);
    high->setLevel(PanelLevel::statusWindow);
    low->setLevel(PanelLevel::floating);
    high->orderFrontWithoutActivating();
    low->orderFrontWithoutActivating();

    Display* reader = XOpenDisplay(nullptr);
    ASSERT_TRUE(reader);
    // Children of the root from bottom to top.
    auto position = [&](std::uint32_t window) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        int found = -1;
        if (XQueryTree(reader, DefaultRootWindow(reader), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                if (children[i] == window) found = static_cast<int>(i);
            }
            if (children) XFree(children);
        }
        return found;
    };
    const auto highWindow = high->windowNumber();
    const auto lowWindow = low->windowNumber();
    EXPECT_TRUE(eventually([&] { return position(highWindow) > position(lowWindow) && position(lowWindow) >= 0; }));
    low->setLevel(PanelLevel::statusWindow);
    low->orderFrontWithoutActivating();
    EXPECT_TRUE(eventually([&] { return position(lowWindow) > position(highWindow); }));
    XCloseDisplay(reader);
}

TEST_F(X11DisplayTest, ReducedMotionFollowsTheDesktopsAnimationSetting) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
                                     : nullptr;
    if (!schema) GTEST_SKIP() << "no desktop interface settings schema installed";
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    const bool saved = g_settings_get_boolean(settings, "enable-animations");
    // A change reaches the display as the settings' notification, on the GLib context the program pumps.
    const auto follows = [&](bool reduced) {
        return eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return display_->prefersReducedMotion() == reduced;
        });
    };
    g_settings_set_boolean(settings, "enable-animations", FALSE);
    EXPECT_TRUE(follows(true));
    g_settings_set_boolean(settings, "enable-animations", TRUE);
    EXPECT_TRUE(follows(false));
    g_settings_set_boolean(settings, "enable-animations", FALSE);
    EXPECT_TRUE(follows(true));
    g_settings_set_boolean(settings, "enable-animations", saved);
    g_object_unref(settings);
}

} // namespace
} // namespace kestrova
