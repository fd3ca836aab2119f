/*
 * Checks the panel's geometry and resizing by numbers alone, without drawing. The
 * LegacyPanelLayout tests build their own panel, mostly leave it unshown, and read back the view
 * values that the layout calls set. The LegacyPanelResize tests start from a shown capsule at
 * rest, begin a resize, then advance virtual time and compare sizes, the active resize and the log
 * records. Two kinds of resize appear: the aggressiveOut ones step on a frame timer, while the
 * stateTransition ones run as an animation group whose target is set at once and whose size on
 * screen is read separately.
 */
#include <cmath>

#include "LegacyPanelFixture.h"

namespace kestrova::testing {
namespace {

using Easing = LegacyVoiceCaptionPanelController::PanelResizeEasing;
using Presentation = LegacyVoiceCaptionPanelController::WaveformPresentation;

class LegacyPanelLayout : public LegacyPanelFixture {};

TEST_F(LegacyPanelLayout, ConstructionLeavesAPassiveCapsuleOffScreen) {
    makePanel();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(simulatedPanel().isOnScreen());
    EXPECT_TRUE(simulatedPanel().ignoresMouseEvents());
    EXPECT_EQ(simulatedPanel().level(), PanelLevel::statusWindow);
    EXPECT_EQ(simulatedPanel().frame(), (ScreenRect{0, 0, 420, 300}));
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{146, 48}));
    // Half of the 48-point height, which makes the ends full semicircles.
    EXPECT_EQ(panel->views().cornerRadius, 24);
    // The surface sits centred on the bottom edge of the 420 x 300 stage.
    const drawing::Rect surface = panel->surfaceRectOnStage();
    // x is (420 - 146) / 2 = 137 and y is 300 - 48 = 252, because stage coordinates run down from
    // the top.
    EXPECT_EQ(surface, (drawing::Rect{137, 252, 146, 48}));
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "hidden");
    EXPECT_EQ(panel->overlayDiagnosticAnchorStrategyName(), "screenBottom");
    EXPECT_EQ(panel->waveformPalette(), VoiceWaveformPalette::chinese);
    EXPECT_FALSE(panel->views().loadingLabelText.empty());
    EXPECT_FALSE(panel->views().retryButtonTitle.empty());
    EXPECT_TRUE(panel->views().loadingRow.hidden);
    EXPECT_TRUE(panel->views().contextualActionsHidden);
    EXPECT_EQ(panel->views().waveformWidth, 236);
    EXPECT_EQ(panel->views().waveformHeight, 28);
    EXPECT_FALSE(panel->isPresentingLoading());
    // Building writes nothing.
    EXPECT_TRUE(records().empty());
}

TEST_F(LegacyPanelLayout, CornerRadiusFollowsTheHeight) {
    // The radius is half the height while the surface is a capsule, then a fixed 26. 48.5 still
    // halves to 24.25, but 49 gives 26 and not 24.5, so the switch lies between those two heights.
    const std::vector<std::pair<double, double>> cases{{48, 24}, {48.5, 24.25}, {49, 26}, {180, 26}, {22, 11}};
    for (const auto& [height, radius] : cases) {
        EXPECT_DOUBLE_EQ(LegacyVoiceCaptionPanelController::surfaceCornerRadius(height), radius) << height;
    }
}

