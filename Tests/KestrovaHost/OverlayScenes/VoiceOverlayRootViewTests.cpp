// The root view inside the hosted overlay: frames drawn into the simulated panel as the host changes its store,
// and clicks at drawn controls reaching the host's actions.
#include "KestrovaHost/OverlayScenes/VoiceOverlayRootView.h"

#include <gtest/gtest.h>

#include "KestrovaHost/Overlay/OverlayHostFixture.h"

namespace kestrova::testing {
namespace {

TEST_F(OverlayHostFixture, FramesFollowTheStoreIntoThePanelWhileTheOverlayIsVisible) {
    makeOverlay();
    const std::filesystem::path frames = folder / "frames";
    panel().setFrameOutputFolder(frames);
    overlay->startDrawingFrames(2);
    EXPECT_EQ(panel().frameCount(), 0) << "nothing is drawn while hidden";

    overlay->showOverlay(std::nullopt);
    queue.advance(0.5);
    ASSERT_TRUE(panel().lastFrame());
    const std::int64_t shownFrames = panel().frameCount();
    EXPECT_GE(shownFrames, 25) << "about 60 frames a second";
    const drawing::Image& frame = *panel().lastFrame();
    const ScreenSize host = overlay->store()->hostSize();
    EXPECT_EQ(frame.pixelWidth(), static_cast<int>(host.width * 2));
    // The compact pill stands on the stage's bottom edge, centred.
    const drawing::Color surface = frame.pixel(frame.pixelWidth() / 2 - 120, frame.pixelHeight() - 10);
    EXPECT_EQ(surface.alpha, 1);
    EXPECT_TRUE(std::filesystem::exists(frames / "frame-000001.png"));

    overlay->hideRecordingOverlay();
    queue.advance(2.0);
    const std::int64_t afterHide = panel().frameCount();
    queue.advance(1.0);
    EXPECT_EQ(panel().frameCount(), afterHide) << "no frames once the overlay is hidden";
    EXPECT_EQ(panel().frameWriteFailures(), 0);
}

// The frame timer runs only while the overlay is shown, with real windows (animated fades) and without.
TEST_F(OverlayHostFixture, TheFrameTimerRunsOnlyWhileTheOverlayIsShown) {
    for (const bool systemWindows : {false, true}) {
        SCOPED_TRACE(systemWindows ? "system windows" : "simulated visibility");
        makeOverlay(systemWindows);
        overlay->startDrawingFrames(1);
        const VoiceOverlayRootView& root = overlay->rootView();
        queue.advance(1.0);
        EXPECT_FALSE(root.isDisplayLinkRunning());
        EXPECT_EQ(root.displayLinkTickCount(), 0) << "a hidden overlay is never woken to draw";

        overlay->showOverlay(std::nullopt);
        EXPECT_TRUE(root.isDisplayLinkRunning());
        const std::int64_t framesBefore = panel().frameCount();
        queue.advance(0.5);
        EXPECT_GE(root.displayLinkTickCount(), 25);
        EXPECT_GE(panel().frameCount() - framesBefore, 25);

        overlay->hideRecordingOverlay();
        queue.advance(1.0); // past the fade
        EXPECT_FALSE(root.isDisplayLinkRunning());
        const std::int64_t ticksAfterHide = root.displayLinkTickCount();
        const std::int64_t framesAfterHide = panel().frameCount();
        queue.advance(2.0);
        EXPECT_EQ(root.displayLinkTickCount(), ticksAfterHide);
        EXPECT_EQ(panel().frameCount(), framesAfterHide);

        // A show right after a hide (the fade not yet over) keeps the frames coming.
        overlay->showOverlay(std::nullopt);
        queue.advance(0.3);
        overlay->hideRecordingOverlay();
        overlay->showOverlay(std::nullopt);
        const std::int64_t framesAtReshow = panel().frameCount();
        queue.advance(0.5);
        EXPECT_TRUE(root.isDisplayLinkRunning());
        EXPECT_GE(panel().frameCount() - framesAtReshow, 25);
        EXPECT_TRUE(overlay->isVisible());

        overlay->hideRecordingOverlay();
        queue.advance(1.0);
        EXPECT_FALSE(root.isDisplayLinkRunning());
        overlay.reset();
        queue.runUntilIdle();
    }
}

// Frames come from the timer: store changes between two ticks are drawn once, at the next tick, and a tick whose
// drawing has not changed sends nothing. What must never happen is a changed drawing left unsent.
TEST_F(OverlayHostFixture, ChangesAreDrawnAtTheNextTickAndUnchangedFramesAreNotSentAgain) {
    makeOverlay();
    overlay->startDrawingFrames(1);
    const VoiceOverlayRootView& root = overlay->rootView();
    overlay->showStatus("Saved A", false, 30, std::nullopt);
    queue.advance(1.0); // the surface has grown and the content faded in
    ASSERT_TRUE(panel().lastFrame());

    // Settled: the ticks go on, but the panel already shows these pixels.
    const std::int64_t settledFrames = panel().frameCount();
    const std::int64_t settledTicks = root.displayLinkTickCount();
    queue.advance(0.5);
    EXPECT_GE(root.displayLinkTickCount() - settledTicks, 25);
    EXPECT_EQ(panel().frameCount(), settledFrames) << "a still status is not drawn again";
    EXPECT_GE(root.unchangedFrameCount(), 25);
    const std::shared_ptr<const drawing::Image> before = panel().lastFrame();

    // Changes wait for the tick (none is drawn inside the change), and several make one frame.
    overlay->showStatus("Saved B", false, 30, std::nullopt);
    overlay->showStatus("Saved C", false, 30, std::nullopt);
    EXPECT_EQ(panel().frameCount(), settledFrames);
    queue.advance(1.0 / 60);
    ASSERT_EQ(panel().frameCount(), settledFrames + 1) << "the changed drawing was left unsent";
    queue.advance(1.0);
    const std::shared_ptr<const drawing::Image> after = panel().lastFrame();
    ASSERT_EQ(after->pixelWidth(), before->pixelWidth());
    ASSERT_EQ(after->pixelHeight(), before->pixelHeight());
    int differing = 0;
    for (int y = 0; y < after->pixelHeight(); ++y) {
        for (int x = 0; x < after->pixelWidth(); ++x) differing += after->pixel(x, y) == before->pixel(x, y) ? 0 : 1;
    }
    EXPECT_GT(differing, 0) << "the panel still shows the old message";

    // A moving waveform changes every frame, so every tick sends one.
    overlay->showOverlay(std::nullopt);
    queue.advance(0.5);
    const std::int64_t framesWhileCapturing = panel().frameCount();
    const std::int64_t ticksWhileCapturing = root.displayLinkTickCount();
    queue.advance(0.5);
    EXPECT_EQ(panel().frameCount() - framesWhileCapturing, root.displayLinkTickCount() - ticksWhileCapturing);
}

TEST_F(OverlayHostFixture, AClickOnTheDrawnRetryButtonRunsTheRetryAction) {
    makeOverlay();
    int retries = 0;
    overlay->showRetryStatus("Connection lost", "Retry", 30, [&] { ++retries; });
    queue.advance(0.5);
    const ScreenSize host = overlay->store()->hostSize();
    const ScreenSize visual = overlay->store()->visualSize();
    // The button is the last thing in the row, so its middle lies a little inside the surface's right end.
    const double right = host.width / 2 + visual.width / 2;
    bool clicked = false;
    for (double x = right - 20; x > right - 60 && !clicked; x -= 4) {
        clicked = overlay->rootView().click({x, host.height - visual.height / 2});
    }
    EXPECT_TRUE(clicked);
    EXPECT_EQ(retries, 1);
    EXPECT_FALSE(overlay->rootView().click({host.width / 2 - visual.width / 2 + 20, host.height - 24}))
        << "the message takes no click";
}

}  // namespace
}  // namespace kestrova::testing
