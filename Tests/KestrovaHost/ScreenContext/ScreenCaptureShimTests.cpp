/*
 * Checks how a region or a window becomes a screenshot request: the pixel scale, the output size,
 * the display that is chosen and the windows that are left out. The scale rule is called directly;
 * the other tests run the shim against the fixture's simulated capture. They then look at the
 * returned image or at the requests which the simulation recorded. Refused and failed captures
 * come back as an empty result, not as an exception.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ScreenContext/ScreenCaptureShim.h"
#include "ScreenContextFixture.h"
#include "Support/AwaitableRunner.h"

namespace kestrova {
namespace {

using testing::ScreenContextFixture;

TEST(ScreenCaptureShimTests, PixelScaleRule) {
    struct Row {
        std::string name;
        std::int64_t width;
        std::optional<std::int64_t> modePixelWidth;
        double scale;
    };
    // The scale is the mode's pixel width divided by the width in points, as in 2880 / 1440 = 2.
    // Where either number is missing or zero there is no usable ratio, and 2.0 is taken.
    const Row rows[] = {{"retina", 1440, 2880, 2.0},     {"standard", 1920, 1920, 1.0},
                        {"no mode", 1440, std::nullopt, 2.0}, {"mode of width 0", 1440, 0, 2.0},
                        {"display under 1 point", 0, 2880, 2.0}};
    for (const Row& row : rows) {
        ShareableDisplay display{1, {0, 0, 1440, 900}, row.width, row.modePixelWidth};
        EXPECT_DOUBLE_EQ(ScreenCaptureShim::displayScaleFactor(display), row.scale) << row.name;
    }
    EXPECT_EQ(ScreenCaptureShim::outputLength(2, 0.2), 1);
    EXPECT_EQ(ScreenCaptureShim::outputLength(1, 10.5), 11);
    EXPECT_EQ(ScreenCaptureShim::outputLength(2, 900), 1800);
}

TEST(ScreenCaptureShimTests, RegionSizesFollowTheDisplayScale) {
    ScreenContextFixture f({ScreenInfo{1, "Retina", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}});
    auto image = testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {100, 100, 900, 380}, std::nullopt));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 1800);
    EXPECT_EQ(image->pixelHeight(), 760);
    // At scale 2 the width of 0.2 is raised to one pixel, while the height of 10 gives the usual
    // 20.
    image = testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {100, 100, 0.2, 10}, std::nullopt));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 1);
    EXPECT_EQ(image->pixelHeight(), 20);
}

TEST(ScreenCaptureShimTests, EmptyRectangleAsksNothingOfThePlatform) {
    ScreenContextFixture f;
    EXPECT_FALSE(testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {10, 10, 0, 100}, std::nullopt)));
    EXPECT_FALSE(testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {10, 10, 100, -5}, std::nullopt)));
    // The size is checked before the platform is asked, so a zero width or negative height costs
    // not even a content query.
    EXPECT_EQ(f.capture->shareableContentQueryCount(), 0);
    EXPECT_TRUE(f.capture->displayCaptures().empty());
}

TEST(ScreenCaptureShimTests, DisplayChoiceSourceRectAndExcludedWindows) {
    ScreenContextFixture f({ScreenInfo{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2},
                            ScreenInfo{2, "Side", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1}});
    auto panel = f.display->makePanel({100, 100, 50, 50});
    // The panel has to be on screen for its number to match a window that can be left out.
    panel->orderFrontWithoutActivating();
    const auto number = static_cast<std::int64_t>(panel->windowNumber());

    // Centre on the second display (Quartz y of the side display starts at 900 - 1080 = -180).
    ASSERT_TRUE(testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {1500, -100, 200, 100}, number)));
    // Centre on no display: the first one, measured from its origin.
    ASSERT_TRUE(testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {-500, -500, 100, 100}, 0)));
    // The number belongs to no window here; the capture must still succeed.
    ASSERT_TRUE(testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, {10, 10, 100, 100}, 987654)));
    const auto& requests = f.capture->displayCaptures();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].displayID, 2u);
    // The source rectangle is measured from the origin of the chosen display at (1440, -180): 1500
    // - 1440 = 60 and -100 + 180 = 80.
    EXPECT_EQ(requests[0].sourceRect, (ScreenRect{60, 80, 200, 100}));
    EXPECT_EQ(requests[0].outputWidth, 200);
    EXPECT_EQ(requests[0].excludedWindowIDs, std::vector<std::uint32_t>{panel->windowNumber()});
    EXPECT_FALSE(requests[0].showsCursor);
    EXPECT_EQ(requests[1].displayID, 1u);
    // The first display starts at (0, 0), so the fallback leaves the rectangle unchanged, even
    // though it lies wholly outside that display.
    EXPECT_EQ(requests[1].sourceRect, (ScreenRect{-500, -500, 100, 100}));
    EXPECT_TRUE(requests[1].excludedWindowIDs.empty());
    EXPECT_TRUE(requests[2].excludedWindowIDs.empty()) << "a number of no on-screen window leaves out none";
}

TEST(ScreenCaptureShimTests, WindowCaptureUsesTheWindowsDisplayAndFailsQuietly) {
    ScreenContextFixture f({ScreenInfo{1, "Retina", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}});
    // The window below is attached to process 77, so the application is registered under the same
    // number.
    f.desktop.addApplication({RunningApplication{77, "com.example.Chat", "Chat", std::nullopt}});
    SimulatedDesktop::ElementSpec window;
    window.frame = AXRect{{100, 50}, {500, 400}};
    window.title = "Chat";
    const auto id = f.desktop.addWindow(77, window);

    auto image = testing::runAwaitable(ScreenCaptureShim::captureWindow(*f.capture, static_cast<std::uint32_t>(id)));
    ASSERT_TRUE(image);
    // The window measures 500 x 400 points on a display of scale 2, hence 1000 x 800 pixels.
    EXPECT_EQ(image->pixelWidth(), 1000);
    EXPECT_EQ(image->pixelHeight(), 800);
    ASSERT_EQ(f.capture->windowCaptures().size(), 1u);
    EXPECT_TRUE(f.capture->windowCaptures()[0].ignoresShadow);

    EXPECT_FALSE(testing::runAwaitable(ScreenCaptureShim::captureWindow(*f.capture, 99999)));
    f.capture->setShareableContentFails(true);
    EXPECT_FALSE(testing::runAwaitable(ScreenCaptureShim::captureWindow(*f.capture, static_cast<std::uint32_t>(id))));
    // Switched back so that the next failure comes from the screenshot alone and not from the
    // content query.
    f.capture->setShareableContentFails(false);
    f.capture->setScreenshotsFail(true);
    EXPECT_FALSE(testing::runAwaitable(ScreenCaptureShim::captureWindow(*f.capture, static_cast<std::uint32_t>(id))));
}

} // namespace
} // namespace kestrova
