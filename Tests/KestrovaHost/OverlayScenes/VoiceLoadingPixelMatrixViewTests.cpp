#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Overlay/VoiceLoadingPixelMatrixPolicy.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {
namespace {

// Centres of a few dots in the drawn (y down) 12 x 12 picture: band 4 is the bottom-right dot, band 0 the
// top-left one.
struct Dot {
    int band;
    double x;
    double y;
};
constexpr Dot dots[] = {{4, 10.9, 10.9}, {3, 6.0, 10.9}, {2, 1.1, 10.9}, {1, 1.1, 6.0}, {0, 1.1, 1.1}};

TEST(VoiceLoadingPixelMatrixTest, AtTheStartTheWaveIsUnderWayFromTheBottomRight) {
    struct Case {
        int band;
        double opacity;
        double alpha;
    };
    const Case cases[] = {{4, 1.0, 1.0}, {3, 0.5625, 0.41977}, {2, 0.125, 0.06156}, {1, 0, 0}, {0, 0, 0}};
    const double scale = 10;
    drawing::Image image(drawing::Size{12, 12}, scale);
    drawing::render(VoiceLoadingPixelMatrixView::drawPicture({12, 12}, 0, false, true), image);
    for (const Case& c : cases) {
        const double opacity = VoiceLoadingPixelMatrixPolicy::scanOpacity(0, c.band, false);
        EXPECT_NEAR(opacity, c.opacity, 0.02) << "band " << c.band;
        EXPECT_NEAR(VoiceLoadingPixelMatrixView::dotAlpha(opacity), c.alpha, 0.02) << "band " << c.band;
        const Dot& dot = dots[4 - c.band];
        const drawing::Color drawn = image.pixel(static_cast<int>(dot.x * scale), static_cast<int>(dot.y * scale));
        EXPECT_NEAR(drawn.alpha, c.alpha, 0.02) << "drawn alpha of band " << c.band;
    }
}

TEST(VoiceLoadingPixelMatrixTest, ReducedMotionHoldsAStillPictureAndSmallBoundsDrawNothing) {
    drawing::Image still(drawing::Size{12, 12}, 10);
    drawing::render(VoiceLoadingPixelMatrixView::drawPicture({12, 12}, 0.37, true, true), still);
    for (const Dot& dot : dots) {
        EXPECT_NEAR(still.pixel(static_cast<int>(dot.x * 10), static_cast<int>(dot.y * 10)).alpha, 0.30645, 0.01);
    }
    EXPECT_EQ(drawing::describe(VoiceLoadingPixelMatrixView::drawPicture({0.5, 12}, 0, false, true)), "group\n");
    EXPECT_EQ(drawing::describe(VoiceLoadingPixelMatrixView::drawPicture({12, 12}, 0, false, false)), "group\n")
        << "idle draws nothing";

    // 30 x 12: the 12 x 12 picture centred horizontally at full height.
    drawing::Image wide(drawing::Size{30, 12}, 10);
    drawing::render(VoiceLoadingPixelMatrixView::drawPicture({30, 12}, 0, true, true), wide);
    const auto bounds = wide.drawnBounds(0.1);
    ASSERT_TRUE(bounds);
    EXPECT_NEAR(bounds->x + bounds->width / 2.0, 150, 2);
    EXPECT_NEAR(bounds->height, 120, 12);
}

TEST(VoiceLoadingPixelMatrixTest, StartStopAndTheRedrawTimerOnTheMainQueue) {
    ManualMainQueue queue(500);
    auto view = std::make_unique<VoiceLoadingPixelMatrixView>(queue);
    int handled = 0;
    view->setDisplayHandler([&handled] { ++handled; });
    view->setHidden(true);
    view->stopAnimating();
    EXPECT_EQ(view->displayRequestCount(), 0) << "stopping an idle view does nothing";

    view->startAnimating();
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(view->animationStartedAt(), 500);
    queue.advance(0.25);
    view->startAnimating();
    EXPECT_EQ(view->animationStartedAt(), 500) << "a second start keeps the clock";
    const int afterQuarter = view->displayRequestCount();
    EXPECT_GE(afterQuarter, 7);
    EXPECT_LE(afterQuarter, 9) << "about 30 redraws a second, one timer";
    EXPECT_EQ(handled, afterQuarter) << "each redraw reaches the owner";
    EXPECT_EQ(drawing::describe(view->draw({12, 12})),
              drawing::describe(VoiceLoadingPixelMatrixView::drawPicture({12, 12}, 0.25, false, true)));

    view->stopAnimating();
    const int afterStop = view->displayRequestCount();
    queue.advance(1);
    EXPECT_EQ(view->displayRequestCount(), afterStop) << "no redraws once stopped";
    EXPECT_FALSE(view->isHidden()) << "stopping does not hide";
    EXPECT_EQ(drawing::describe(view->draw({12, 12})), "group\n");

    view->startAnimating();
    view.reset();
    queue.advance(1); // a timer outliving the view does nothing
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(VoiceLoadingPixelMatrixTest, TheWrapperStartsOnMakeAndStopsWhenDismantled) {
    ManualMainQueue queue(10);
    auto wrapper = std::make_unique<LoadingPixelMatrixRepresentable>(queue, nullptr);
    EXPECT_TRUE(wrapper->view().isAnimating());
    queue.advance(0.1);
    wrapper->update();
    EXPECT_EQ(wrapper->view().animationStartedAt(), 10);
    wrapper.reset();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// The overlay draws the view on each frame of its display link, at the frame's time, and sets no display handler:
// a redraw timer would only wake the main thread 30 times a second. The picture still follows the clock.
TEST(VoiceLoadingPixelMatrixTest, AViewDrawnOnAFrameClockRunsNoTimerUntilAnOwnerAsksForRedraws) {
    ManualMainQueue queue(100);
    VoiceLoadingPixelMatrixView view(queue);
    view.startAnimating();
    EXPECT_TRUE(view.isAnimating());
    EXPECT_FALSE(view.hasAnimationTimer());
    EXPECT_EQ(queue.pendingCount(), 0u) << "nothing scheduled on the main queue";
    queue.advance(0.4);
    EXPECT_EQ(view.displayRequestCount(), 1) << "only the start asked for a redraw";
    EXPECT_EQ(drawing::describe(view.draw({12, 12})),
              drawing::describe(VoiceLoadingPixelMatrixView::drawPicture({12, 12}, 0.4, false, true)));

    // An owner that draws when asked, set while the view animates, gets the timer; letting go of it stops it.
    int handled = 0;
    view.setDisplayHandler([&handled] { ++handled; });
    EXPECT_TRUE(view.hasAnimationTimer());
    queue.advance(0.2);
    EXPECT_GE(handled, 5);
    EXPECT_LE(handled, 7);
    const int handledBeforeLettingGo = handled;
    view.setDisplayHandler(nullptr);
    EXPECT_FALSE(view.hasAnimationTimer());
    queue.advance(0.2);
    EXPECT_EQ(handled, handledBeforeLettingGo) << "no firings once the owner let go";
    EXPECT_EQ(queue.pendingCount(), 0u);

    // A handler set before the start: the timer starts with the animation and stops with it.
    view.stopAnimating();
    view.setDisplayHandler([&handled] { ++handled; });
    EXPECT_FALSE(view.hasAnimationTimer()) << "idle: no timer";
    view.startAnimating();
    EXPECT_TRUE(view.hasAnimationTimer());
    view.stopAnimating();
    EXPECT_FALSE(view.hasAnimationTimer());
}

}  // namespace
}  // namespace kestrova
