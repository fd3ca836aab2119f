/*
 * Checks the glow that runs around the loading capsule. The time is cut down to a tick of 1/30 s,
 * the tick gives a progress in [0, 1), and the progress gives the stretch of outline to light up.
 * The tests take these steps one by one, then compare descriptions of whole drawings and finally
 * the rendered pixels. When the view is inactive or motion is reduced, progress stays at 0 and a
 * faint resting ring is drawn.
 */
#include "KestrovaHost/OverlayScenes/LoadingCapsuleGlowContentView.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {
namespace {

using Segment = LoadingCapsuleGlowContentView::Segment;

TEST(LoadingCapsuleGlowTest, SweepSegmentsWrapOnlyPastTheOutlinesEnd) {
    struct Case {
        double progress;
        std::vector<Segment> expected;
    };
    // The segment is 0.16 of the outline long. From 0.9 it would end at 1.06, so it splits into
    // 0.9 to 1 and 0 to 0.06. From 0.84 it ends exactly at 1, and no empty second piece may
    // follow.
    const Case cases[] = {
        {0.0, {{0.0, 0.16}}},
        {0.5, {{0.5, 0.66}}},
        {0.84, {{0.84, 1.0}}},
        {0.9, {{0.9, 1.0}, {0.0, 0.06}}},
    };
    for (const Case& c : cases) {
        const auto segments = LoadingCapsuleGlowContentView::sweepSegments(c.progress);
        ASSERT_EQ(segments.size(), c.expected.size()) << c.progress;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_NEAR(segments[i].from, c.expected[i].from, 1e-12) << c.progress;
            EXPECT_NEAR(segments[i].to, c.expected[i].to, 1e-12) << c.progress;
        }
    }
}

TEST(LoadingCapsuleGlowTest, ProgressFollowsTheClockOnlyWhileActiveWithMotion) {
    const LoadingCapsuleGlowContentView active(true, std::nullopt, false);
    // One round takes 2.2 s, so 1.1 s is half way. At -0.55 s the quotient is -0.25, which must
    // wrap to 0.75 instead of staying negative.
    EXPECT_NEAR(active.progress(1.1), 0.5, 1e-12);
    EXPECT_NEAR(active.progress(2.2 * 1000 + 0.22), 0.1, 1e-9) << "the phase is the clock's, not the view's age";
    EXPECT_NEAR(active.progress(-0.55), 0.75, 1e-12) << "times before the reference date still land in [0, 1)";
    EXPECT_EQ(LoadingCapsuleGlowContentView(false, std::nullopt, false).progress(1.1), 0);
    // The fourth argument asks for reduced motion and holds progress at 0 even though the view is
    // active.
    EXPECT_EQ(LoadingCapsuleGlowContentView(true, std::nullopt, false, true).progress(1.1), 0);
}

TEST(LoadingCapsuleGlowTest, RedrawsAtMostThirtyTimesASecondWhateverTheFrameRate) {
    const LoadingCapsuleGlowContentView active(true, 24, false);
    const drawing::Size size{146, 48};
    // A second of frames at 60 Hz and at an uneven 144 Hz, starting mid-tick: the glow changes only at the
    // clock's 1/30 s ticks, so each tick's frames are one drawing.
    for (const double rate : {60.0, 144.0}) {
        std::set<std::string> drawings;
        std::string last;
        int changes = 0;
        for (int frame = 0; frame < rate; ++frame) {
            const double t = 5000.012 + frame / rate;
            std::string drawing = drawing::describe(active.body(size, t));
            // The first frame counts as a change too, since last starts empty. At 60 Hz the frames
            // touch 30 ticks and at 144 Hz they touch 31, because the last of them reach just into
            // one more tick.
            if (drawing != last) ++changes;
            last = drawing;
            drawings.insert(std::move(drawing));
        }
        EXPECT_LE(changes, 31) << rate;
        EXPECT_GE(changes, 29) << rate << ": the segment still moves at every tick";
        // One second is shorter than the 2.2 s round, so no position can recur. Fewer distinct
        // drawings than changes would mean that the glow had jumped back.
        EXPECT_EQ(drawings.size(), static_cast<std::size_t>(changes)) << "a tick never comes back";
    }
    EXPECT_EQ(drawing::describe(active.body(size, 5000.0 + 1.0 / 30 + 0.001)),
              drawing::describe(active.body(size, 5000.0 + 2.0 / 30 - 0.001)))
        << "one tick";
    EXPECT_NEAR(LoadingCapsuleGlowContentView::timelineDate(1.1 + 0.01), 1.1, 1e-9);
    // Ticks round down, not towards zero: -0.01 s is -0.3 of a tick and belongs to tick -1.
    // Cutting off the fraction would give 0.
    EXPECT_NEAR(LoadingCapsuleGlowContentView::timelineDate(-0.01), -1.0 / 30, 1e-12) << "ticks before the epoch";
}

