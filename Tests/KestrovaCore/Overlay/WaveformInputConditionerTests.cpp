/*
 * Feeds timed meter readings into a fresh conditioner and checks what comes out: two levels, a
 * speaking flag and the time of the last audible reading. Readings depend on earlier ones through
 * the previous level, the smoother, the release timer and the quiet-activity latch, so the order
 * and times of the calls are part of each case.
 */
#include <gtest/gtest.h>

#include <limits>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaCore/Overlay/WaveformInputConditioner.h"

namespace kestrova {
namespace {

using Output = WaveformInputConditioner::Output;

// Each level gets its own conditioner, so no earlier reading can hide a failure. A NaN that leaked
// into the result would also fail here, since NaN never equals 0.05.
TEST(WaveformInputConditioner, QuietFloorForSilenceAndBadReadings) {
    for (const double level : {-1.0, 0.0, 0.06, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        WaveformInputConditioner conditioner;
        EXPECT_EQ(conditioner.process(level, 10), (Output{0.05, 0.05, false, std::nullopt})) << level;
        EXPECT_FALSE(conditioner.isSpeaking) << level;
    }
}

TEST(WaveformInputConditioner, SpeechStartsAtTheStartLevelAndHoldsThroughTheRelease) {
    WaveformInputConditioner conditioner;
    EXPECT_FALSE(conditioner.process(0.1, -2).isSpeaking);
    const auto start = conditioner.process(0.12, -1.5);
    EXPECT_TRUE(start.isSpeaking);
    EXPECT_DOUBLE_EQ(start.motionLevel, VoiceWaveformDisplayPolicy::displayInputLevel(0.12));
    EXPECT_EQ(start.lastAudioLevelAt, -1.5);

    // Release is timed from this reading: 0.21 later speech still holds, and at 0.22 it ends and
    // both levels drop straight to the floor.
    conditioner.process(0.05, 0); // first below the sustain level
    const auto held = conditioner.process(0.05, 0.21);
    EXPECT_TRUE(held.isSpeaking);
    EXPECT_EQ(held.motionLevel, 0); // motion stops while brightness decays
    EXPECT_GT(held.inputLevel, 0);
    const auto released = conditioner.process(0.05, 0.22);
    EXPECT_FALSE(released.isSpeaking);
    EXPECT_EQ(released, (Output{0.05, 0.05, false, std::nullopt}));
}

TEST(WaveformInputConditioner, SustainLevelKeepsSpeechGoing) {
    WaveformInputConditioner conditioner;
    conditioner.process(0.2, 0);
    conditioner.process(0.05, 0.1);
    EXPECT_TRUE(conditioner.process(0.08, 0.2).isSpeaking); // back above 0.07 clears the release timer
    // The timer starts again here. Had it kept running from 0.1, 0.25 would have passed and speech
    // would already be over; instead 0.56 is 0.21 in and 0.58 is 0.23 in.
    EXPECT_TRUE(conditioner.process(0.05, 0.35).isSpeaking);
    EXPECT_TRUE(conditioner.process(0.05, 0.56).isSpeaking);
    EXPECT_FALSE(conditioner.process(0.05, 0.58).isSpeaking);
}

TEST(WaveformInputConditioner, QuietRiseLatchesActivity) {
    WaveformInputConditioner conditioner;
    conditioner.process(0.066, 5.0);
    const auto rise = conditioner.process(0.08, 5.1);
    EXPECT_FALSE(rise.isSpeaking);
    EXPECT_EQ(rise.lastAudioLevelAt, 5.1);
    const double d = VoiceWaveformDisplayPolicy::displayInputLevel(0.08);
    // The factor is 0.52 + 0.46 * 0.2727, about 0.645, so a quiet rise moves the waveform less
    // than speech at full display level would.
    EXPECT_NEAR(rise.motionLevel, d * (0.52 + 0.46 * (0.015 / 0.055)), 1e-12);
    EXPECT_EQ(conditioner.process(0.066, 5.3).lastAudioLevelAt, 5.3);
    EXPECT_EQ(conditioner.process(0.066, 5.46).lastAudioLevelAt, 5.46);
    EXPECT_EQ(conditioner.process(0.066, 5.47).lastAudioLevelAt, std::nullopt);
    // A steady quiet level never latches.
    WaveformInputConditioner steady;
    steady.process(0.08, 0);
    EXPECT_EQ(steady.process(0.08, 0.1).lastAudioLevelAt, 0.1); // the first reading rose from 0
    WaveformInputConditioner flat;
    // Matching the stored level to the coming reading removes the rise from 0 that latched the
    // steady case.
    flat.previousMeterLevel = 0.08;
    EXPECT_EQ(flat.process(0.08, 0).lastAudioLevelAt, std::nullopt);
}

TEST(WaveformInputConditioner, ResetForgetsTheSpeechState) {
    WaveformInputConditioner conditioner;
    conditioner.process(0.5, 0);
    conditioner.reset();
    EXPECT_FALSE(conditioner.isSpeaking);
    EXPECT_EQ(conditioner.previousMeterLevel, 0);
    EXPECT_EQ(conditioner.levelSmoother.displayedLevel, 0);
    EXPECT_FALSE(conditioner.quietActivityLatchedUntil);
}

} // namespace
} // namespace kestrova
