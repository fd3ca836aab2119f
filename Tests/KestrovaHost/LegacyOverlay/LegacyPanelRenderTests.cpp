// Each kind of row the legacy panel shows, drawn into a real image at 2x and checked by sampled pixels and drawn
// bounds; each image is also written as a PNG into the test home's LegacyPanelFrames folder.
#include <cstdlib>
#include <filesystem>

#include "../OverlayScenes/OverlaySceneTestSupport.h"
#include "LegacyPanelFixture.h"

namespace kestrova::testing {
namespace {

using testing_support::countPixels;
using testing_support::litPixels;

// Uses the working directory when HOME is not set. An existing folder is left as it is, and one
// that cannot be created throws and fails the test.
std::filesystem::path frameFolder() {
    const char* home = std::getenv("HOME");
    std::filesystem::path folder = std::filesystem::path(home != nullptr ? home : ".") / "LegacyPanelFrames";
    std::filesystem::create_directories(folder);
    return folder;
}

// SetUp swaps in the Pango measurer but builds no panel. makePanel copies the measurer into the
// services, so tests must call it in their body, after the swap.
class LegacyPanelRender : public LegacyPanelFixture {
protected:
    // Drawn text must measure as it is laid out.
    void SetUp() override { measurer = std::make_shared<PangoTextMeasurer>(); }

    // Pixels per point. Rectangles from the panel are in points and have to be multiplied by this
    // before a pixel is read.
    static constexpr double scale = 2;

    // Writes the image before any check looks at it, so the picture is there to inspect when an
    // expectation fails. Names should differ between frames, since the name alone decides the
    // path.
    std::shared_ptr<drawing::Image> frame(const std::string& name) {
        auto image = panel->renderFrame(scale);
        image->writePNG(frameFolder() / (name + ".png"));
        return image;
    }

    // The drawn bounds in points (alpha above one half).
    static drawing::Rect drawnRect(const drawing::Image& image) {
        const auto bounds = image.drawnBounds(0.5);
        // An image with nothing drawn gives a zero rectangle, which then fails the comparison with
        // a real surface.
        if (!bounds) return {};
        return {bounds->x / scale, bounds->y / scale, bounds->width / scale, bounds->height / scale};
    }

    static void expectNear(const drawing::Rect& actual, const drawing::Rect& expected, const char* what) {
        // 1.5 points are 3 pixels at this scale, enough to absorb soft edges.
        EXPECT_NEAR(actual.x, expected.x, 1.5) << what;
        EXPECT_NEAR(actual.y, expected.y, 1.5) << what;
        EXPECT_NEAR(actual.width, expected.width, 1.5) << what;
        EXPECT_NEAR(actual.height, expected.height, 1.5) << what;
    }

    // Counts over a half-open pixel range: points 5 to 15 become pixels 10 to 29. The area is not
    // clipped to the image here, so callers pass rectangles that lie on the stage.
    static int pixelsIn(const drawing::Image& image, drawing::Rect points,
                        const std::function<bool(const drawing::Color&)>& predicate) {
        int count = 0;
        for (int y = static_cast<int>(points.y * scale); y < static_cast<int>(points.maxY() * scale); ++y) {
            for (int x = static_cast<int>(points.x * scale); x < static_cast<int>(points.maxX() * scale); ++x) {
                if (predicate(image.pixel(x, y))) ++count;
            }
        }
        return count;
    }

    // The limits on green and blue keep white text from counting as red.
    static bool isRed(const drawing::Color& c) { return c.alpha > 0.5 && c.red > 0.5 && c.green < 0.35 && c.blue < 0.35; }

