// The hosted overlay's window on the fixture's X server: a button drawn on it answers the pointer as the user moves
// and clicks it (XTest motion, press and release at the button's centre), not a call into the controller.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <memory>
#include <string>

#include "../../KestrovaPlatform/LinuxDesktop/DesktopFixture.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"
#include "KestrovaPlatform/Linux/X11Display.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using desktoptesting::eventually;

struct WindowGeometry {
    int x = 0; // top left on the root window, in pixels
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

class OverlayPointer : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        std::string reason;
        display_ = X11Display::connect(queue_, &reason);
        ASSERT_TRUE(display_) << reason;
        pointer_ = XOpenDisplay(nullptr);
        ASSERT_NE(pointer_, nullptr);
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        ASSERT_TRUE(XTestQueryExtension(pointer_, &event, &error, &major, &minor));

        VoiceOverlayHostServices services;
        services.mainQueue = &queue_;
        services.display = display_;
        services.diagnosticsLogger = &logger_;
        overlay_ = VoiceOverlayHostController::create(std::move(services), {}, {}, {}, {}, true);
        overlay_->startDrawingFrames(1);
    }

    void TearDown() override {
        if (overlay_) overlay_->reset();
        overlay_.reset();
        if (pointer_) XCloseDisplay(pointer_);
    }

    WindowGeometry geometry(Window window) {
        WindowGeometry geometry;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(pointer_, window, &attributes)) return geometry;
        Window child = None;
        XTranslateCoordinates(pointer_, window, DefaultRootWindow(pointer_), 0, 0, &geometry.x, &geometry.y, &child);
        geometry.width = attributes.width;
        geometry.height = attributes.height;
        geometry.viewable = attributes.map_state == IsViewable;
        return geometry;
    }

    bool eventuallyOnQueue(const std::function<bool()>& condition) {
        return eventually([&] {
            queue_.runUntilIdle();
            return condition();
        });
    }

    // The user's hand: the pointer moves there, the left button goes down and up.
    void clickAt(int x, int y) {
        XTestFakeMotionEvent(pointer_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(pointer_, 1, True, CurrentTime);
        XTestFakeButtonEvent(pointer_, 1, False, CurrentTime);
        XSync(pointer_, False);
    }

    ManualMainQueue queue_;
    std::shared_ptr<X11Display> display_;
    Display* pointer_ = nullptr;
    testing::TemporaryDirectory folder_;
    VoiceOverlayDiagnosticsLogger logger_{folder_ / "VoiceOverlay.jsonl"};
    std::shared_ptr<VoiceOverlayHostController> overlay_;
};

TEST_F(OverlayPointer, TheReconnectButtonOfTheRealWindowAnswersAClickAtItsCentre) {
    int presses = 0;
    overlay_->showRetryStatus("The voice service is temporarily unavailable. Try again shortly.", "Reconnect", 15,
                              [&] { ++presses; });
    // The message is interactive once the hand-off has cut the window down to the visible surface.
    queue_.advance(0.3);
    ASSERT_FALSE(overlay_->panel()->ignoresMouseEvents());
    const ScreenSize visual = overlay_->store()->visualSize();
    const auto window = static_cast<Window>(overlay_->panel()->windowNumber());
    ASSERT_TRUE(eventuallyOnQueue([&] {
        const WindowGeometry shown = geometry(window);
        return shown.viewable && shown.width == static_cast<int>(std::lround(visual.width)) &&
               shown.height == static_cast<int>(std::lround(visual.height));
    })) << "the window never took the visible surface's size";

    // The button where the scene draws it, on the window as the X server placed it.
    const RetryScene scene{overlay_->store()->state().retry, [] {}};
    const drawing::Rect button = scene.body({visual.width, visual.height}).hitRegions.at(0).rect;
    const WindowGeometry shown = geometry(window);
    const int x = shown.x + static_cast<int>(std::lround(button.midX()));
    const int y = shown.y + static_cast<int>(std::lround(button.midY()));

    // Beside the button nothing happens; on it the action runs once.
    clickAt(shown.x + 3, shown.y + shown.height / 2);
    eventually(
        [&] {
            queue_.runUntilIdle();
            return presses > 0;
        },
        0.5); // time for the X thread's events to reach the queue
    EXPECT_EQ(presses, 0);
    clickAt(x, y);
    EXPECT_TRUE(eventuallyOnQueue([&] { return presses == 1; })) << "the click at the button's centre did nothing";
    EXPECT_EQ(presses, 1);
}

} // namespace
} // namespace kestrova
