/*
 * Exercises the simulated screen capture against a simulated desktop, which supplies application
 * windows, and a simulated display, which supplies screens and panels. Tests set up those two and
 * then read window lists, display contents and images back through the capture. Much of the
 * checking concerns coordinates: panels and screens are given with y up from the bottom, while
 * captured results use y down from the top of a 900-point main screen.
 */
#include <gtest/gtest.h>

#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"

namespace kestrova {
namespace {

struct CaptureRig {
    ManualMainQueue queue;
    SimulatedDesktop desktop{queue};
    SimulatedDisplay display;
    // The 10 is the process the capture reports as owner of the panels, apart from the windows'
    // processes 20 and 21.
    SimulatedScreenCapture capture{desktop, display, 10};

    // Registers the application on the first window for a process, so a test can add several
    // windows to one process. The title is moved only after the application has been built from
    // it.
    SimulatedDesktop::ElementID window(std::int32_t process, AXRect frame, std::string title) {
        if (!desktop.application(process)) {
            desktop.addApplication({RunningApplication{process, "com.example." + title, title, std::nullopt}});
        }
        SimulatedDesktop::ElementSpec spec;
        spec.frame = frame;
        spec.title = std::move(title);
        return desktop.addWindow(process, spec);
    }
};

TEST(SimulatedScreenCaptureTests, WindowListFrontToBackWithPanelsOnTop) {
    CaptureRig rig;
    const auto back = rig.window(20, {{0, 0}, {400, 300}}, "Back");
    const auto front = rig.window(21, {{50, 50}, {400, 300}}, "Front");
    // The window of process 21 was added later, so without this call nothing would tell
    // front-application order from creation order.
    rig.desktop.setFrontmostApplication(20);
    auto panel = rig.display.makePanel({10, 800, 100, 50});
    panel->setLevel(PanelLevel::mainMenu);
    panel->orderFrontWithoutActivating();
    // Never ordered front, so it must stay out of the list; that is why three entries are expected
    // below and not four.
    auto hidden = rig.display.makePanel({10, 10, 100, 50});

    const auto list = rig.capture.onScreenWindowList();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].windowNumber, panel->windowNumber());
    EXPECT_EQ((*list)[0].layer, 24);
    EXPECT_EQ((*list)[0].ownerProcessIdentifier, 10);
    // Panels are in screen points from the bottom; the list is in Quartz points from the top (900 - 850 = 50).
    EXPECT_EQ((*list)[0].bounds, (QuartzRect{10, 50, 100, 50}));
    EXPECT_EQ((*list)[1].windowNumber, back) << "the front application's window comes first";
    EXPECT_EQ((*list)[1].title, "Back");
    EXPECT_EQ((*list)[2].windowNumber, front);

    rig.desktop.setWindowOnScreen(front, false);
    EXPECT_EQ(rig.capture.onScreenWindowList()->size(), 2u);
    rig.capture.setWindowListUnavailable(true);
    // An unavailable list is reported as no value, which callers can tell from a list that is
    // merely empty.
    EXPECT_FALSE(rig.capture.onScreenWindowList().has_value());
}

TEST(SimulatedScreenCaptureTests, DisplaysReportTheirModeOrNone) {
    CaptureRig rig;
    rig.display.setScreens({ScreenInfo{1, "Retina", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2},
                            ScreenInfo{2, "Unknown", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 0}});
    const auto content = rig.capture.shareableContent();
    ASSERT_TRUE(content.has_value());
    ASSERT_EQ(content->displays.size(), 2u);
    // The pixel width is the point width times the scale, 1440 * 2 = 2880. The second screen has
    // scale 0, meaning its mode is unknown, so it reports no width.
    EXPECT_EQ(content->displays[0].modePixelWidth, 2880);
    // Both screens share a bottom edge, and the second is 180 points taller, so its top lies at
    // 900 - 1080 = -180 when measured down from the main screen's top.
    EXPECT_EQ(content->displays[1].frame, (QuartzRect{1440, -180, 1920, 1080}));
    EXPECT_FALSE(content->displays[1].modePixelWidth.has_value());
    rig.capture.setScreenRecordingAccess(false);
    EXPECT_FALSE(rig.capture.shareableContent().has_value());
}

TEST(SimulatedScreenCaptureTests, ImagesShowWindowsTextAndPanelsUnlessLeftOut) {
    CaptureRig rig;
    const auto id = rig.window(20, {{100, 100}, {400, 300}}, "Notes");
    SimulatedDesktop::ElementSpec label;
    label.role = "AXStaticText";
    label.title = "Hello";
    label.frame = AXRect{{150, 200}, {200, 40}};
    rig.desktop.addElement(id, label);

    // A 400x300 window drawn into 800x600 pixels gives a scale of 2. The label sits 50 right and
    // 100 down from the window's corner, so it starts at pixel (100, 200) and covers 400x80.
    const auto image = rig.capture.captureWindow({static_cast<std::uint32_t>(id), 800, 600});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 800);
    // The label's text is dark ink at twice the window's scale, inside (100...500, 200...280) pixels.
    ASSERT_GT(image->countDrawnPixels({100, 200, 400, 80}), 0);
    int dark = 0;
    for (int y = 200; y < 280; ++y) {
        for (int x = 100; x < 500; ++x) dark += image->pixel(x, y).red < 0.3 ? 1 : 0;
    }
    EXPECT_GT(dark, 50);
    EXPECT_FALSE(rig.capture.captureWindow({9999, 10, 10}));

    // A red panel over the window's middle (screen points, y up): in the display image unless left out.
    auto panel = rig.display.makePanel({250, 900 - 300, 50, 50});
    auto red = std::make_shared<drawing::Image>(drawing::Size{50, 50}, 1.0);
    for (int i = 0; i < 50 * 50; ++i) red->data()[i] = 0xFFFF0000u;
    panel->displayFrame(red);
    panel->orderFrontWithoutActivating();
    // The panel spans y 600 to 650 from the bottom, which is 250 to 300 from the top. In this
    // 200-point square starting at (200, 200), drawn one pixel to a point, it covers 50 to 100 on
    // both axes, so pixel (75, 75) is its centre.
    DisplayCaptureRequest request{1, {}, {200, 200, 200, 200}, 200, 200};
    auto with = rig.capture.captureDisplay(request);
    request.excludedWindowIDs = {panel->windowNumber()};
    auto without = rig.capture.captureDisplay(request);
    ASSERT_TRUE(with && without);
    EXPECT_GT(with->pixel(75, 75).red, 0.9);
    EXPECT_LT(with->pixel(75, 75).blue, 0.1);
    // Blue is the telling channel, since red is high in both the white window and the red panel.
    EXPECT_GT(without->pixel(75, 75).blue, 0.9) << "the window's white shows where the panel was";
    rig.capture.setScreenshotsFail(true);
    EXPECT_FALSE(rig.capture.captureDisplay(request));
}

} // namespace
} // namespace kestrova