    // Feeds a steady level for 20 steps of 0.02 s, 0.4 s in all, so the waveform has time to rise
    // before a frame is taken.
    void speak() {
        for (int i = 0; i < 20; ++i) {
            panel->apply(VoiceRealtimeEvent::audioLevelUpdated(0.6));
            queue.advance(0.02);
        }
    }
};

TEST_F(LegacyPanelRender, CapsuleShowsTheLitWaveformOnTheBlackPill) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.5);
    speak();
    const auto image = frame("capsule");
    const drawing::Rect surface = panel->surfaceRectOnStage();
    // Only the pill: the 236-point waveform row stays inside its outline.
    expectNear(drawnRect(*image), surface, "only the 146 x 48 pill is drawn");
    EXPECT_EQ(image->pixel(10, 10).alpha, 0) << "the stage is transparent";
    // Samples 2 pixels inside the left edge at half height, where the rounded end reaches furthest
    // out: 48 pixels are 24 points up from the bottom. For a pill at (137, 252) that is pixel
    // (276, 552).
    EXPECT_EQ(image->pixel(static_cast<int>(surface.x * scale + 2), static_cast<int>(surface.maxY() * scale - 48)).alpha, 1)
        << "the black surface";
    EXPECT_GT(litPixels(*image, panel->waveformRowRectOnStage(), 0.3), 100) << "the dots are lit";
    EXPECT_EQ(litPixels(*image, {surface.x, surface.y, 10, 10}, 0.3), 0) << "no dot in the rounded corner";
}

TEST_F(LegacyPanelRender, ExpandedTranscriptDrawsTextAboveTheWaveformAndFadesAnOverflowingTop) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    panel->apply(VoiceRealtimeEvent::partialTranscript("今天我们讨论一下新的产品发布计划 and the roadmap", false));
    // Gives the text and the panel's growth time to settle before the bounds are compared.
    queue.advance(3);
    speak();
    const auto fitting = frame("expandedTranscript");
    expectNear(drawnRect(*fitting), panel->surfaceRectOnStage(), "the 420-point panel");
    EXPECT_GE(panel->surfaceRectOnStage().height, 102);
    EXPECT_GT(litPixels(*fitting, panel->transcriptRectOnStage(), 0.6), 150) << "white text";
    EXPECT_GT(litPixels(*fitting, panel->waveformRowRectOnStage(), 0.3), 100) << "the wide waveform row";

    std::string longText;
    // Twelve pieces of 43 or 44 characters, about 518 in all, which is more than the transcript
    // area can show. The assertion below confirms that it overflows.
    for (int i = 0; i < 12; ++i) longText += "line " + std::to_string(i) + " of a transcript that keeps going on ";
    panel->apply(VoiceRealtimeEvent::partialTranscript(longText, false));
    queue.advance(3);
    ASSERT_TRUE(panel->transcriptContentOverflows());
    const auto overflowing = frame("overflowingTranscript");
    const drawing::Rect area = panel->transcriptRectOnStage();
    // Both strips are 14 points high and equally wide, so their counts can be compared directly.
    // The lower one stops 10 points short of the area's edge. The faded top must hold less than a
    // quarter of the bottom's lit pixels.
    const int top = litPixels(*overflowing, {area.x, area.y, area.width, 14}, 0.6);
    const int bottom = litPixels(*overflowing, {area.x, area.maxY() - 24, area.width, 14}, 0.6);
    EXPECT_GT(bottom, 100) << "the newest line shows at the bottom";
    EXPECT_LT(top * 4, bottom) << "the fade darkens the top";
}

TEST_F(LegacyPanelRender, LoadingRowShowsTheDotsTheLabelAndTheGlow) {
    makePanel();
    panel->showLoading("Thinking", std::nullopt);
    queue.advance(0.5);
    const auto image = frame("loading");
    const drawing::Rect surface = panel->surfaceRectOnStage();
    EXPECT_GT(surface.width, 112);
    expectNear(drawnRect(*image), surface, "the row's capsule");
    const drawing::Rect row = panel->loadingRowRectOnStage();
    // The first 12 points of the row hold the dots and the label is looked for from 20 points on,
    // so neither check can be met by the other's pixels.
    EXPECT_GT(litPixels(*image, {row.x, row.y, 12, row.height}, 0.3), 4) << "the dot matrix";
    EXPECT_GT(litPixels(*image, {row.x + 20, row.y, row.width - 20, row.height}, 0.6), 60) << "the label";
    // The glow lights the outline with colour.
    const int coloured = countPixels(*image, [](const drawing::Color& c) {
        // The spread between the strongest and weakest channel is 0 for black, grey and white, so
        // the label and the surface do not count; only tinted pixels pass.
        return c.alpha > 0.5 && std::max({c.red, c.green, c.blue}) - std::min({c.red, c.green, c.blue}) > 0.15;
    });
    EXPECT_GT(coloured, 20);
}