TEST(LoadingCapsuleGlowTest, InactiveAndReducedMotionDrawTheSameRestingRing) {
    const drawing::Size size{146, 48};
    const std::string inactive = drawing::describe(LoadingCapsuleGlowContentView(false, 24, false).body(size, 3.3));
    const std::string reduced = drawing::describe(LoadingCapsuleGlowContentView(true, 24, false, true).body(size, 3.3));
    EXPECT_EQ(inactive, reduced);
    EXPECT_EQ(inactive.find("mask"), std::string::npos) << "no sweep layer";
    // Shows that a moving glow does contain the word "mask", without which the check above would
    // pass for any drawing.
    EXPECT_NE(drawing::describe(LoadingCapsuleGlowContentView(true, 24, false).body(size, 3.3)).find("mask"),
              std::string::npos);
}

TEST(LoadingCapsuleGlowTest, DrawnGlowStaysInsideTheOutlineAndTheSweepIsBrightWhereItIs) {
    const drawing::Size size{146, 48};
    // Progress 0 puts the segment at the outline's start: the top edge just right of the left end cap.
    drawing::Image resting(size, 2);
    // Images have two pixels per point, so the pixel positions below are twice the point
    // positions: (146, 48) is the centre of the 146 by 48 capsule.
    drawing::render(LoadingCapsuleGlowContentView(false, std::nullopt, false).body(size, 0), resting);
    drawing::Image sweeping(size, 2);
    drawing::render(LoadingCapsuleGlowContentView(true, std::nullopt, false).body(size, 0), sweeping);

    EXPECT_EQ(sweeping.pixel(0, 0).alpha, 0) << "outside the capsule's corner";
    EXPECT_LT(resting.pixel(146, 48).alpha, 0.02) << "the centre stays clear of a resting ring";
    // The segment covers the first 0.16 of a 346-point outline: the top edge from x 24 to about 79.5 points.
    const double restingEdge = resting.pixel(104, 2).alpha;
    // Pixel (104, 2) is the point (52, 1), on the top edge and well between 24 and 79.5. Both
    // images are read at this same spot, so the difference comes from the sweep alone.
    const double sweepEdge = sweeping.pixel(104, 2).alpha;
    EXPECT_GT(restingEdge, 0.02);
    EXPECT_LT(restingEdge, 0.25) << "the resting ring is faint";
    EXPECT_GT(sweepEdge, 0.3) << "the segment is bright where it passes";
    EXPECT_GT(sweepEdge, 2.5 * restingEdge);
    // This pixel is the point (115, 47), on the bottom edge, which the segment does not reach at
    // progress 0.
    EXPECT_LT(sweeping.pixel(230, 94).alpha, 0.25) << "the far side of the outline is still only the resting ring";

    drawing::Image background(size, 2);
    drawing::render(LoadingCapsuleGlowContentView(false, 0, true).body(size, 0), background);
    // The same corner pixel is empty in the capsule above, where no radius is given.
    EXPECT_EQ(background.pixel(0, 0).alpha, 1) << "a radius of 0 is a plain rectangle, filled black";
}

}  // namespace
}  // namespace kestrova
