// Frames drawn one after another through the render cache the root view keeps while it draws must be the very
// frames drawn afresh, while the transcript, the panel's width, the palette, the scene and the scale change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingChanges.h"
#include "KestrovaPlatform/Drawing/DrawingFrames.h"
#include "OverlaySceneTestSupport.h"

namespace kestrova {
namespace {

using namespace testing_support;

// The frame drawn whole afresh.
drawing::Image drawnWhole(const drawing::Node& node, ScreenSize stage, double scale) {
    drawing::Image whole(drawing::Size{stage.width, stage.height}, scale);
    drawing::render(node, whole);
    return whole;
}

// A frame drawn from the one before holds the very bytes of the frame drawn whole.
::testing::AssertionResult sameAsDrawnWhole(const drawing::Image& drawn, const drawing::Image& whole) {
    if (drawn.pixelWidth() != whole.pixelWidth() || drawn.pixelHeight() != whole.pixelHeight()) {
        return ::testing::AssertionFailure() << "drawn " << drawn.pixelWidth() << "x" << drawn.pixelHeight()
                                             << ", whole " << whole.pixelWidth() << "x" << whole.pixelHeight();
    }
    if (std::memcmp(drawn.data(), whole.data(), static_cast<std::size_t>(whole.strideBytes()) * whole.pixelHeight()) !=
        0) {
        return ::testing::AssertionFailure() << "the pixels differ";
    }
    return ::testing::AssertionSuccess();
}

// The expanded transcript with a sentence and a speaking waveform, shown in `visual` on `stage` and settled.
OverlayVisualState settledExpandedTranscript(SceneHarness& harness, ScreenSize visual, ScreenSize stage) {
    OverlayVisualState state;
    state.scene = OverlayScene::expandedLiveTranscript;
    state.waveform = speakingWaveform(harness.queue.uptime());
    state.transcript = transcript("今天我们讨论一下新的产品发布计划，然后 review the roadmap", "", 1);
    state.transcriptLayout = OverlayTranscriptLayout{41, 41, 2, false};
    harness.show(state, visual, stage);
    harness.settle(3.0);
    return state;
}

const std::vector<drawing::Node>& rootChildren(const drawing::Node& frame) {
    return std::get<drawing::GroupNode>(frame.content).children;
}

// Whether the root's children but the last (the waveform, or the loading glow's sweep) differ between two frames.
bool leadingChildrenDiffer(const drawing::Node& before, const drawing::Node& after) {
    const auto& was = rootChildren(before);
    const auto& is = rootChildren(after);
    return was.size() != is.size() || !std::equal(was.begin(), was.end() - 1, is.begin());
}

TEST(OverlaySceneFrameCacheTest, FramesThroughOneCacheMatchFramesDrawnAfresh) {
    SceneHarness harness;
    OverlayVisualState state;
    state.scene = OverlayScene::expandedLiveTranscript;
    state.waveform = speakingWaveform(harness.queue.uptime());
    state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review the roadmap together", 7);
    state.transcriptLayout = OverlayTranscriptLayout{90, 74, 4, true};
    ScreenSize size{420, 148};
    harness.show(state, size);
    harness.settle(2.0);
    harness.speak(state, size, 30);

    drawing::RenderCache cache;
    std::size_t keptEntries = 0;
    for (int frame = 0; frame < 24; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        harness.queue.advance(1.0 / 60);
        state.waveform->lastAudioLevelAt = harness.queue.uptime();
        if (frame == 4) state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "再确认每个 milestone 的负责人", 8);
        if (frame == 8) {
            size = {360, 148};
            state.transcriptLayout = OverlayTranscriptLayout{110, 92, 5, true};
        }
        if (frame == 12) state.waveform->palette = VoiceWaveformPalette::english;
        if (frame == 20) {
            state.scene = OverlayScene::compactCaptureStandard;
            size = {146, 48};
        }
        const double scale = frame >= 16 ? 1 : 2;
        harness.show(state, size);
        const drawing::Node node = harness.view.body().node;
        drawing::Image afresh(drawing::Size{size.width, size.height}, scale);
        drawing::Image cached(drawing::Size{size.width, size.height}, scale);
        drawing::render(node, afresh);
        drawing::render(node, cached, cache);
        ASSERT_EQ(std::memcmp(afresh.data(), cached.data(), static_cast<std::size_t>(afresh.strideBytes()) *
                                                                  static_cast<std::size_t>(afresh.pixelHeight())),
                  0);
        keptEntries = std::max(keptEntries, cache.entryCount());
    }
    EXPECT_GT(keptEntries, 100u) << "the waveform's dots were drawn through the cache";
}

// The loading glow keeps its blurred strokes and its faded edges in the cache: through the morph from the capsule
// into the loading scene (a new size every frame), the steady sweep and the hide, every frame is the frame drawn
// afresh, on the passive stage at the overlay's 1x.
TEST(OverlaySceneFrameCacheTest, LoadingFramesThroughOneCacheMatchFramesDrawnAfresh) {
    SceneHarness harness;
    const ScreenSize stage{420, 300};
    OverlayVisualState state;
    state.scene = OverlayScene::compactCaptureStandard;
    state.waveform = speakingWaveform(harness.queue.uptime());
    harness.show(state, {146, 48}, stage);
    harness.settle(1.0);
    state.scene = OverlayScene::loading;
    state.loading = OverlayLoadingModel{"正在润色…", true};
    harness.show(state, {132, 48}, stage);

    drawing::RenderCache cache;
    for (int frame = 0; frame < 40; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        harness.queue.advance(1.0 / 60);
        if (frame == 30) {
            state = OverlayVisualState{};
            harness.show(state, {146, 48}, stage);
        }
        const drawing::Node node = harness.view.body().node;
        drawing::Image afresh(drawing::Size{stage.width, stage.height}, 1);
        drawing::Image cached(drawing::Size{stage.width, stage.height}, 1);
        drawing::render(node, afresh);
        drawing::render(node, cached, cache);
        ASSERT_EQ(std::memcmp(afresh.data(), cached.data(), static_cast<std::size_t>(afresh.strideBytes()) *
                                                                  static_cast<std::size_t>(afresh.pixelHeight())),
                  0);
    }
}

// The root view tells the panel where a frame can differ from the one before it, and the panel compares and sends
// only that box. Through a dictation on the passive stage at the overlay's 1x (the waveform's reveal, speech, a
// transcript revision, the palette, the loading glow and the hide), every pixel outside the box must be the pixel
// of the frame before, byte for byte.
TEST(OverlaySceneFrameCacheTest, FramesDifferFromTheFrameBeforeOnlyWhereTheirDrawingsSayTheyCan) {
    SceneHarness harness;
    const ScreenSize stage{420, 300};
    constexpr double scale = 1;
    OverlayVisualState state;
    state.scene = OverlayScene::compactCaptureStandard;
    state.waveform = speakingWaveform(harness.queue.uptime());
    harness.show(state, {146, 48}, stage);

    drawing::RenderCache cache;
    std::optional<drawing::Node> last;
    std::optional<drawing::Image> lastFrame;
    int toldInPart = 0;
    for (int frame = 0; frame < 120; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        harness.queue.advance(1.0 / 60);
        state.waveform->lastAudioLevelAt = harness.queue.uptime();
        if (frame == 40) state.waveform->palette = VoiceWaveformPalette::english;
        if (frame == 50) {
            state.scene = OverlayScene::expandedLiveTranscript;
            state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review", 3);
            state.transcriptLayout = OverlayTranscriptLayout{90, 74, 4, true};
        }
        if (frame == 60) state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review the roadmap", 4);
        if (frame == 80) {
            state.scene = OverlayScene::loading;
            state.loading = OverlayLoadingModel{"正在润色…", true};
        }
        if (frame == 105) state = OverlayVisualState{};
        const bool expanded = state.scene == OverlayScene::expandedLiveTranscript;
        harness.show(state, expanded ? ScreenSize{420, 148} : ScreenSize{146, 48}, stage);
        drawing::Node node = harness.view.body().node;
        drawing::Image image(drawing::Size{stage.width, stage.height}, scale);
        drawing::render(node, image, cache);
        if (last) {
            const int width = image.pixelWidth();
            const drawing::PixelBounds box = drawing::changedPixels(*last, node, scale, width, image.pixelHeight());
            if (!(box == drawing::PixelBounds{0, 0, width, image.pixelHeight()})) ++toldInPart;
            for (int y = 0; y < image.pixelHeight(); ++y) {
                for (int x = 0; x < width; ++x) {
                    const bool inside = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
                    const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x;
                    if (!inside && image.data()[at] != lastFrame->data()[at]) {
                        FAIL() << "pixel " << x << "," << y << " changed outside the box " << box.x << "," << box.y
                               << " " << box.width << "x" << box.height;
                    }
                }
            }
        }
        last = std::move(node);
        lastFrame = std::move(image);
    }
    EXPECT_GT(toldInPart, 60) << "the waveform's frames were told in part";
}

// The root view draws its frames through a frame sequence: into buffers that come back once the panel lets go of a
// frame, and, for a frame whose drawing differs from the last one's only within a box, by bringing such a buffer up
// to the last frame's pixels and redrawing that box. Through a dictation on the passive stage at the overlay's 1x,
// every frame must be the frame drawn whole afresh, byte for byte, and stay so while it is held, whether the panel
// lets go of each frame at once or holds the last few (a buffer then comes back several frames behind, or more
// than the boxes the sequence remembers).
TEST(OverlaySceneFrameCacheTest, FramesDrawnIntoReusedBuffersMatchFramesDrawnWhole) {
    for (const std::size_t held : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{12}}) {
        SCOPED_TRACE("frames held: " + std::to_string(held));
        SceneHarness harness;
        const ScreenSize stage{420, 300};
        constexpr double scale = 1;
        const std::size_t bytes = 420 * 4 * 300;
        OverlayVisualState state;
        state.scene = OverlayScene::compactCaptureStandard;
        state.waveform = speakingWaveform(harness.queue.uptime());
        harness.show(state, {146, 48}, stage);

        drawing::RenderCache cache;
        drawing::FrameSequence frames;
        std::optional<drawing::Node> last;
        // The frames the panel still holds, each with the pixels it had when drawn.
        std::deque<std::pair<std::shared_ptr<drawing::Image>, std::vector<std::uint32_t>>> holding;
        int drawnInPart = 0;
        for (int frame = 0; frame < 100; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            harness.queue.advance(1.0 / 60);
            state.waveform->lastAudioLevelAt = harness.queue.uptime();
            if (frame == 30) state.waveform->palette = VoiceWaveformPalette::english;
            if (frame == 40) {
                state.scene = OverlayScene::expandedLiveTranscript;
                state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review", 3);
                state.transcriptLayout = OverlayTranscriptLayout{90, 74, 4, true};
            }
            if (frame == 50) state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review the roadmap", 4);
            if (frame == 65) {
                state.scene = OverlayScene::loading;
                state.loading = OverlayLoadingModel{"正在润色…", true};
            }
            if (frame == 90) state = OverlayVisualState{};
            const bool expanded = state.scene == OverlayScene::expandedLiveTranscript;
            harness.show(state, expanded ? ScreenSize{420, 148} : ScreenSize{146, 48}, stage);
            drawing::Node node = harness.view.body().node;
            const drawing::FrameSequence::Frame drawn =
                frames.draw(node, last ? &*last : nullptr, drawing::Size{stage.width, stage.height}, scale, cache);
            const drawing::Image whole = drawnWhole(node, stage, scale);
            ASSERT_TRUE(sameAsDrawnWhole(*drawn.image, whole));
            if (drawn.changed) ++drawnInPart;
            holding.emplace_back(drawn.image, std::vector<std::uint32_t>(whole.data(), whole.data() + bytes / 4));
            if (holding.size() > held) holding.pop_front();
            for (const auto& [image, pixels] : holding) {
                ASSERT_EQ(std::memcmp(image->data(), pixels.data(), bytes), 0) << "a held frame was written";
            }
            last = std::move(node);
        }
        EXPECT_GT(drawnInPart, 50) << "the waveform's frames were drawn in part";
    }
}