TEST_F(LegacyPanelRender, StatusRowsAreWhiteOrRed) {
    makePanel();
    panel->showStatus("Saved to notes", false, 5, std::nullopt);
    queue.advance(0.5);
    const auto plain = frame("status");
    const drawing::Rect row = panel->loadingRowRectOnStage();
    EXPECT_GT(litPixels(*plain, row, 0.6), 60);
    EXPECT_EQ(pixelsIn(*plain, row, isRed), 0);
    // Shown on the same panel without hiding it first, so the red has to replace the plain style.
    // The row's rectangle is read again below because the new text has a different width.
    panel->showStatus("Recording failed", true, 5, std::nullopt);
    queue.advance(0.5);
    const auto error = frame("errorStatus");
    EXPECT_GT(pixelsIn(*error, panel->loadingRowRectOnStage(), isRed), 40);
    expectNear(drawnRect(*error), panel->surfaceRectOnStage(), "the status capsule");
}

TEST_F(LegacyPanelRender, RetryRowDrawsItsButton) {
    makePanel();
    panel->showRetryStatus("Connection lost", "Reconnect", 5, [] {});
    queue.advance(0.5);
    const auto image = frame("retry");
    const drawing::Rect button = panel->retryButtonRectOnStage();
    // An empty rectangle would make the counts below meaningless, so the test stops here if the
    // button was not laid out.
    ASSERT_GT(button.width, 40);
    EXPECT_GT(litPixels(*image, button, 0.6), 40) << "the button's title";
    // The pill's fill lifts the black surface around the title.
    const int grey = pixelsIn(*image, button, [](const drawing::Color& c) {
        // Above 0.08 leaves out the black surface and below 0.3 leaves out the white title, which
        // leaves the pill's fill.
        return c.alpha > 0.5 && c.red > 0.08 && c.red < 0.3;
    });
    EXPECT_GT(grey, 100);
    EXPECT_GT(pixelsIn(*image, panel->loadingRowRectOnStage(), isRed), 40) << "the red message";
    const auto pillPixels = [](const drawing::Image& frame, drawing::Rect area) {
        return pixelsIn(frame, area, [](const drawing::Color& c) { return c.alpha > 0.5 && c.red > 0.08 && c.red < 0.2; });
    };
    const drawing::Rect row = panel->loadingRowRectOnStage();
    const int before = pillPixels(*image, row);
    // No time is advanced after the press, so the button must be missing from the very next frame.
    // Less than a third of the earlier grey pixels may remain in the row; the margin allows for
    // soft edges of the text.
    panel->performRetryAction();
    const auto pressed = frame("retryPressed");
    EXPECT_LT(pillPixels(*pressed, panel->loadingRowRectOnStage()) * 3, before) << "the button is gone once pressed";
}

TEST_F(LegacyPanelRender, ContextualResultDrawsTheAnswerAndTheCopyButton) {
    makePanel();
    panel->showContextualResult("The capital of France is Paris. See https://example.com", std::nullopt);
    queue.advance(0.5);
    const auto image = frame("contextualResult");
    expectNear(drawnRect(*image), panel->surfaceRectOnStage(), "the result panel");
    EXPECT_GT(litPixels(*image, panel->transcriptRectOnStage(), 0.6), 150);
    const drawing::Rect copy = panel->copyButtonRectOnStage();
    EXPECT_GT(litPixels(*image, copy, 0.4), 10) << "the copy symbol";
    // The link is blue.
    const int blue = pixelsIn(*image, panel->transcriptRectOnStage(), [](const drawing::Color& c) {
        return c.alpha > 0.5 && c.blue > 0.6 && c.red < 0.3;
    });
    EXPECT_GT(blue, 20);
    // The fixture's pasteboard accepts by default, so the copy succeeds and the symbol turns into
    // a check mark at once. The button's rectangle from before the copy is used again for the new
    // frame.
    panel->copyContextualResult();
    const auto copied = frame("contextualResultCopied");
    const int green = pixelsIn(*copied, copy, [](const drawing::Color& c) {
        return c.alpha > 0.5 && c.green > 0.4 && c.red < 0.3;
    });
    EXPECT_GT(green, 10) << "the green check mark";
}