TEST_F(LegacyPanelLayout, StackLayoutAndWaveformRowByPresentation) {
    makePanel();
    struct Case {
        const char* name;
        Presentation presentation;
        bool hasTranscript;
        double spacing, top, left, containerWidth;
    };
    // Without text, the vertical insets and the waveform's height add up to the 48-point capsule:
    // 10 + 28 + 10 for standard, 15 + 18 + 15 for mini. The mini width of 118 is 146 less two
    // insets of 14. With text, both presentations share one layout, and 388 is 420 less two insets
    // of 16.
    const std::vector<Case> cases{
        {"standard without text", Presentation::standard, false, 0, 10, 14, 236},
        {"mini without text", Presentation::mini, false, 0, 15, 14, 118},
        {"standard with text", Presentation::standard, true, 20, 16, 16, 388},
        {"mini with text", Presentation::mini, true, 20, 16, 16, 388},
    };
    for (const auto& c : cases) {
        // The cases run on one panel, so both calls are repeated for each; a value left over from
        // the case before would show up as a mismatch.
        panel->applyWaveformPresentation(c.presentation);
        panel->applyStackContentLayout(c.hasTranscript);
        const auto& v = panel->views();
        EXPECT_EQ(v.stackSpacing, c.spacing) << c.name;
        EXPECT_EQ(v.stackInsetTop, c.top) << c.name;
        EXPECT_EQ(v.stackInsetBottom, c.top) << c.name;
        EXPECT_EQ(v.stackInsetLeft, c.left) << c.name;
        EXPECT_EQ(v.stackInsetRight, c.left) << c.name;
        EXPECT_EQ(v.transcriptContainerWidth, c.containerWidth) << c.name;
    }

    panel->applyWaveformPresentation(Presentation::mini);
    EXPECT_EQ(panel->views().waveformWidth, 118);
    EXPECT_EQ(panel->views().waveformHeight, 18);
    // The bleeds are equal and opposite, negative at the top. They do not scale with the row: 14
    // is half of the standard height of 28, while 10 is more than half of the mini height of 18.
    EXPECT_EQ(panel->views().waveformTopBleed, -10);
    EXPECT_EQ(panel->views().waveformBottomBleed, 10);
    panel->applyWaveformPresentation(Presentation::standard);
    EXPECT_EQ(panel->views().waveformWidth, 236);
    EXPECT_EQ(panel->views().waveformHeight, 28);
    EXPECT_EQ(panel->views().waveformTopBleed, -14);
    EXPECT_EQ(panel->views().waveformBottomBleed, 14);

    // The row changes width as soon as the surface is wider than the capsule: 146 keeps 236, and
    // 146.4 already gives 388. The half-point tolerance that applies to size changes does not
    // apply here.
    const std::vector<std::pair<double, double>> widths{{146, 236}, {146.4, 388}, {420, 388}};
    for (const auto& [surface, row] : widths) {
        panel->updateWaveformWidth(surface);
        EXPECT_EQ(panel->views().waveformWidth, row) << surface;
    }
}

// A width of 420 would give a 388-point row in the transcript layout. While a contextual result is
// shown the waveform is hidden, so the row must ignore the wide surface and stay at 236.
TEST_F(LegacyPanelLayout, ResultPresentationKeepsTheNarrowWaveformRow) {
    makePanel();
    panel->showContextualResult("Answer", std::nullopt);
    ASSERT_FALSE(panel->showsWaveformInTextPanel());
    panel->updateWaveformWidth(420);
    EXPECT_EQ(panel->views().waveformWidth, 236);
    EXPECT_TRUE(panel->views().waveformContainerHidden);
}

TEST_F(LegacyPanelLayout, OutCurveAndStateTransitionCurve) {
    EXPECT_NEAR(LegacyVoiceCaptionPanelController::easedFraction(Easing::aggressiveOut, 0.5), 1 - std::pow(0.5, 5.5),
                1e-12);
    // 0.5 to the power 5.5 is about 0.022, so at half time the curve has covered about 97.8 % of
    // the way.
    EXPECT_NEAR(LegacyVoiceCaptionPanelController::easedFraction(Easing::aggressiveOut, 0.5), 0.978, 0.001);
    for (const Easing easing : {Easing::aggressiveOut, Easing::stateTransition}) {
        EXPECT_NEAR(LegacyVoiceCaptionPanelController::easedFraction(easing, 0), 0, 1e-9);
        EXPECT_NEAR(LegacyVoiceCaptionPanelController::easedFraction(easing, 1), 1, 1e-9);
        // Fractions past 1 are clamped, so a tick that arrives late cannot push the size beyond
        // its target.
        EXPECT_DOUBLE_EQ(LegacyVoiceCaptionPanelController::easedFraction(easing, 2), 
                         LegacyVoiceCaptionPanelController::easedFraction(easing, 1));
    }
    // The state transition rises fast: past 80 % of the way at a quarter of the time.
    EXPECT_GT(LegacyVoiceCaptionPanelController::easedFraction(Easing::stateTransition, 0.25), 0.8);
}

class LegacyPanelResize : public LegacyPanelFixture {
protected:
    // Brings the panel to a known resting state. A failed assertion here keeps the test body from
    // running, so the tests can take 146 x 48 as their starting size.
    void SetUp() override {
        makePanel();
        panel->showOverlay(std::nullopt);
        queue.advance(0.5); // the entrance has grown the capsule to 146 x 48
        ASSERT_EQ(panel->currentPanelSize(), (ScreenSize{146, 48}));
        // Called only to move the read position past the entrance's records, so that a test's next
        // newRecords() returns just what the test itself caused.
        newRecords();
    }
};

