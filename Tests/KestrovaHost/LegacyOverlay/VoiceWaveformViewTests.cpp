/*
 * Drives the legacy waveform view on virtual time and checks how raw input levels become speech
 * state, displayed amplitude, reveal progress and glow colours. The view takes its time from the
 * fixture's queue, both when it stamps a level and when it animates, so the order of setAmplitude
 * and advance decides what a test reads back. The expected values rest on exact thresholds and
 * durations, so changing one of them in the view means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KestrovaHost/LegacyOverlay/VoiceWaveformView.h"

namespace kestrova::testing {
namespace {

class LegacyWaveformView : public ::testing::Test {
protected:
    ManualMainQueue queue;
    bool reduceMotion = false;
    // The queue has to be declared above the view, which takes it on construction and is destroyed
    // before it. The lambda reads reduceMotion when called, so a test can still set the flag after
    // the view exists.
    VoiceWaveformView view{queue, [this] { return reduceMotion; }};

    // Hands over a level after `seconds` of virtual time.
    void levelAfter(double seconds, double level) {
        // Time moves first, so the new level is stamped with the later time and animation work due
        // in between still sees the previous level.
        queue.advance(seconds);
        view.setAmplitude(level);
    }
};

TEST_F(LegacyWaveformView, SpeechGateOpensAtPointTwelveAndHoldsForTheReleaseTime) {
    struct Step {
        double after;
        double level;
        bool speaking;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The release is timed from the first low level, not the latest. In the third case the lows
    // come at 0.05, 0.15 and 0.25 s, so 0.2 s have passed and speech holds. In the last case 0.07
    // arrives at 0.2 s and clears that timing; the next low, at 0.35 s, starts it again, so speech
    // holds at 0.5 s and ends at 0.6 s.
    const std::vector<Case> cases{
        {"below the start level stays quiet", {{0, 0.11, false}, {0.1, 0.119, false}}},
        {"0.12 starts speech", {{0, 0.12, true}}},
        {"low levels keep speech for 0.22 s", {{0, 0.2, true}, {0.05, 0.03, true}, {0.1, 0.03, true}, {0.1, 0.03, true}}},
        {"0.22 s after the first low level it ends", {{0, 0.2, true}, {0.05, 0.03, true}, {0.23, 0.03, false}}},
        {"a level of 0.07 restarts the release", {{0, 0.2, true}, {0.05, 0.03, true}, {0.15, 0.07, true},
                                                  {0.15, 0.03, true}, {0.15, 0.03, true}, {0.1, 0.03, false}}},
    };
    for (const auto& c : cases) {
        // The cases share one view, so switching it off and on closes a gate that the previous
        // case may have left open.
        view.setActive(false);
        view.setActive(true);
        int index = 0;
        for (const auto& step : c.steps) {
            levelAfter(step.after, step.level);
            EXPECT_EQ(view.isSpeakingActive(), step.speaking) << c.name << " step " << index;
            ++index;
        }
        view.setActive(false);
    }
}

TEST_F(LegacyWaveformView, BadAndQuietLevelsShowTheFloorWithoutCountingAsActivity) {
    view.setActive(true);
    // The step from 0.0 to 0.064 is a rise far above 0.008, yet it must not count as activity: a
    // rise alone is not enough at so low a level.
    for (const double level : {-1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.064}) {
        view.setAmplitude(level);
        EXPECT_DOUBLE_EQ(view.inputAmplitude(), VoiceWaveformView::floorAmplitude) << level;
        EXPECT_DOUBLE_EQ(view.motionAmplitude(), VoiceWaveformView::floorAmplitude) << level;
        EXPECT_EQ(view.lastAudioLevelUpdateAt(), 0) << level;
        EXPECT_FALSE(view.isSpeakingActive()) << level;
    }
}

TEST_F(LegacyWaveformView, QuietRisingLevelLatchesActivity) {
    view.setActive(true);
    view.setAmplitude(0.05);
    levelAfter(0.01, 0.1); // rose by more than 0.008
    const double d = VoiceWaveformDisplayPolicy::displayInputLevel(0.1);
    // For a level of 0.1 the factor is 0.52 + 0.46 * 0.636, about 0.813, so a quiet level moves
    // the waveform by less than its display level.
    const double q = d * (0.52 + 0.46 * (0.035 / 0.055));
    EXPECT_NEAR(view.motionAmplitude(), std::max(q, 0.05), 1e-12);
    EXPECT_GE(view.inputAmplitude(), 0.05);
    EXPECT_DOUBLE_EQ(view.lastAudioLevelUpdateAt(), queue.uptime());
    EXPECT_DOUBLE_EQ(view.quietActivityLatchedUntil(), queue.uptime() + 0.36);

    // The same level again is no rise, but the latch still holds.
    const double latch = view.quietActivityLatchedUntil();
    // 0.2 s into a latch of 0.36 s. The level still counts as an update, but the latch end must
    // stay put, or a steady hum would extend it for ever.
    levelAfter(0.2, 0.1);
    EXPECT_DOUBLE_EQ(view.quietActivityLatchedUntil(), latch);
    EXPECT_DOUBLE_EQ(view.lastAudioLevelUpdateAt(), queue.uptime());
    // After the latch, a steady quiet level no longer counts.
    const double before = view.lastAudioLevelUpdateAt();
    // Now 0.5 s after the latch began, so it has run out.
    levelAfter(0.3, 0.1);
    EXPECT_DOUBLE_EQ(view.lastAudioLevelUpdateAt(), before);
    // 0.1056 or more latches without a rise.
    levelAfter(0.01, 0.11);
    EXPECT_DOUBLE_EQ(view.lastAudioLevelUpdateAt(), queue.uptime());
}

TEST_F(LegacyWaveformView, StaleInputDecaysTheAmplitude) {
    view.setActive(true);
    queue.advance(0.5); // the reveal has finished
    view.setAmplitude(0.5);
    // The level is 0.1 s old here and still drives the waveform.
    queue.advance(0.1);
    const double fresh = view.amplitude();
    EXPECT_GT(fresh, 0);
    EXPECT_GT(view.inputAmplitude(), 0);
    queue.advance(0.1); // 0.2 s after the level: no longer fresh
    EXPECT_EQ(view.inputAmplitude(), 0);
    EXPECT_EQ(view.motionAmplitude(), 0);
    const double decaying = view.amplitude();
    queue.advance(0.2);
    EXPECT_LT(view.amplitude(), decaying);
    // The comparison below is exact, so the decay has to settle on zero and not merely approach
    // it.
    queue.advance(3);
    EXPECT_EQ(view.amplitude(), 0);
}

TEST_F(LegacyWaveformView, ActivationRevealsOnceAndDeactivationClearsEverything) {
    view.setActive(true);
    const double started = view.revealStartedAt();
    EXPECT_TRUE(view.isAnimating());
    queue.advance(0.1);
    EXPECT_GT(view.revealProgress(), 0);
    EXPECT_LT(view.revealProgress(), 1);
    view.setActive(true); // does not restart the reveal
    EXPECT_DOUBLE_EQ(view.revealStartedAt(), started);
    // 0.3 s after activation in all, by which time the reveal must be complete.
    queue.advance(0.2);
    EXPECT_DOUBLE_EQ(view.revealProgress(), 1);

    view.setAmplitude(0.5);
    view.setActive(false);
    EXPECT_FALSE(view.isAnimating());
    EXPECT_EQ(view.amplitude(), 0);
    EXPECT_EQ(view.revealProgress(), 0);
    EXPECT_FALSE(view.isSpeakingActive());
    EXPECT_FALSE(view.levelSmoother().isOpen);
    // Deactivating a view that is already inactive must not ask for another redraw.
    const int requests = view.displayRequestCount();
    view.setActive(false);
    EXPECT_EQ(view.displayRequestCount(), requests);
}

TEST_F(LegacyWaveformView, ReducedMotionRevealsAtOnceButStillCapsTheAmplitude) {
    reduceMotion = true;
    view.setActive(true);
    view.setAmplitude(1);
    queue.advance(1.0 / 60);
    EXPECT_DOUBLE_EQ(view.revealProgress(), 1);
    // The cap rises over 0.35 s.
    const double e = 1 - std::pow(1 - (1.0 / 60) / 0.35, 3);
    // One frame is 0.0476 of the 0.35 s, so e is about 0.136 and the cap about 0.205, even though
    // the input level is 1.
    EXPECT_LE(view.amplitude(), 0.08 + 0.92 * e + 1e-9);
    EXPECT_LT(view.amplitude(), 0.25);
}

TEST_F(LegacyWaveformView, InactiveViewDrawsNothingWhateverItsAmplitude) {
    view.setAmplitude(1);
    const auto node = view.draw({236, 56});
    const auto& group = std::get<drawing::GroupNode>(node.content);
    EXPECT_TRUE(group.children.empty());
    view.setActive(true);
    // Long enough for the reveal to finish, so there is something to draw.
    queue.advance(0.3);
    const auto active = std::get<drawing::GroupNode>(view.draw({236, 56}).content);
    EXPECT_FALSE(active.children.empty());
}

TEST_F(LegacyWaveformView, GlowGradientsFollowThePaletteHue) {
    const auto chinese = view.waveformGlowGradient();
    ASSERT_EQ(chinese.size(), 4u);
    // Hue 0.7 is a violet: blue strongest, green weakest.
    EXPECT_GT(chinese[0].color.blue, chinese[0].color.red);
    EXPECT_GT(chinese[0].color.red, chinese[0].color.green);
    EXPECT_EQ(chinese[1].color.alpha, 0.3);
    EXPECT_EQ(chinese.back().color.alpha, 0);
    view.switchPalette(VoiceWaveformPalette::english);
    const auto english = view.waveformGlowGradient();
    // Hue 0.38 is a green.
    EXPECT_GT(english[0].color.green, english[0].color.blue);
    EXPECT_GT(english[0].color.green, english[0].color.red);
    const auto flash = VoiceWaveformView::paletteFlashGlowGradient(0.38, 0.1);
    ASSERT_EQ(flash.size(), 5u);
    EXPECT_EQ(flash[0].color.red, 1);
    EXPECT_NEAR(flash[0].color.alpha, 0.038, 1e-12);
    EXPECT_NEAR(flash[1].color.alpha, 0.018, 1e-12);
    EXPECT_EQ(flash[4].location, 1);
}

TEST_F(LegacyWaveformView, PaletteSwitchFlashesOnlyOnAChange) {
    // The view starts with this palette, so selecting it is no change.
    view.switchPalette(VoiceWaveformPalette::chinese);
    EXPECT_EQ(view.paletteSwitchFlash(), 0);
    view.switchPalette(VoiceWaveformPalette::english);
    EXPECT_EQ(view.paletteSwitchFlash(), 1);
    EXPECT_FALSE(view.isAnimating()); // inactive: no timer
    // Activated within the flash's time, the rest of the flash shows; it ends by 0.34 s.
    queue.advance(0.1);
    view.setActive(true);
    queue.advance(1.0 / 60);
    EXPECT_GT(view.paletteSwitchFlash(), 0);
    EXPECT_LT(view.paletteSwitchFlash(), 1);
    // About 0.417 s after the switch but only 0.317 s after activation. The flash is over because
    // its 0.34 s run from the switch; counted from activation, some of it would still be left.
    queue.advance(0.3);
    EXPECT_EQ(view.paletteSwitchFlash(), 0);
    EXPECT_EQ(view.paletteSwitchFlashStartedAt(), 0);
}

} // namespace
} // namespace kestrova::testing