// The expanded transcript while its reveal runs: the braille scramble changes the text every second frame and the
// waveform moves every frame, so the root's kept layer (the panel's surface and the transcript) is brought up to date
// within the text's changed lines. As the desktop draws it (1x on the passive stage) and cut to the surface at 2x,
// every frame drawn from the one before must be the frame drawn whole afresh, byte for byte.
TEST(OverlaySceneFrameCacheTest, ScrambleFramesOverTheKeptLayerMatchFramesDrawnWhole) {
    struct Case {
        std::string name;
        double scale;
        ScreenSize visual;
        ScreenSize stage;
    };
    const std::vector<Case> cases{{"on the passive stage", 1, {420, 107}, {420, 300}},
                                  {"cut to the surface", 2, {420, 148}, {420, 148}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SceneHarness harness;
        OverlayVisualState state = settledExpandedTranscript(harness, test.visual, test.stage);

        drawing::RenderCache cache;
        drawing::FrameSequence frames;
        std::optional<drawing::Node> last;
        const std::string more = " for the next quarter";
        int textChanges = 0;
        for (int frame = 0; frame < 90; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            if (frame % 30 == 0) {
                auto& unstable = state.transcript->unstableText;
                unstable = more.substr(0, unstable.size() + 6);
                ++state.transcript->revision;
            }
            harness.queue.advance(1.0 / 60);
            state.waveform->lastAudioLevelAt = harness.queue.uptime();
            harness.show(state, test.visual, test.stage);
            drawing::Node node = harness.view.body().node;
            const drawing::FrameSequence::Frame drawn = frames.draw(
                node, last ? &*last : nullptr, drawing::Size{test.stage.width, test.stage.height}, test.scale, cache);
            ASSERT_TRUE(sameAsDrawnWhole(*drawn.image, drawnWhole(node, test.stage, test.scale)));
            // The waveform stays the last child; only what lies under it tells a text change.
            if (last && rootChildren(*last).size() == rootChildren(node).size() && leadingChildrenDiffer(*last, node)) {
                ++textChanges;
            }
            last = std::move(node);
        }
        EXPECT_GT(textChanges, 20) << "the scramble changed the text under the waveform";
    }
}

// The collapse before the hide: the panel shrinks from the expanded transcript to the loading capsule a little every
// frame, so the root's children under the glow's sweep are new at each frame and the kept layer cannot serve. Drawn
// from the frame before within the changed box, as the desktop draws it (1x on the passive stage) and cut to the
// surface at 2x, every frame must be the frame drawn whole afresh, byte for byte: through the whole collapse and the
// steady sweep after it, and through a collapse a new dictation interrupts (the capsule grows back and speaks).
TEST(OverlaySceneFrameCacheTest, CollapseFramesDrawnInPartMatchFramesDrawnWhole) {
    struct Case {
        std::string name;
        double scale;
        ScreenSize stage;
        int interruptedAt;  // the collapse's frame at which a new dictation starts, or -1
    };
    const std::vector<Case> cases{{"whole collapse on the passive stage", 1, {420, 300}, -1},
                                  {"collapse interrupted, at 2x", 2, {420, 120}, 5}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SceneHarness harness;
        const ScreenSize expanded{420, 107};
        OverlayVisualState state = settledExpandedTranscript(harness, expanded, test.stage);

        drawing::RenderCache cache;
        drawing::FrameSequence frames;
        std::optional<drawing::Node> last;
        ScreenSize from = expanded;
        ScreenSize to{118, 51};
        int step = 0;  // frames since the size started to move towards `to`
        int newLeadingInPart = 0;
        for (int frame = 0; frame < 24; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            if (frame == 0) {
                state.scene = OverlayScene::loading;
                state.loading = OverlayLoadingModel{"正在润色…", true};
            }
            if (frame == test.interruptedAt) {
                state = OverlayVisualState{};
                state.scene = OverlayScene::compactCaptureStandard;
                state.waveform = speakingWaveform(harness.queue.uptime());
                from = {to.width + (from.width - to.width) * std::pow(0.7, step),
                        to.height + (from.height - to.height) * std::pow(0.7, step)};
                to = {146, 48};
                step = 0;
            }
            // Eased towards the target, on fractions of a point, as the panel's animation moves.
            const double left = std::pow(0.7, ++step);
            const ScreenSize size{to.width + (from.width - to.width) * left,
                                  to.height + (from.height - to.height) * left};
            harness.queue.advance(1.0 / 60);
            if (state.waveform) state.waveform->lastAudioLevelAt = harness.queue.uptime();
            harness.show(state, size, test.stage);
            drawing::Node node = harness.view.body().node;
            const drawing::FrameSequence::Frame drawn = frames.draw(
                node, last ? &*last : nullptr, drawing::Size{test.stage.width, test.stage.height}, test.scale, cache);
            ASSERT_TRUE(sameAsDrawnWhole(*drawn.image, drawnWhole(node, test.stage, test.scale)));
            if (last && drawn.changed && leadingChildrenDiffer(*last, node)) ++newLeadingInPart;
            last = std::move(node);
        }
        EXPECT_GT(newLeadingInPart, 10) << "frames with new children under the last were drawn in part";
    }
}

// The root view keeps its render cache from one show to the next, trimmed at each hide to its small entries, so a
// dictation's first frames find the dots' coverages, the clip's rows and the layouts the last one left. Two
// dictations (the speaking capsule, the expanded transcript with its scramble, the loading glow) are drawn through
// one cache, each through a new frame sequence, with the cache trimmed between them; the first hides after the
// loading glow or while it speaks. The next one is drawn on the same stage at the desktop's 1x or cut to the
// surface at 2x (entries found again), at 2x after 1x, on another stage
// whose panel stands elsewhere, and with the other palette (other colours through the same coverages). Every frame
// of both must be the frame drawn whole afresh, byte for byte.
TEST(OverlaySceneFrameCacheTest, FramesOfAShowAfterAHideThroughTheKeptCacheMatchFramesDrawnWhole) {
    struct Show {
        double scale;
        ScreenSize stage;
        VoiceWaveformPalette palette = VoiceWaveformPalette::chinese;
    };
    struct Case {
        std::string name;
        Show first;
        int firstFrames;  // 50 ends in the loading glow; fewer, while the capsule speaks
        Show second;
    };
    const Show passive{1, {420, 300}};
    const Show surface{2, {420, 148}};
    const std::vector<Case> cases{
        {"the same stage again at 1x, after the loading glow", passive, 50, passive},
        {"the same stage again at 1x, hidden while speaking", passive, 12, passive},
        {"the same stage again at 2x", surface, 50, surface},
        {"at 2x after 1x, hidden while speaking", passive, 12, {2, {420, 300}}},
        {"on another stage, hidden while speaking", passive, 12, {1, {400, 260}}},
        {"with the other palette, hidden while speaking", passive, 12, {1, {420, 300}, VoiceWaveformPalette::english}}};
    const auto dictate = [](SceneHarness& harness, drawing::RenderCache& cache, const Show& show, int frameCount) {
        OverlayVisualState state;
        state.scene = OverlayScene::compactCaptureStandard;
        state.waveform = speakingWaveform(harness.queue.uptime(), show.palette);
        drawing::FrameSequence frames;
        std::optional<drawing::Node> last;
        for (int frame = 0; frame < frameCount; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            harness.queue.advance(1.0 / 60);
            state.waveform->lastAudioLevelAt = harness.queue.uptime();
            if (frame == 15) {
                state.scene = OverlayScene::expandedLiveTranscript;
                state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review", 3);
                state.transcriptLayout = OverlayTranscriptLayout{90, 74, 4, true};
            }
            if (frame == 25) state.transcript = transcript("今天我们讨论一下新的产品发布计划，", "then review the roadmap", 4);
            if (frame == 35) {
                state.scene = OverlayScene::loading;
                state.loading = OverlayLoadingModel{"正在润色…", true};
            }
            const bool expanded = state.scene == OverlayScene::expandedLiveTranscript;
            harness.show(state, expanded ? ScreenSize{420, 148} : ScreenSize{146, 48}, show.stage);
            drawing::Node node = harness.view.body().node;
            const drawing::FrameSequence::Frame drawn = frames.draw(
                node, last ? &*last : nullptr, drawing::Size{show.stage.width, show.stage.height}, show.scale, cache);
            ASSERT_TRUE(sameAsDrawnWhole(*drawn.image, drawnWhole(node, show.stage, show.scale)));
            last = std::move(node);
        }
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SceneHarness harness;
        drawing::RenderCache cache;
        {
            SCOPED_TRACE("first show");
            dictate(harness, cache, test.first, test.firstFrames);
        }
        if (HasFatalFailure()) return;
        cache.trimForIdle();
        harness.show(OverlayVisualState{}, {146, 48}, test.first.stage);
        harness.settle(1.0);
        {
            SCOPED_TRACE("second show");
            dictate(harness, cache, test.second, 50);
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace kestrova