TEST_F(LegacyPanelResize, SizeWithinHalfAPointIsNoChange) {
    // Puts the panel 0.4 points off in both directions. The update to 146 x 48 then counts as no
    // change: the size keeps its fractions, no resize starts and nothing is logged.
    panel->applyRootSize({146.4, 47.6}, true);
    panel->updatePanelSize({146, 48}, true);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{146.4, 47.6}));
    EXPECT_FALSE(panel->activePanelResize());
    EXPECT_TRUE(newRecords().empty());
}

TEST_F(LegacyPanelResize, UnanimatedRequestJumpsOrRetargetsARunningFrameTimer) {
    // With no resize running, an unanimated request takes effect at once and writes a single
    // record.
    panel->updatePanelSize({300, 48}, false);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{300, 48}));
    const auto jump = newRecords();
    ASSERT_EQ(jump.size(), 1u);
    EXPECT_EQ(jump[0].at("details"), "scene=compactCaptureStandard from=146x48 to=300x48");

    panel->animatePanelSize({}, {420, 102}, 0.28, false, Easing::aggressiveOut, std::nullopt, std::nullopt, nullptr,
                            true);
    queue.advance(0.05);
    ASSERT_TRUE(panel->isFrameTimerResizeRunning());
    // Taken 0.05 s into the resize, so an equal startTime below proves that the retarget restarted
    // the clock and did not keep the first start.
    const double startedAt = queue.uptime();
    panel->updatePanelSize({420, 180}, false);
    ASSERT_TRUE(panel->activePanelResize());
    EXPECT_EQ(panel->activePanelResize()->toSize, (ScreenSize{420, 180}));
    EXPECT_DOUBLE_EQ(panel->activePanelResize()->startTime, startedAt);
    EXPECT_LT(panel->currentPanelSize().height, 180); // it did not jump
    // The restarted resize needs its full 0.28 s again, which 0.3 s covers.
    queue.advance(0.3);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 180}));
    EXPECT_FALSE(panel->isFrameTimerResizeRunning());
}

TEST_F(LegacyPanelResize, FrameTimerFollowsTheOutCurve) {
    const double start = queue.uptime();
    panel->animatePanelSize({}, {420, 102}, 0.28, false, Easing::aggressiveOut, std::nullopt, std::nullopt, nullptr,
                            true);
    queue.advance(0.14);
    // The last step ran at a 16 ms tick at or before half time.
    const double width = panel->currentPanelSize().width;
    // The width the curve gives after some elapsed seconds. At 0.14 s this is 146 + 274 x 0.978,
    // about 413.9.
    const auto expected = [&](double elapsed) {
        return 146 + (420 - 146) * LegacyVoiceCaptionPanelController::easedFraction(Easing::aggressiveOut,
                                                                                    elapsed / 0.28);
    };
    // The last tick can be up to 16 ms old, so the lower bound looks back 17 ms. The upper bound
    // is the curve at 0.14 s itself, with a sliver for rounding.
    EXPECT_GE(width, expected(0.14 - 0.017));
    EXPECT_LE(width, expected(0.14) + 1e-9);
    EXPECT_GT(width, 146 + 0.9 * (420 - 146));
    queue.advance(0.2);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 102}));
    EXPECT_FALSE(panel->activePanelResize());
    (void)start;
}