TEST_F(LegacyPanelRender, HiddenPanelDrawsNoFramesAndTheFadeEmptiesTheStage) {
    makePanel();
    // Asked for while the panel is hidden, drawing waits: no frame is counted until showOverlay,
    // which needs no second request.
    panel->startDrawingFrames(1);
    queue.advance(0.1);
    EXPECT_EQ(simulatedPanel().frameCount(), 0);
    panel->showOverlay(std::nullopt);
    queue.advance(0.1);
    EXPECT_GT(simulatedPanel().frameCount(), 3);
    panel->hideRecordingOverlay();
    // Part of the way through the fade. No pixel may still reach an alpha of 0.9, though fainter
    // ones may remain. After another 0.2 s the fade is over and the frame count must stand still.
    queue.advance(0.2);
    const auto fading = panel->renderFrame(1);
    const auto bounds = fading->drawnBounds(0.9);
    EXPECT_FALSE(bounds) << "nearly faded out";
    queue.advance(0.2);
    const auto count = simulatedPanel().frameCount();
    queue.advance(0.5);
    EXPECT_EQ(simulatedPanel().frameCount(), count);
}

TEST_F(LegacyPanelRender, TheFrameTimerRunsOnlyWhileThePanelIsShown) {
    // The same rules must hold with real panel windows and with visibility that is only simulated,
    // so the whole sequence runs once for each.
    for (const bool systemWindows : {true, false}) {
        SCOPED_TRACE(systemWindows ? "system windows" : "simulated visibility");
        makePanel(systemWindows);
        panel->startDrawingFrames(1);
        queue.advance(1.0);
        EXPECT_FALSE(panel->isFrameTimerRunning());
        EXPECT_EQ(panel->frameTimerTickCount(), 0) << "a hidden panel is never woken to draw";

        panel->showOverlay(std::nullopt);
        EXPECT_TRUE(panel->isFrameTimerRunning());
        auto before = simulatedPanel().frameCount();
        queue.advance(0.5);
        // At least 25 frames in half a second, or 50 a second.
        EXPECT_GE(simulatedPanel().frameCount() - before, 25);

        panel->hideRecordingOverlay();
        queue.advance(1.0);
        EXPECT_FALSE(panel->isFrameTimerRunning());
        // Compared after 2 more seconds: an unchanged count shows that the timer has really
        // stopped and is not just ticking without drawing.
        const auto ticks = panel->frameTimerTickCount();
        queue.advance(2.0);
        EXPECT_EQ(panel->frameTimerTickCount(), ticks);

        // Hidden and shown again at once: the frames go on.
        panel->showOverlay(std::nullopt);
        queue.advance(0.3);
        panel->hideRecordingOverlay();
        // No time passes between hiding and showing, so the hide is still under way. Its end must
        // not stop the timer for the panel that is now shown again, and the half second that
        // follows would reveal a gap in the frames.
        panel->showOverlay(std::nullopt);
        before = simulatedPanel().frameCount();
        queue.advance(0.5);
        EXPECT_TRUE(panel->isFrameTimerRunning());
        EXPECT_GE(simulatedPanel().frameCount() - before, 25);

        panel->hideRecordingOverlay();
        queue.advance(1.0);
        EXPECT_FALSE(panel->isFrameTimerRunning());
        // Lets go of this panel and runs whatever it left on the queue before the next pass builds
        // another panel on the same queue.
        panel.reset();
        queue.runUntilIdle();
    }
}

} // namespace
} // namespace kestrova::testing
