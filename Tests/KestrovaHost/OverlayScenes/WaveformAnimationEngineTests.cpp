/*
 * Drives the waveform engine with chosen clock times and hand-made signal snapshots, then draws
 * its frames and compares the results. The engine tests play their frames in order on an engine of
 * their own, because scale, phase, smoothing, reveal and flash all depend on the frames before.
 * The canvas tests pass such frames, or frames written by hand, to the draw functions. They hold
 * two shortcuts to a slower reference: dots drawn as one run against one image per dot, and state
 * kept between frames against a thread that starts with none.
 */
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "KestrovaHost/OverlayScenes/WaveformCanvasView.h"
#include "KestrovaPlatform/Drawing/DrawingChanges.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "Support/MaskRunImages.h"

namespace kestrova {
namespace {

// Leaving lastAudio empty stands for a signal without fresh audio; passing the current time makes
// the level fresh. The one level fills both the plain and the motion field, so no test here can
// tell which of the two the engine reads.
WaveformSignalSnapshot snapshot(std::string session, std::string flash, bool active = true, double level = 0,
                                std::optional<double> lastAudio = std::nullopt, bool speaking = false) {
    WaveformSignalSnapshot s;
    s.isActive = active;
    s.inputLevel = level;
    s.motionInputLevel = level;
    s.isSpeaking = speaking;
    s.lastAudioLevelAt = lastAudio;
    s.sessionID = std::move(session);
    s.paletteFlashToken = std::move(flash);
    return s;
}

// The phase advance of one frame without fresh audio, for an active snapshot whose reveal is complete.
double staleStep(double frameScale) {
    // The factors come from the policy itself, so the tests pin how they combine and not their own
    // numbers. The step is linear in frameScale: 1.5 moves three times as far as 0.5, and 0 does
    // not move at all.
    constexpr double level = WaveformAnimationEngine::staleTextureLevel;
    return frameScale * VoiceWaveformDisplayPolicy::textureMotionScale(level, true) *
           VoiceWaveformDisplayPolicy::phaseIncrement(level);
}

TEST(WaveformAnimationEngineTest, FrameScaleOfFirstFramesSessionChangesAndLongGaps) {
    // No session on either side: no session change, so the engine's very first frame counts as half a frame.
    WaveformAnimationEngine first;
    first.resolveFrame(10.0, snapshot("", ""));
    EXPECT_EQ(first.lastFrameScale(), 0.5);
    EXPECT_NEAR(first.phase(), staleStep(0.5), 1e-12);

    // A session change starts over at that instant: scale 0, no phase, nothing revealed yet.
    WaveformAnimationEngine engine;
    const auto start = engine.resolveFrame(10.0, snapshot("a", "f"));
    EXPECT_EQ(engine.lastFrameScale(), 0);
    EXPECT_EQ(start.phase, 0);
    EXPECT_EQ(start.revealProgress, 0);
    EXPECT_EQ(start.paletteFlashIntensity, 0) << "a session change never flashes";

    struct Case {
        const char* name;
        double gap;
        double expectedScale;
    };
    // The scale is the gap times 30, with the gap held between 0 and 0.05 s: 1/60 gives 0.5, 1.0
    // is cut to 0.05 and gives 1.5, and -0.5 becomes 0. Without the lower bound the phase would
    // run backwards.
    const Case cases[] = {
        {"one reference frame", 1.0 / 30, 1.0},
        {"a display frame", 1.0 / 60, 0.5},
        {"a one-second pause counts as 0.05 s", 1.0, 1.5},
        {"a clock that went back", -0.5, 0.0},
    };
    double now = 10.5; // the reveal (0.22 s) is over
    // Not checked itself: it moves the engine's last time to 10.5, so the first case's gap counts
    // from there and not from 10.0.
    engine.resolveFrame(now, snapshot("a", "f"));
    for (const Case& c : cases) {
        const double before = engine.phase();
        // The cases share one clock and one engine, so the phase is compared as a difference. The
        // backward step ends at 11.05, still past the reveal.
        now += c.gap;
        engine.resolveFrame(now, snapshot("a", "f"));
        EXPECT_NEAR(engine.lastFrameScale(), c.expectedScale, 1e-9) << c.name;
        EXPECT_NEAR(engine.phase() - before, staleStep(c.expectedScale), 1e-12) << c.name;
    }
}

TEST(WaveformAnimationEngineTest, AmplitudeFollowsFreshAudioThenDecaysToExactlyZero) {
    WaveformAnimationEngine engine;
    double now = 100;
    engine.resolveFrame(now, snapshot("s", "f"));
    double amplitude = 0;
    for (int i = 0; i < 30; ++i) {
        now += 1.0 / 30;
        amplitude = engine.resolveFrame(now, snapshot("s", "f", true, 0.9, now, true)).displayedAmplitude;
    }
    EXPECT_GT(amplitude, 0.85) << "the attack blend of 0.48 climbs quickly";

    // The last level is 0.14 s old after five reference frames; from then on the level decays by 0.9 per frame.
    const double lastAudio = now;
    int framesToZero = 0;
    // The cap ends the loop if the level never reaches exactly 0, which multiplying by 0.9 alone
    // would not do in 200 frames.
    while (amplitude > 0 && framesToZero < 200) {
        now += 1.0 / 30;
        const double previous = amplitude;
        amplitude = engine.resolveFrame(now, snapshot("s", "f", true, 0.9, lastAudio, true)).displayedAmplitude;
        // Four frames after the last audio the level is 0.133 s old and still fresh, so it holds.
        // The fifth, at 0.167 s, is the first to decay, and the rule is checked from there.
        if (now - lastAudio > WaveformAnimationEngine::freshAudioWindow) {
            // Values under 0.002 snap to 0. From 0.9 that takes 58 decays, since 0.9 × 0.9^58 is
            // about 0.001997; with the four fresh frames the loop ends after about 62, under the
            // 80 allowed.
            const double expected = previous * 0.9 < 0.002 ? 0 : previous * 0.9;
            ASSERT_NEAR(amplitude, expected, 1e-9) << "frame " << framesToZero;
        }
        ++framesToZero;
    }
    EXPECT_EQ(amplitude, 0) << "exactly 0 once below 0.002";
    EXPECT_LT(framesToZero, 80);
    EXPECT_EQ(engine.amplitudeSmoother().displayedLevel, 0);
}

TEST(WaveformAnimationEngineTest, NotANumberLevelCountsAsSilenceAndDoesNotPoisonTheSession) {
    WaveformAnimationEngine engine;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double now = 50;
    engine.resolveFrame(now, snapshot("s", "f"));
    now += 1.0 / 30;
    const auto poisoned = engine.resolveFrame(now, snapshot("s", "f", true, nan, now, true));
    // Comparing with 0 also rules out NaN, which equals nothing. A NaN kept in the smoother would
    // spread into the blends that follow, which the next frame checks.
    EXPECT_EQ(poisoned.displayedAmplitude, 0);
    EXPECT_TRUE(std::isfinite(poisoned.phase));
    now += 1.0 / 30;
    const auto next = engine.resolveFrame(now, snapshot("s", "f", true, 0.5, now, true));
    // One blend from 0 gives 0.5 × 0.48 = 0.24, so the exact value shows that the NaN frame left
    // the smoother at 0 and not at some other finite number.
    EXPECT_NEAR(next.displayedAmplitude, 0.5 * 0.48, 1e-12) << "the next real level is smoothed as usual";
    EXPECT_TRUE(std::isfinite(engine.phase()));
}

TEST(WaveformAnimationEngineTest, PaletteFlashFollowsItsCurveAndIsShorterUnderReducedMotion) {
    struct Case {
        bool reduced;
        double elapsed;
        double expected;
    };
    // The curve is 1 - (elapsed / length)^3, with a length of 0.22 s, or 0.16 s under reduced
    // motion. Half way it still stands at 0.875 and at 0.2 s it is about 0.249, so the fall comes
    // late. After the end it stays at 0 instead of going negative.
    const Case cases[] = {
        {false, 0.0, 1.0},   {false, 0.11, 1 - std::pow(0.5, 3)}, {false, 0.2, 1 - std::pow(0.2 / 0.22, 3)},
        {false, 0.22, 0.0},  {false, 1.0, 0.0},                    {true, 0.08, 1 - std::pow(0.5, 3)},
        {true, 0.16, 0.0},
    };
    for (const Case& c : cases) {
        bool reduced = c.reduced;
        WaveformAnimationEngine engine([&reduced] { return reduced; });
        // f1 arrives with the new session and starts no flash. The change to f2 at 21.0 does, and
        // repeating f2 in the checked frame must not restart it, or each case would read 1.
        engine.resolveFrame(20.0, snapshot("s", "f1"));
        engine.resolveFrame(21.0, snapshot("s", "f2")); // a new token within the session flashes
        const auto frame = engine.resolveFrame(21.0 + c.elapsed, snapshot("s", "f2"));
        EXPECT_NEAR(frame.paletteFlashIntensity, c.expected, 1e-12) << c.reduced << " " << c.elapsed;
    }
}

TEST(WaveformAnimationEngineTest, RevealEasesOutFromTheSessionStartAndReducedMotionFreezesTheTexture) {
    WaveformAnimationEngine engine;
    engine.resolveFrame(5.0, snapshot("s", "f"));
    // At 0.11 s, half of the 0.22 s reveal, the eased value is 1 - (1 - 0.5)^3 = 0.875: fast at
    // first, slow towards the end.
    EXPECT_NEAR(engine.resolveFrame(5.11, snapshot("s", "f")).revealProgress, 1 - std::pow(0.5, 3), 1e-12);
    EXPECT_EQ(engine.resolveFrame(5.3, snapshot("s", "f")).revealProgress, 1);
    const double phase = engine.phase();
    EXPECT_EQ(engine.resolveFrame(5.4, snapshot("s", "f", false)).revealProgress, 0) << "inactive shows nothing";
    EXPECT_EQ(engine.phase(), phase) << "and does not move";

    bool reduced = true;
    WaveformAnimationEngine still([&reduced] { return reduced; });
    const auto first = still.resolveFrame(7.0, snapshot("s", "f"));
    EXPECT_EQ(first.revealProgress, 1) << "under reduced motion the dots appear at once";
    const auto later = still.resolveFrame(7.5, snapshot("s", "f", true, 0.7, 7.5, true));
    EXPECT_EQ(later.phase, 0);
    EXPECT_GT(still.phase(), 0) << "the phase keeps advancing; only the reported value is 0";
    EXPECT_GT(later.displayedAmplitude, 0.3) << "brightness still follows the voice";
}

TEST(WaveformCanvasTest, RevealClipOpensFromTheMiddleAndTheFlashBrightensTheDots) {
    WaveformSignalSnapshot s = snapshot("s", "f", true, 0.6, 1.0, true);
    const drawing::Size size{236, 56};
    const auto draw = [&](WaveformAnimationEngine::Frame frame) {
        drawing::Image image(size, 2);
        drawing::render(WaveformCanvasView::draw(size, frame, s), image);
        return image;
    };
    const drawing::Image half = draw({0.6, 1.0, 0.5, 0});
    const auto bounds = half.drawnBounds(0.05);
    ASSERT_TRUE(bounds);
    // Bounds are in pixels, two to a point: the image is 472 wide, so half a reveal leaves the
    // middle 236, from 118 to 354, with two pixels of slack at each end.
    EXPECT_GE(bounds->x, 236 / 2 - 2);
    EXPECT_LE(bounds->x + bounds->width, 236 * 3 / 2 + 2) << "only the middle half shows";
    EXPECT_FALSE(draw({0.6, 1.0, 0, 0}).drawnBounds(0.001)) << "no reveal, nothing drawn";

    const drawing::Image plain = draw({0.6, 1.0, 1, 0});
    const drawing::Image flashed = draw({0.6, 1.0, 1, 1});
    double plainSum = 0;
    double flashSum = 0;
    for (int y = 0; y < plain.pixelHeight(); ++y) {
        for (int x = 0; x < plain.pixelWidth(); ++x) {
            plainSum += plain.pixel(x, y).alpha;
            flashSum += flashed.pixel(x, y).alpha;
        }
    }
    EXPECT_GT(flashSum, plainSum * 1.05);
}

// The canvas's mask runs, at any depth.
std::vector<const drawing::MaskRunNode*> maskRuns(const drawing::Node& node) {
    // The pointers lead into the tree passed in, so that node must outlive the result. Runs come
    // back in child order, and a node that is neither a run nor a group adds nothing.
    if (const auto* run = std::get_if<drawing::MaskRunNode>(&node.content)) return {run};
    std::vector<const drawing::MaskRunNode*> runs;
    if (const auto* group = std::get_if<drawing::GroupNode>(&node.content)) {
        for (const drawing::Node& child : group->children) {
            const auto inner = maskRuns(child);
            runs.insert(runs.end(), inner.begin(), inner.end());
        }
    }
    return runs;
}

// The waveform's dots are placements of one disc: its frames, in the slot as the overlay places it, draw byte for
// byte what they draw with one tinted image per dot, frame after frame through a cache each (which keeps the same
// coverages) and without one. Between frames, the box told changed is the images' box when the dots stay where
// they were (only their tints change) and inside it otherwise, and every pixel that changed lies in it.
TEST(WaveformCanvasTest, DotsDrawnAsOneRunMatchOneImagePerDot) {
    struct Step {
        double width;
        double amplitude;
        double reveal;
        bool active = true;
        VoiceWaveformPalette palette = VoiceWaveformPalette::chinese;
        double flash = 0;
    };
    struct Case {
        const char* name;
        double scale;
        drawing::Point center;  // of the slot
        std::vector<Step> steps;
        bool fadedDots = false;  // some dot's tint makes no pixel
    };
    using P = VoiceWaveformPalette;
    // Each case aims at one way the two drawings could drift apart: fractional centres, a partial
    // reveal, tints too faint to leave a pixel, dots that stay put, a grid whose width changes.
    // Each has at least three frames, so the caches and the changed box come into play.
    const std::vector<Case> cases{
        {"speech at 2x", 2, {210, 40}, {{388, 0.5, 1}, {388, 0.7, 1}, {388, 0.9, 1}, {388, 0.6, 1}}},
        {"speech at 1x between pixels", 1, {210.3, 40.6}, {{388, 0.5, 1}, {388, 0.8, 1}, {388, 0.4, 1}}},
        {"the reveal opening between pixels", 2, {210.25, 40}, {{388, 0.6, 0.137}, {388, 0.6, 0.251}, {388, 0.7, 0.493}}},
        {"the other palette, flashing", 2, {210, 40},
         {{388, 0.6, 1, true, P::english, 0.8}, {388, 0.6, 1, true, P::english, 0.3}, {388, 0.4, 1, true, P::english}}},
        {"faded dots", 2, {210, 40},
         {{388, 0.3, 1, false}, {388, 0.1, 1, false}, {388, 0.02, 1, false}, {388, 0, 1, false}},
         true},
        {"silence, only the tints changing", 2, {210, 40}, {{388, 0, 1}, {388, 0, 1}, {388, 0, 1}}},
        {"the grid's shape changing", 2, {210, 40}, {{388, 0.6, 1}, {236, 0.6, 1}, {146, 0.4, 1}, {388, 0.4, 1}}},
    };
    const drawing::Size targetSize{420, 80};
    for (const Case& c : cases) {
        drawing::Image background(targetSize, c.scale);
        drawing::render(drawing::FillNode{drawing::Shape::rectangle({0, 0, targetSize.width, targetSize.height}),
                                          drawing::LinearGradient{{0, 0}, {420, 80},
                                                                  {{0, drawing::Color{0.1, 0.1, 0.2, 0.9}},
                                                                   {1, drawing::Color{0.5, 0.2, 0.1, 0.4}}}}},
                        background);
        const int width = background.pixelWidth();
        const int height = background.pixelHeight();
        // Both caches live through all frames of a case, so later frames can draw from coverages
        // kept earlier. They are separate so that neither drawing uses what the other stored and
        // their entry counts can be compared.
        drawing::RenderCache runCache;
        drawing::RenderCache imageCache;
        std::optional<drawing::Node> previous;
        bool sawFadedDot = false;
        double phase = 0.4;
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            const Step& step = c.steps[index];
            SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(index));
            phase += 0.37;
            WaveformSignalSnapshot s = snapshot("s", "f", step.active, step.amplitude);
            s.palette = step.palette;
            const WaveformAnimationEngine::Frame frame{step.amplitude, phase, step.reveal, step.flash};
            const drawing::Node node = WaveformVisualSlot::draw(c.center, step.width, frame, s);
            const drawing::Node images = testing::withRunsAsImages(node);
            const auto runs = maskRuns(node);
            // Without a run the node and its reference would be the same drawing, and the
            // comparisons below would pass without testing anything.
            ASSERT_FALSE(runs.empty()) << "the dots are drawn as a run";
            for (const drawing::MaskRunNode* run : runs) {
                for (const drawing::MaskPlacement& placement : run->placements) {
                    if (placement.tint.alpha * 255 < 0.5) sawFadedDot = true;
                }
            }

            // Each drawing gets its own copy of the background, since drawing blends over what is
            // there and a second one on the same image would add to the first.
            drawing::Image runCached = background;
            drawing::Image imagesCached = background;
            drawing::Image runUncached = background;
            drawing::Image imagesUncached = background;
            drawing::render(node, runCached, runCache);
            drawing::render(images, imagesCached, imageCache);
            drawing::render(node, runUncached);
            drawing::render(images, imagesUncached);
            const std::size_t pixels = static_cast<std::size_t>(width) * height;
            EXPECT_TRUE(std::equal(runCached.data(), runCached.data() + pixels, imagesCached.data()))
                << "through a cache";
            EXPECT_TRUE(std::equal(runUncached.data(), runUncached.data() + pixels, imagesUncached.data()))
                << "without a cache";
            EXPECT_TRUE(std::equal(runCached.data(), runCached.data() + pixels, runUncached.data()))
                << "through a cache and without";
            EXPECT_EQ(runCache.entryCount(), imageCache.entryCount()) << "the same coverages kept";

            if (previous) {
                const drawing::PixelBounds box = drawing::changedPixels(*previous, node, c.scale, width, height);
                const drawing::PixelBounds imagesBox = drawing::changedPixels(
                    testing::withRunsAsImages(*previous), images, c.scale, width, height);
                // Only the placements' frames are collected, not their tints, so two trees count
                // as equal here when their dots stand in the same places and merely changed
                // colour.
                const auto placementsOf = [](const drawing::Node& tree) {
                    std::vector<drawing::Rect> frames;
                    for (const drawing::MaskRunNode* run : maskRuns(tree)) {
                        for (const drawing::MaskPlacement& placement : run->placements) frames.push_back(placement.frame);
                    }
                    return frames;
                };
                if (placementsOf(*previous) == placementsOf(node)) {
                    EXPECT_EQ(box, imagesBox);
                } else {
                    // An empty box passes first, because its corner need not lie inside the other
                    // box.
                    EXPECT_TRUE(box.width == 0 || box.height == 0 ||
                                (box.x >= imagesBox.x && box.y >= imagesBox.y &&
                                 box.x + box.width <= imagesBox.x + imagesBox.width &&
                                 box.y + box.height <= imagesBox.y + imagesBox.height))
                        << "inside the images' box";
                }
                drawing::Image before(targetSize, c.scale);
                drawing::Image after(targetSize, c.scale);
                drawing::render(*previous, before);
                drawing::render(node, after);
                int outside = 0;
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const bool inBox = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
                        const std::size_t at = static_cast<std::size_t>(y) * width + x;
                        // A pixel that changed outside the box would keep its old colour if only
                        // the box were repainted. Unchanged pixels inside it are not counted: the
                        // box may be too large, but not too small.
                        if (!inBox && before.data()[at] != after.data()[at]) ++outside;
                    }
                }
                EXPECT_EQ(outside, 0) << "pixels changed outside the box told";
            }
            previous = node;
        }
        // Guards the case itself: if its tints no longer got this faint, it would pass without
        // testing faded dots.
        if (c.fadedDots) EXPECT_TRUE(sawFadedDot) << c.name;
    }
}