TEST_F(LegacyPanelResize, RetargetOfAGroupResizeRestartsTheFullDurationFromTheSizeOnScreen) {
    int finished = 0;
    panel->animatePanelSize({}, {420, 102}, 0.28, false, Easing::stateTransition, std::nullopt, std::nullopt,
                            [&] { ++finished; }, true);
    ASSERT_TRUE(panel->isCoreAnimationPanelResizeInFlight());
    // The constraints hold the target at once.
    EXPECT_EQ(panel->visualPanelSize(), (ScreenSize{420, 102}));
    queue.advance(0.1);
    // The size in mid-animation, as opposed to visualPanelSize(), which already reports the
    // target.
    const ScreenSize onScreen = panel->presentedPanelSize();
    EXPECT_GT(onScreen.width, 146);
    EXPECT_LT(onScreen.width, 420);
    panel->retargetPanelResize(ScreenSize{420, 180}, std::nullopt);
    ASSERT_TRUE(panel->activePanelResize());
    EXPECT_DOUBLE_EQ(panel->activePanelResize()->duration, 0.28);
    EXPECT_DOUBLE_EQ(panel->activePanelResize()->startTime, queue.uptime());
    // The new resize starts from what is on screen. Starting from the old target of 420 would make
    // the panel jump.
    EXPECT_NEAR(panel->activePanelResize()->fromSize.width, onScreen.width, 1e-9);
    // The retarget came at 0.1 s and so ends at 0.38 s. This step reaches 0.35 s, past the first
    // end at 0.28 s, and the next one reaches 0.40 s. The completion given to the first resize
    // carries over and runs once, at the later end.
    queue.advance(0.25); // past the first resize's end, not the retarget's
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(panel->isCoreAnimationPanelResizeInFlight());
    queue.advance(0.05);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 180}));
}

// Cancelling freezes the panel where it is seen. Both the current and the visual size fall back
// from the target to the size on screen, and the long wait afterwards shows that no late
// completion moves the panel or calls back.
TEST_F(LegacyPanelResize, CancelDropsTheCompletionAndKeepsTheSizeOnScreen) {
    int finished = 0;
    panel->animatePanelSize({}, {420, 102}, 0.28, false, Easing::stateTransition, std::nullopt, std::nullopt,
                            [&] { ++finished; }, true);
    queue.advance(0.05);
    const ScreenSize onScreen = panel->presentedPanelSize();
    panel->cancelPanelResizeAnimation();
    queue.advance(1);
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(panel->isCoreAnimationPanelResizeInFlight());
    EXPECT_NEAR(panel->currentPanelSize().width, onScreen.width, 1e-9);
    EXPECT_NEAR(panel->visualPanelSize().height, onScreen.height, 1e-9);
    EXPECT_LT(panel->currentPanelSize().width, 420);
}

// Starting a second resize replaces the first and drops its completion, unlike a retarget, which
// keeps it. The first would have ended at 0.28 s and the second ends at 0.38 s, so the checks at
// 0.3 s and 0.4 s fall on either side of the real end.
TEST_F(LegacyPanelResize, StaleGroupCompletionDoesNotFinishTheNewerResize) {
    std::vector<std::string> finished;
    panel->animatePanelSize({}, {420, 102}, 0.28, false, Easing::stateTransition, std::nullopt, std::nullopt,
                            [&] { finished.push_back("first"); }, true);
    queue.advance(0.1);
    panel->animatePanelSize({}, {420, 180}, 0.28, false, Easing::stateTransition, std::nullopt, std::nullopt,
                            [&] { finished.push_back("second"); }, true);
    queue.advance(0.2); // the first one's time is up
    EXPECT_TRUE(finished.empty());
    EXPECT_TRUE(panel->isCoreAnimationPanelResizeInFlight());
    queue.advance(0.1);
    EXPECT_EQ(finished, (std::vector<std::string>{"second"}));
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 180}));
}

TEST_F(LegacyPanelResize, AnimatedRequestJumpsWhileHiddenOrUnderReducedMotion) {
    display->setPrefersReducedMotion(true);
    panel->updatePanelSize({420, 102}, true);
    EXPECT_FALSE(panel->activePanelResize());
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 102}));
    // Switched back so that the second half shows that being hidden is enough by itself to make an
    // animated request jump.
    display->setPrefersReducedMotion(false);
    panel->hideRecordingOverlay();
    // Lets the hide finish, because the jump is only expected once the panel no longer counts as
    // visible.
    queue.advance(1);
    ASSERT_FALSE(panel->isVisible());
    panel->updatePanelSize({300, 48}, true);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{300, 48}));
}

// The log cuts off fractions: 420.9 x 97.6 is written as 420x97, where rounding would give 421x98.
// Anything that compares these strings depends on that.
TEST_F(LegacyPanelResize, SizeChangeDetailsTruncateEveryNumber) {
    panel->updatePanelSize({420.9, 97.6}, false);
    const auto list = newRecords();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("event"), "panelSizeChanged");
    EXPECT_EQ(list[0].at("details"), "scene=compactCaptureStandard from=146x48 to=420x97");
}

} // namespace
} // namespace kestrova::testing
