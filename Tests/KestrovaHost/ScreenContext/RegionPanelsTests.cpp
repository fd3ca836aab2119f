/*
 * Checks how a screen region is picked by dragging and how a chosen region is outlined. The drag
 * tests send pointer events through a simulated display to the controller, then compare its
 * reports, its panels and the rectangle that stop hands over. The highlight tests show and hide
 * the overlay panel and move a manual queue forward by hand, so the delayed hide needs no real
 * waiting. The last test joins the overlay to the capture code: the overlay's window number is
 * what keeps the outline out of the captured image.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ScreenContext/MouseContextCaptureService.h"
#include "KestrovaHost/ScreenContext/OCRRegionDragController.h"
#include "KestrovaHost/ScreenContext/OCRRegionOverlayController.h"
#include "KestrovaHost/ScreenContext/ScreenCaptureShim.h"
#include "ScreenContextFixture.h"
#include "Support/AwaitableRunner.h"

namespace kestrova {
namespace {

using testing::ScreenContextFixture;

using testing::sideBySide;

// A started drag controller on a simulated display, with its reports kept in the order they
// arrive. The controller is built from display, so display has to be declared before it.
struct DragRig {
    explicit DragRig(std::vector<ScreenInfo> screens = sideBySide)
        : display(std::make_shared<SimulatedDisplay>(std::move(screens))), controller(display) {
        // The callback writes through this, so a rig must stay where it was built: a copy or move
        // would leave the controller reporting to the old object. The reports vector already
        // exists here, though it is declared last, because members are built before the
        // constructor body runs.
        controller.start([this](std::optional<ScreenRect> rect) { reports.push_back(rect); });
    }
    std::shared_ptr<SimulatedDisplay> display;
    OCRRegionDragController controller;
    std::vector<std::optional<ScreenRect>> reports;
};

TEST(OCRRegionDragTests, DragTable) {
    struct Row {
        std::string name;
        std::vector<ScreenPoint> path; // press, drags..., release at the last point
        std::optional<ScreenRect> expected;
    };
    // The rectangle spans the press point and the latest point, not the whole path. From (500,
    // 500) to (300, 380) it starts at (300, 380) and measures 200 x 120. In the shrinking row the
    // drag is 200 x 200 for a moment, but it ends 10 wide, under the minimum of 18, so nothing is
    // left.
    const Row rows[] = {
        {"upwards and left", {{500, 500}, {400, 450}, {300, 380}}, ScreenRect{300, 380, 200, 120}},
        {"exactly 18 x 18", {{100, 100}, {118, 118}}, ScreenRect{100, 100, 18, 18}},
        {"18 x 17.9 is none", {{100, 100}, {118, 117.9}}, std::nullopt},
        {"shrinks back under 18", {{100, 100}, {300, 300}, {110, 300}}, std::nullopt},
        {"over two screens", {{1340, 100}, {1540, 200}}, ScreenRect{1340, 100, 200, 100}},
    };
    for (const Row& row : rows) {
        DragRig rig;
        rig.display->mouseDown(row.path.front());
        // Starts at 1 because the first point was the press. The last point is sent as a drag and
        // then again as the release.
        for (std::size_t i = 1; i < row.path.size(); ++i) rig.display->mouseDragged(row.path[i]);
        rig.display->mouseUp(row.path.back());
        ASSERT_FALSE(rig.reports.empty()) << row.name;
        EXPECT_FALSE(rig.reports.front().has_value()) << row.name << ": a press reports no rectangle first";
        EXPECT_EQ(rig.reports.back(), row.expected) << row.name;
        if (!row.expected) {
            for (const auto& view : rig.controller.dragViews()) EXPECT_TRUE(view.highlightView.isHidden()) << row.name;
        }
        // stop returns the same rectangle as the last report and forgets it, so the second call
        // gives none.
        EXPECT_EQ(rig.controller.stop(), row.expected) << row.name;
        EXPECT_EQ(rig.controller.stop(), std::nullopt) << row.name << ": the rectangle is handed over once";
    }
}

TEST(OCRRegionDragTests, TwoScreensShowEachTheirPart) {
    DragRig rig;
    ASSERT_EQ(rig.controller.panels().size(), 2u);
    // The drag crosses the border at x = 1440, so 100 of its 200 points fall on each screen.
    rig.display->drag({1340, 100}, {1540, 200});
    const auto& views = rig.controller.dragViews();
    EXPECT_FALSE(views[0].highlightView.isHidden());
    EXPECT_EQ(views[0].highlightView.frame(), (ScreenRect{1340, 100, 100, 100}));
    EXPECT_FALSE(views[1].highlightView.isHidden());
    // Highlight frames are relative to their own screen: the side part starts at 1440 - 1440 = 0.
    EXPECT_EQ(views[1].highlightView.frame(), (ScreenRect{0, 100, 100, 100}));
    // Both panels draw their part: the side panel's outline at its left edge, 100 points above its bottom.
    auto side = std::dynamic_pointer_cast<SimulatedPanel>(rig.controller.panels()[1]);
    ASSERT_TRUE(side && side->lastFrame());
    const auto bounds = side->lastFrame()->drawnBounds();
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->x, 0);
    // Screen rectangles count y upwards from the bottom, the drawn frame counts it downwards from
    // the top. A lower edge 100 points above the bottom of a 1080 point screen is therefore at 980
    // in the drawing.
    EXPECT_EQ(bounds->y + bounds->height, 1080 - 100);
}

TEST(OCRRegionDragTests, PanelsCoverEveryScreenAboveTheHighlightAndStartTwiceKeepsOneEach) {
    DragRig rig;
    // The rig has already called start once, so this is the second start on the same controller.
    rig.controller.start([](std::optional<ScreenRect>) {});
    ASSERT_EQ(rig.controller.panels().size(), 2u);
    int onScreen = 0;
    // Counts over the display's panels, not the controller's list, so a panel left on screen by
    // the first start would be noticed even if the controller had dropped it.
    for (const auto& panel : rig.display->panels()) onScreen += panel->isOnScreen() ? 1 : 0;
    EXPECT_EQ(onScreen, 2);
    for (const auto& panel : rig.controller.panels()) {
        auto simulated = std::dynamic_pointer_cast<SimulatedPanel>(panel);
        EXPECT_EQ(simulated->level(), PanelLevel::statusWindow);
        // The drag panels have to receive the pointer, unlike the highlight panel, which lets it
        // through.
        EXPECT_FALSE(simulated->ignoresMouseEvents());
    }
    EXPECT_EQ(rig.controller.panels()[1]->frame(), (ScreenRect{1440, 0, 1920, 1080}));
    (void)rig.controller.stop();
    for (const auto& panel : rig.display->panels()) EXPECT_FALSE(panel->isOnScreen());
}

TEST(OCRRegionDragTests, NewPressAfterAValidDragClearsTheRectangle) {
    DragRig rig;
    rig.display->drag({100, 100}, {300, 300});
    ASSERT_TRUE(rig.reports.back().has_value());
    // The press alone must clear the old rectangle, before there is any new drag. The release at
    // the same point gives a 0 x 0 area, so stop has nothing to return.
    rig.display->mouseDown({500, 500});
    EXPECT_FALSE(rig.reports.back().has_value());
    rig.display->mouseUp({500, 500});
    EXPECT_EQ(rig.controller.stop(), std::nullopt);
}

TEST(OCRRegionDragTests, MouseUpEndsTheDragButKeepsTheRectangle) {
    DragRig rig;
    rig.display->drag({100, 100}, {300, 300});
    // Taken after the release, so a report caused by the stray drag below would change the size.
    const auto count = rig.reports.size();
    rig.display->mouseDragged({600, 600}); // no drag in progress: ignored
    EXPECT_EQ(rig.reports.size(), count);
    EXPECT_EQ(rig.controller.selectedRegion(), (ScreenRect{100, 100, 200, 200}));
    EXPECT_FALSE(rig.controller.dragStartPoint().has_value());
}

TEST(OCRRegionDragTests, WithoutADisplayNothingShowsAndStopReturnsNone) {
    OCRRegionDragController controller;
    // The callback fails the test if it runs, so start must not report anything when there is no
    // display.
    controller.start([](std::optional<ScreenRect>) { ADD_FAILURE(); });
    EXPECT_TRUE(controller.panels().empty());
    EXPECT_EQ(controller.stop(), std::nullopt);
}

TEST(OCRRegionHighlightTests, ShowPlacesThePanelAndItsOutline) {
    auto display = std::make_shared<SimulatedDisplay>();
    ManualMainQueue queue;
    OCRRegionOverlayController overlay(display, &queue);
    auto panel = std::dynamic_pointer_cast<SimulatedPanel>(overlay.panel());
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->level(), PanelLevel::mainMenu);
    EXPECT_TRUE(panel->ignoresMouseEvents());
    EXPECT_FALSE(panel->isOnScreen());

    overlay.show({100, 200, 300, 150}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    EXPECT_TRUE(panel->isOnScreen());
    EXPECT_EQ(panel->frame(), (ScreenRect{100, 200, 300, 150}));
    EXPECT_EQ(overlay.highlightView().frame(), (ScreenRect{0, 0, 300, 150}));
    const auto path = overlay.highlightView().path();
    EXPECT_EQ(path.kind, drawing::ShapeKind::roundedRectangle);
    // The outline is inset by 1 point on each side, which turns 300 x 150 into 298 x 148.
    EXPECT_EQ(path.rect, (drawing::Rect{1, 1, 298, 148}));
    EXPECT_EQ(path.cornerRadius, 12);
    EXPECT_EQ(overlay.windowNumber(), static_cast<std::int64_t>(panel->windowNumber()));

    // 4 points or less on a side changes nothing; 4.5 shows.
    overlay.show({500, 500, 4, 200}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    // One short side is enough to refuse the rectangle: 4 x 200 leaves the earlier frame in place.
    EXPECT_EQ(panel->frame(), (ScreenRect{100, 200, 300, 150}));
    overlay.show({500, 500, 4.5, 200}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    EXPECT_EQ(panel->frame(), (ScreenRect{500, 500, 4.5, 200}));
    overlay.hide();
    EXPECT_FALSE(panel->isOnScreen());
    // The panel pointer fetched at the start is still the one in use, so hiding and showing again
    // reuses the same panel.
    overlay.show({10, 10, 50, 50}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    EXPECT_TRUE(panel->isOnScreen());
    EXPECT_EQ(panel->frame(), (ScreenRect{10, 10, 50, 50}));
}

TEST(OCRRegionHighlightTests, AutoHideIsCancelledByShowAndHide) {
    auto display = std::make_shared<SimulatedDisplay>();
    ManualMainQueue queue;
    OCRRegionOverlayController overlay(display, &queue);
    const auto& panel = overlay.panel();

    overlay.show({100, 100, 50, 50}, OCRRegionHighlightStyle::manualSelection, 2.0);
    queue.advance(1.9);
    EXPECT_TRUE(panel->isOnScreen());
    // 1.9 and 0.2 make 2.1 seconds, just past the delay of 2.0.
    queue.advance(0.2);
    EXPECT_FALSE(panel->isOnScreen()) << "the delay hides it";

    overlay.show({100, 100, 50, 50}, OCRRegionHighlightStyle::manualSelection, 2.0);
    overlay.show({200, 200, 50, 50}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    queue.advance(5);
    EXPECT_TRUE(panel->isOnScreen()) << "a later show without delay cancels the pending hide";

    overlay.show({100, 100, 50, 50}, OCRRegionHighlightStyle::manualSelection, 2.0);
    overlay.hide();
    // Had hide left the timer running, the old two second delay would take this new highlight away
    // during the five seconds below.
    overlay.show({300, 300, 50, 50}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    queue.advance(5);
    EXPECT_TRUE(panel->isOnScreen()) << "hide cancelled the pending hide, so the next show stays";
    EXPECT_FALSE(overlay.hasPendingHide());
}

TEST(OCRRegionHighlightTests, TheCaptureLeavesTheHighlightOutOfTheImage) {
    ScreenContextFixture f;
    ManualMainQueue queue;
    OCRRegionOverlayController overlay(f.display, &queue);
    overlay.show({100, 200, 300, 150}, OCRRegionHighlightStyle::manualSelection, std::nullopt);
    // Screen y counts from the bottom and Quartz y from the top. On the 900 point main screen the
    // region's top edge is at 200 + 150 = 350, so its Quartz y is 900 - 350 = 550.
    const QuartzRect quartz = MouseContextCaptureService::quartzRect({100, 200, 300, 150}, f.display->screens());
    const auto without = testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, quartz, overlay.windowNumber()));
    const auto with = testing::runAwaitable(ScreenCaptureShim::captureRegion(*f.capture, quartz, std::nullopt));
    ASSERT_TRUE(without && with);
    // The outline runs along the first two points inside the region's left edge, halfway up.
    const auto edge = with->pixel(1, 75);
    // The display has scale 1, so pixels equal points: x = 1 lies on the outline and y = 75 is
    // half of the height of 150.
    const auto plain = without->pixel(1, 75);
    // Blue is compared with red in the same pixel, so the check does not depend on how bright the
    // backdrop is.
    EXPECT_GT(edge.blue, edge.red + 0.3) << "the highlight's blue outline is in the image that keeps it";
    EXPECT_NEAR(plain.blue, plain.red, 0.2) << "and not in the image that leaves it out";
}

} // namespace
} // namespace kestrova
