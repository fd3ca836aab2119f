/*
 * Steps a level smoother through scripted inputs and checks the level it returns together with its
 * gate and its count of quiet frames. All three carry over from one process call to the next, so
 * the steps of a case run in order on one object. Some tests write the public fields first, to
 * reach a state without the calls that would lead there.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/VoiceAudioLevelSmoother.h"

namespace kestrova {
namespace {

struct Step {
    double input;
    double output;
    bool open;
    std::int64_t quietCount;
};

// The gap between open and close is a hysteresis: an input of 0.07 keeps an open gate open but
// does not open a closed one.
struct Parameters {
    double open = 0.1;
    double close = 0.05;
    double attack = 0.5;
    double release = 0.5;
    std::int64_t quietFrames = 2;
};

TEST(VoiceAudioLevelSmoother, GateAttackAndRelease) {
    struct Case {
        const char* name;
        Parameters parameters;
        std::vector<Step> steps;
        double initialLevel = 0;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Attack is the share of the distance covered, release the share that is kept. Rising from 0
    // to 0.8 at 0.5 gives 0.4; falling from 0.4 toward 0.01 gives 0.01 + 0.39 * 0.5 = 0.205. The
    // step that closes the gate already heads for 0 instead of the input: 0.205 * 0.5 = 0.1025.
    const Case cases[] = {
        {"closed gate ignores levels below the open threshold", {}, {{0.09, 0, false, 0}, {0.05, 0, false, 0}}},
        {"opening attacks by half the distance",
         {},
         {{0.8, 0.4, true, 0}, {0.8, 0.6, true, 0}, {0.4, 0.5, true, 0}}},
        {"quiet steps close the gate and move toward 0",
         {},
         {{0.8, 0.4, true, 0}, {0.01, 0.205, true, 1}, {0.01, 0.1025, false, 2}}},
        {"closed gate keeps at least 0.18 of the level, then snaps to silence",
         {.attack = 1.0, .release = 0.1},
         {{1.0, 1.0, true, 0}, {0, 0.1, true, 1}, {0, 0.01, false, 2}, {0, 0.0018, false, 2}, {0, 0, false, 0}}},
        {"a loud step resets the quiet count",
         {.quietFrames = 3},
         {{1.0, 0.5, true, 0}, {0.0, 0.25, true, 1}, {0.06, 0.155, true, 0}, {0.0, 0.0775, true, 1}}},
        {"zero quiet frames closes on the very opening step, moving toward 0",
         {.quietFrames = 0},
         {{0.9, 0.2, false, 0}},
         0.4},
        {"negative quiet frames behaves the same", {.quietFrames = -4}, {{0.9, 0.2, false, 0}}, 0.4},
        {"input is clamped to 0...1",
         {.attack = 1.0},
         {{7.0, 1.0, true, 0}, {-3.0, 0.5, true, 1}, {nan, 0.25, false, 2}}},
        {"an open gate follows even levels below the open threshold",
         {.attack = 1.0, .release = 0.0},
         {{0.5, 0.5, true, 0}, {0.07, 0.07, true, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& p = c.parameters;
        VoiceAudioLevelSmoother smoother(p.open, p.close, p.attack, p.release, p.quietFrames);
        smoother.displayedLevel = c.initialLevel;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& step = c.steps[i];
            EXPECT_NEAR(smoother.process(step.input), step.output, 1e-12);
            EXPECT_EQ(smoother.isOpen, step.open);
            EXPECT_EQ(smoother.quietFrameCount, step.quietCount);
        }
    }
}

TEST(VoiceAudioLevelSmoother, ClosedDecayBelowTheFloorSnapsToSilenceAndClearsTheCount) {
    VoiceAudioLevelSmoother smoother(0.5, 0.1, 0.5, 0.1, 100);
    smoother.displayedLevel = 0.002;
    // The gate has not opened here, so a count of 7 can only come from this seed; it shows whether
    // process clears the count or leaves it alone.
    smoother.quietFrameCount = 7;
    EXPECT_EQ(smoother.process(0), 0); // 0.002 * 0.18 = 0.00036 < 0.001
    EXPECT_EQ(smoother.displayedLevel, 0);
    EXPECT_EQ(smoother.quietFrameCount, 0);

    smoother.displayedLevel = 0.01;
    smoother.quietFrameCount = 7;
    EXPECT_NEAR(smoother.process(0), 0.0018, 1e-12);
    EXPECT_EQ(smoother.quietFrameCount, 7); // above the floor nothing is reset
}

TEST(VoiceAudioLevelSmoother, ResetReturnsToClosedSilence) {
    VoiceAudioLevelSmoother smoother(0.1, 0.05, 0.5, 0.5, 3);
    smoother.process(1.0);
    smoother.process(0.0);
    // Before this call the gate is open, the level is 0.25 and the quiet count is 1, so the
    // comparison below has something to detect.
    smoother.reset();
    EXPECT_EQ(smoother, VoiceAudioLevelSmoother(0.1, 0.05, 0.5, 0.5, 3));
}

} // namespace
} // namespace kestrova