// The canvas keeps what it worked out for one frame to use in the next (the cells' buffer, each column's glow
// weight, the grid's terms for the loudness): frames drawn one after another through speech, silence, a palette
// change and changes of size are, node for node, those a thread that drew nothing before draws. The glow layer
// is a new image in every frame, so it is compared by its pixels and then taken as the same image.
TEST(WaveformCanvasTest, FramesDrawnOneAfterAnotherEqualFramesDrawnAfresh) {
    struct Step {
        const char* name;
        double width;
        double level;
        bool speaking;
        VoiceWaveformPalette palette;
        int frames;
    };
    // The order matters, since each step inherits what the one before left. At 60 frames a second
    // the 0.22 s reveal takes a little over 13 frames, so the first step's 16 outlast it. The
    // flash begun by the palette change runs on through the narrower and the wider step, whose
    // last frame comes 0.15 s after it started.
    const Step steps[] = {
        {"speech while the reveal opens", 388, 0.6, true, VoiceWaveformPalette::chinese, 16},
        {"loud speech", 388, 0.95, true, VoiceWaveformPalette::chinese, 3},
        {"silence, the brightness fading to nothing", 388, 0, false, VoiceWaveformPalette::chinese, 90},
        {"quiet speech", 388, 0.02, true, VoiceWaveformPalette::chinese, 6},
        {"palette change", 388, 0.4, true, VoiceWaveformPalette::english, 4},
        {"narrower", 118, 0.4, true, VoiceWaveformPalette::english, 3},
        {"wider", 236, 0.7, true, VoiceWaveformPalette::english, 3},
        {"back to the first palette", 146, 0.2, true, VoiceWaveformPalette::chinese, 3},
    };
    WaveformAnimationEngine engine;
    double now = 5;
    for (const Step& step : steps) {
        for (int i = 0; i < step.frames; ++i) {
            SCOPED_TRACE(std::string(step.name) + ", frame " + std::to_string(i));
            now += 1.0 / 60;
            // The session stays the same throughout, so the token's change from zh to en and back
            // starts a palette flash and not a new session.
            WaveformSignalSnapshot s = snapshot("s", step.palette == VoiceWaveformPalette::chinese ? "zh" : "en", true,
                                                step.level, step.speaking ? std::optional<double>(now) : std::nullopt,
                                                step.speaking);
            s.palette = step.palette;
            const WaveformAnimationEngine::Frame frame = engine.resolveFrame(now, s);
            const drawing::Size size{step.width, WaveformCanvasView::canvasHeight};
            const drawing::Node drawn = WaveformCanvasView::draw(size, frame, s);
            // The new thread has none of the state this thread's earlier frames left behind. It
            // fills the optional, which is read only after join, so no lock is needed.
            std::optional<drawing::Node> fresh;
            std::thread([&] { fresh.emplace(WaveformCanvasView::draw(size, frame, s)); }).join();

            const auto& drawnCanvas = std::get<drawing::GroupNode>(drawn.content);
            auto& freshCanvas = std::get<drawing::GroupNode>(fresh->content);
            ASSERT_EQ(drawnCanvas.children.size(), freshCanvas.children.size());
            // The very first frame has a reveal of 0 and so no children. Leaving here also keeps
            // front() from being called on an empty list.
            if (drawnCanvas.children.empty()) {
                EXPECT_TRUE(drawn == *fresh) << "nothing revealed yet";
                continue;
            }
            // The glow layer, when there is one, is the first child and the only image.
            const auto* drawnLayer = std::get_if<drawing::ImageNode>(&drawnCanvas.children.front().content);
            auto* freshLayer = std::get_if<drawing::ImageNode>(&freshCanvas.children.front().content);
            ASSERT_EQ(drawnLayer != nullptr, freshLayer != nullptr);
            if (drawnLayer) {
                const auto& drawnGlow = *drawnLayer;
                auto& freshGlow = *freshLayer;
                ASSERT_EQ(drawnGlow.blend, drawing::BlendMode::screen);
                ASSERT_EQ(drawnGlow.image->pixelWidth(), freshGlow.image->pixelWidth());
                ASSERT_EQ(drawnGlow.image->pixelHeight(), freshGlow.image->pixelHeight());
                const std::size_t pixels =
                    static_cast<std::size_t>(drawnGlow.image->pixelWidth()) * drawnGlow.image->pixelHeight();
                EXPECT_TRUE(std::equal(drawnGlow.image->data(), drawnGlow.image->data() + pixels, freshGlow.image->data()))
                    << "the glow layers differ";
                // Done after the pixels were compared. Sharing the image leaves the comparison of
                // the whole trees to find differences in the other nodes and in the glow node's
                // remaining fields.
                freshGlow.image = drawnGlow.image;
            }
            EXPECT_TRUE(drawn == *fresh) << "drawn after the frames before:\n"
                                         << drawing::describe(drawn) << "drawn afresh:\n"
                                         << drawing::describe(*fresh);
        }
    }
}

}  // namespace
}  // namespace kestrova
