/*
 * Checks how the overlay's surface, waveform and content change between scenes, on virtual time.
 * The view tests pass states to the view through the harness, step the main queue and read the
 * view's values between steps. Because transitions follow the queue's clock, a test can stop
 * partway through one and then step just past its end, about 0.28 s after a change of scene.
 * Several tests settle the first appearance before they make the change they are about, so that
 * the two transitions do not mix. Surface targets, curves and refresh tokens are checked without a
 * view.
 */
#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"

#include <gtest/gtest.h>

#include "OverlaySceneTestSupport.h"

namespace kestrova {
namespace {

using namespace testing_support;

// Sets the scene alone and leaves the models for loading, status, retry and the rest at their
// defaults, so a test adds just the content it needs.
OverlayVisualState sceneState(OverlayScene scene) {
    OverlayVisualState state;
    state.scene = scene;
    return state;
}

// The status case at 48.5 points still has a radius of half its height, 24.25, while the
// permission case at 49 has the same 26 as the 300-point result. The two cases hold the switch
// from capsule to panel between them.
TEST(OverlaySurfacePresentationTest, TargetsAreCapsulesUpTo48AndAHalfPointsHigh) {
    struct Case {
        OverlayScene scene;
        ScreenSize size;
        double radius;
        double glow;
    };
    const Case cases[] = {
        {OverlayScene::compactCaptureStandard, {146, 48}, 24, 0},
        {OverlayScene::loading, {200, 48}, 24, 1},
        {OverlayScene::status, {112, 48.5}, 24.25, 0},
        {OverlayScene::permissionNotice, {420, 49}, 26, 0},
        {OverlayScene::contextualResult, {420, 300}, 26, 0},
    };
    for (const Case& c : cases) {
        const auto p = OverlaySurfacePresentation::target(c.scene, c.size);
        EXPECT_EQ(p.cornerRadius, c.radius) << rawValue(c.scene);
        EXPECT_EQ(p.glowOpacity, c.glow) << rawValue(c.scene);
        EXPECT_EQ(p.centerYFromBottom, c.size.height / 2) << rawValue(c.scene);
    }
    // The dot is 36 points across with its centre 24 above the bottom edge. With y pointing down
    // in a 420 x 300 rectangle, the centre lies at 300 - 24 = 276 and the top at 276 - 18 = 258;
    // the left edge is (420 - 36) / 2 = 192.
    const MorphingOverlaySurfaceShape shape{OverlaySurfacePresentation::seedDot({146, 48})};
    EXPECT_EQ(shape.surfaceRect({0, 0, 420, 300}), (drawing::Rect{192, 300 - 24 - 18, 36, 36}));
    // Larger than the rectangle: limited to it, and the radius to half the height.
    const MorphingOverlaySurfaceShape big{{{500, 60}, 80, 0, 30}};
    // The size 500 x 60 is cut to 420 x 48 and the radius 80 to 24, but the centre stays 30 above
    // the bottom: 48 - 30 = 18, and 18 - 24 puts the top at -6. Limiting the size does not move
    // the surface back inside the rectangle.
    const drawing::Shape outline = big.path({0, 0, 420, 48});
    EXPECT_EQ(outline.rect, (drawing::Rect{0, -6, 420, 48}));
    EXPECT_EQ(outline.cornerRadius, 24);
}

TEST(OverlayAnimationCurveTest, CurvesRunFromZeroToOneAndTheMorphLeadsEarly) {
    using Kind = OverlayAnimationCurve::Kind;
    for (const Kind kind : {Kind::morph, Kind::easeOut}) {
        EXPECT_NEAR(OverlayAnimationCurve::value(kind, 0), 0, 1e-9);
        EXPECT_NEAR(OverlayAnimationCurve::value(kind, 1), 1, 1e-9);
        double previous = 0;
        // A curve that dipped would make a growing surface shrink for a moment. Adding 0.05
        // repeatedly is inexact and may step over t = 1, so the end value has its own check above.
        for (double t = 0.05; t <= 1; t += 0.05) {
            const double v = OverlayAnimationCurve::value(kind, t);
            EXPECT_GE(v, previous);
            previous = v;
        }
    }
    EXPECT_GT(OverlayAnimationCurve::value(Kind::morph, 0.25), 0.7) << "(0.2, 0.82) pulls the curve up early";
    EXPECT_GT(OverlayAnimationCurve::value(Kind::easeOut, 0.5), 0.55);
    EXPECT_LT(OverlayAnimationCurve::value(Kind::easeOut, 0.5), 0.75);
}

// Looks at one appearance at three moments: before the queue's next turn, while the dot still
// stands; 0.14 s into the growth; and at 0.29 s, when surface, waveform and content have reached
// their final values.
TEST(OverlaySceneViewTest, FirstAppearanceGrowsASeedDotIntoThePillAndFadesTheWaveformIn) {
    SceneHarness h;
    h.show(sceneState(OverlayScene::hidden), {146, 48}, ScreenSize{420, 300});
    EXPECT_EQ(h.view.surfaceOpacity(), 0);
    OverlayVisualState state = sceneState(OverlayScene::compactCaptureStandard);
    state.waveform = speakingWaveform(h.queue.uptime());
    h.show(state, {146, 48}, ScreenSize{420, 300});

    const OverlaySurfacePresentation dot = h.view.displayedPresentation();
    EXPECT_EQ(dot, OverlaySurfacePresentation::seedDot({146, 48}));
    EXPECT_EQ(dot.size.width, 36);
    EXPECT_EQ(dot.cornerRadius, 18);
    EXPECT_EQ(dot.centerYFromBottom, 24);
    EXPECT_EQ(h.view.waveformOpacity(), 0.26);
    // The dot is drawn before it grows: the growth waits for the main queue's next turn.
    const auto seed = h.render({420, 300});
    // These bounds are in pixels: at the harness's default scale of 2, the 36-point dot is 72
    // wide.
    const auto bounds = seed->drawnBounds(0.5);
    ASSERT_TRUE(bounds);
    EXPECT_NEAR(bounds->width, 72, 2);

    // The waiting growth gets its turn here, before the clock is stepped. A width above 100 after
    // 0.14 s means a progress above (100 - 36) / (146 - 36) = 0.58.
    h.queue.runUntilIdle();
    h.queue.advance(0.14);
    const OverlaySurfacePresentation half = h.view.displayedPresentation();
    EXPECT_GT(half.size.width, 100) << "the morph curve is well past half way";
    EXPECT_LT(half.size.width, 146);
    EXPECT_GT(h.view.waveformOpacity(), 0.26);
    h.queue.advance(0.15);
    EXPECT_EQ(h.view.displayedPresentation(), OverlaySurfacePresentation::target(state.scene, {146, 48}));
    EXPECT_EQ(h.view.waveformOpacity(), 1);
    EXPECT_EQ(h.view.incomingContentOpacity(), 1);
}

TEST(OverlaySceneViewTest, CompactToExpandedKeepsTheWaveformAndWidensItsViewport) {
    SceneHarness h;
    OverlayVisualState compact = sceneState(OverlayScene::compactCaptureStandard);
    compact.waveform = speakingWaveform(h.queue.uptime());
    h.show(compact, {146, 48}, ScreenSize{420, 300});
    h.settle();
    EXPECT_EQ(h.view.waveformViewportWidth(), 118);

    OverlayVisualState expanded = compact;
    expanded.scene = OverlayScene::expandedLiveTranscript;
    expanded.transcript = transcript("hello", "", 1);
    h.show(expanded, {420, 102}, ScreenSize{420, 300});
    ASSERT_TRUE(h.view.outgoingContentState());
    double previousWidth = h.view.waveformViewportWidth();
    // Six steps of 0.05 s make 0.30 s, just past the clean-up at 0.28 s. The opacity is read
    // before each step, so the first pass sees the very moment of the change.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.view.waveformOpacity(), 1) << "between waveform scenes the waveform stays";
        h.queue.advance(0.05);
        EXPECT_GE(h.view.waveformViewportWidth(), previousWidth);
        previousWidth = h.view.waveformViewportWidth();
    }
    EXPECT_EQ(h.view.waveformViewportWidth(), 388);
    EXPECT_FALSE(h.view.outgoingContentState()) << "cleared 0.28 s after the change";
}

// Two values are followed: glowOpacity sinks gradually from 1 to 0, while showsLoadingGlow stays
// true until the loading content is cleared. The last checks come at 0.1 + 0.19 = 0.29 s, after
// both have ended.
TEST(OverlaySceneViewTest, LoadingToStatusKeepsTheGlowWhileTheLoadingContentFadesOut) {
    SceneHarness h;
    OverlayVisualState loading = sceneState(OverlayScene::loading);
    loading.loading = OverlayLoadingModel{"Working", true};
    h.show(loading, {160, 48});
    h.settle();
    EXPECT_EQ(h.view.displayedPresentation().glowOpacity, 1);

    OverlayVisualState status = sceneState(OverlayScene::status);
    status.status = OverlayStatusModel{"Done", false};
    h.show(status, {112, 48});
    EXPECT_TRUE(h.view.showsLoadingGlow());
    h.queue.advance(0.1);
    const double midGlow = h.view.displayedPresentation().glowOpacity;
    EXPECT_GT(midGlow, 0);
    EXPECT_LT(midGlow, 1);
    EXPECT_TRUE(h.view.showsLoadingGlow());
    h.queue.advance(0.19);
    EXPECT_FALSE(h.view.showsLoadingGlow()) << "gone with the outgoing content";
    EXPECT_EQ(h.view.displayedPresentation().glowOpacity, 0);
}

// Counted from the first change, retry arrives at 0 s and loading at 0.1 s. The first clean-up
// falls due at 0.28 s, and the check at 0.37 s shows that it cleared nothing. The second is due at
// 0.38 s, so the content is gone at 0.39 s.
TEST(OverlaySceneViewTest, OnlyTheNewestTransitionClearsItsOutgoingContent) {
    SceneHarness h;
    h.show(sceneState(OverlayScene::status), {112, 48});
    h.settle();
    const std::uint64_t start = h.view.transitionGeneration();
    h.show(sceneState(OverlayScene::retry), {160, 48});
    h.queue.advance(0.1);
    h.show(sceneState(OverlayScene::loading), {140, 48});
    EXPECT_EQ(h.view.transitionGeneration(), start + 2);
    ASSERT_TRUE(h.view.outgoingContentState());
    EXPECT_EQ(h.view.outgoingContentState()->scene, OverlayScene::retry) << "the content that was incoming";
    h.queue.advance(0.27);
    EXPECT_TRUE(h.view.outgoingContentState()) << "the first clean-up found a newer generation";
    h.queue.advance(0.02);
    EXPECT_FALSE(h.view.outgoingContentState());
}

TEST(OverlaySceneViewTest, HidingFadesTheSurfaceInItsLastShapeAndTakesNoClicks) {
    SceneHarness h;
    OverlayVisualState result = sceneState(OverlayScene::contextualResult);
    result.result = OverlayResultModel{"The answer", {}, false};
    h.show(result, {420, 90});
    h.settle();
    const OverlaySurfacePresentation shown = h.view.displayedPresentation();
    // The point is (393, 66). The click has to succeed here first, so that its refusal at the same
    // point later is due to the fade and not to a missed button.
    EXPECT_TRUE(h.view.click({420 - 16 - 11, 90 - 3 - 10 - 11})) << "the copy button";
    EXPECT_EQ(h.calls, (std::vector<std::string>{"copy"}));

    // The hidden state brings a smaller size, 146 x 48, which must not reshape the surface while
    // it fades; the presentation is compared with the one saved above.
    h.show(sceneState(OverlayScene::hidden), {146, 48});
    EXPECT_EQ(h.view.surfaceOpacity(), 1);
    h.queue.advance(0.1);
    EXPECT_GT(h.view.surfaceOpacity(), 0);
    EXPECT_LT(h.view.surfaceOpacity(), 0.5) << "ease-out";
    EXPECT_EQ(h.view.displayedPresentation(), shown);
    EXPECT_FALSE(h.view.click({420 - 16 - 11, 90 - 3 - 10 - 11})) << "fading content takes no clicks";
    h.queue.advance(0.11);
    EXPECT_EQ(h.view.surfaceOpacity(), 0);
    EXPECT_FALSE(h.view.outgoingContentState());
    EXPECT_FALSE(h.render({420, 90})->drawnBounds(0.01)) << "nothing is drawn once hidden";
}

TEST(OverlaySceneViewTest, ANewLoadingMessageReplacesTheTextWithoutAMorph) {
    SceneHarness h;
    OverlayVisualState loading = sceneState(OverlayScene::loading);
    loading.loading = OverlayLoadingModel{"One", true};
    h.show(loading, {160, 48});
    h.settle();
    const std::uint64_t generation = h.view.transitionGeneration();
    // Scene and size stay the same, so the view swaps the content in place: no new generation, no
    // outgoing copy, and the text at full opacity at once.
    loading.loading->message = "Two";
    h.show(loading, {160, 48});
    EXPECT_EQ(h.view.transitionGeneration(), generation);
    EXPECT_EQ(h.view.currentContentState().loading->message, "Two");
    EXPECT_FALSE(h.view.outgoingContentState());
    EXPECT_EQ(h.view.incomingContentOpacity(), 1);
}

TEST(OverlaySceneViewTest, WaveformSnapshotPersistsThroughScenesWithoutOne) {
    SceneHarness h;
    h.show(sceneState(OverlayScene::status), {112, 48});
    h.settle();
    EXPECT_FALSE(h.view.persistentWaveformSnapshot());
    EXPECT_EQ(h.view.waveformOpacity(), 0);

    OverlayVisualState compact = sceneState(OverlayScene::compactCaptureMini);
    compact.waveform = speakingWaveform(h.queue.uptime());
    compact.waveform->presentationStyle = WaveformPresentationStyle::mini;
    h.show(compact, {146, 48});
    h.settle();
    // This state carries no waveform of its own. Without the snapshot kept from the outgoing state
    // there would be nothing to draw while the opacity falls from 1 to 0.
    h.show(sceneState(OverlayScene::status), {112, 48});
    ASSERT_TRUE(h.view.persistentWaveformSnapshot()) << "the outgoing state's waveform";
    EXPECT_EQ(h.view.waveformOpacity(), 1) << "fading out with the outgoing content";
    h.queue.advance(0.1);
    EXPECT_LT(h.view.waveformOpacity(), 1);
    h.settle();
    EXPECT_EQ(h.view.waveformOpacity(), 0);
}

TEST(OverlaySceneViewTest, ContentRefreshTokens) {
    struct Case {
        OverlayVisualState state;
        const char* expected;
    };
    // A transcript token holds the revision and then the layout's third value, with -1 for the one
    // that is absent: revision 12 without a layout gives 12:-1, and a layout with 3 but no
    // transcript gives -1:3.
    OverlayVisualState transcriptState = sceneState(OverlayScene::expandedLiveTranscript);
    transcriptState.transcript = transcript("a", "", 12);
    OverlayVisualState noTranscript = sceneState(OverlayScene::expandedLiveTranscript);
    noTranscript.transcriptLayout = OverlayTranscriptLayout{10, 10, 3, false};
    OverlayVisualState loading = sceneState(OverlayScene::loading);
    loading.loading = OverlayLoadingModel{"Wait", true};
    OverlayVisualState result = sceneState(OverlayScene::contextualResult);
    result.result = OverlayResultModel{"x", {}, true};
    OverlayVisualState retry = sceneState(OverlayScene::retry);
    retry.retry = OverlayRetryModel{"m", "Again", true};
    // A scene whose model is absent still yields a token, with empty text and, for status, the
    // flag as false. The retry model's last value does not appear in its token.
    const Case cases[] = {
        {transcriptState, "transcript:12:-1"},
        {noTranscript, "transcript:-1:3"},
        {loading, "loading:Wait:true"},
        {sceneState(OverlayScene::status), "status::false"},
        {retry, "retry:m:Again"},
        {sceneState(OverlayScene::permissionNotice), "permission::"},
        {result, "result:x:true"},
        {sceneState(OverlayScene::compactCaptureMini), "compactCaptureMini"},
        {sceneState(OverlayScene::hidden), "hidden"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OverlaySceneView::contentRefreshToken(c.state), c.expected);
    }
}

}  // namespace
}  // namespace kestrova
