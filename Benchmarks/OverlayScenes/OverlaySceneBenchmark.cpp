// One frame of the busiest overlay scene: the expanded live transcript (three visible lines of mixed Chinese and
// English under the top fade) with the speaking waveform, built from the state and drawn at 2x into a 420 x 148
// point image, as the display link does 60 times a second (with the cache the root view keeps while it draws).
// A second case draws it mid-reveal, with braille cells. The loading scene's frame draws the glow that travels
// along the surface's outline (several blurred strokes), as the overlay shows between the stop and the insertion.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"
#include "KestrovaHost/OverlayScenes/WaveformCanvasView.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace {

using namespace kestrova;

struct Scene {
    ManualMainQueue queue{1000};
    std::shared_ptr<WaveformAnimationEngine> engine = std::make_shared<WaveformAnimationEngine>();
    OverlaySceneView view{queue, engine, {}};
    OverlayVisualState state;
    const ScreenSize size{420, 148};

    Scene() {
        state.scene = OverlayScene::expandedLiveTranscript;
        WaveformSignalSnapshot waveform;
        waveform.isActive = true;
        waveform.inputLevel = 0.7;
        waveform.motionInputLevel = 0.5;
        waveform.isSpeaking = true;
        waveform.sessionID = "session";
        waveform.paletteFlashToken = "flash";
        state.waveform = waveform;
        RealtimeTranscriptSnapshot transcript;
        transcript.committedText = "今天我们讨论一下新的产品发布计划，然后 review the roadmap for the next quarter together，";
        transcript.unstableText = "再确认每个 milestone 的负责人和下一次开会的时间";
        transcript.revision = 1;
        state.transcript = transcript;
        state.transcriptLayout = OverlayTranscriptLayout{90, 74, 4, true};
        view.setInputs(state, size, size);
    }

    void speak() {
        queue.advance(1.0 / 60);
        state.waveform->lastAudioLevelAt = queue.uptime();
        view.setInputs(state, size, size);
    }
};

void BM_ExpandedTranscriptFrame(benchmark::State& benchmarkState) {
    Scene scene;
    scene.queue.runUntilIdle();
    scene.queue.advance(3); // growth and reveal finished
    drawing::Image image(drawing::Size{scene.size.width, scene.size.height}, 2);
    drawing::RenderCache cache;
    for (auto _ : benchmarkState) {
        scene.speak();
        image.clear();
        drawing::render(scene.view.body().node, image, cache);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_ExpandedTranscriptFrame)->Unit(benchmark::kMillisecond);

void BM_ExpandedTranscriptFrameWhileRevealing(benchmark::State& benchmarkState) {
    Scene scene;
    scene.queue.runUntilIdle();
    scene.queue.advance(0.5);
    drawing::Image image(drawing::Size{scene.size.width, scene.size.height}, 2);
    drawing::RenderCache cache;
    std::int64_t revision = 1;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        // A new revision restarts the reveal every 20 frames, so most frames show braille cells.
        if (scene.queue.uptime() > 0 && (++revision % 20) == 0) {
            scene.state.transcript->unstableText += "好";
            scene.state.transcript->revision = revision;
        }
        scene.speak();
        benchmarkState.ResumeTiming();
        image.clear();
        drawing::render(scene.view.body().node, image, cache);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_ExpandedTranscriptFrameWhileRevealing)->Unit(benchmark::kMillisecond);

// The parts of that frame on their own: the waveform canvas, and the transcript text under its fade.
void BM_WaveformCanvasOnly(benchmark::State& benchmarkState) {
    Scene scene;
    scene.queue.advance(3);
    drawing::Image image(drawing::Size{scene.size.width, scene.size.height}, 2);
    WaveformAnimationEngine engine;
    drawing::RenderCache cache;
    for (auto _ : benchmarkState) {
        scene.speak();
        const auto frame = engine.resolveFrame(scene.queue.uptime(), *scene.state.waveform);
        image.clear();
        drawing::render(WaveformVisualSlot::draw({210, 124}, 388, frame, *scene.state.waveform), image, cache);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_WaveformCanvasOnly)->Unit(benchmark::kMillisecond);

void BM_SurfaceAndTranscriptOnly(benchmark::State& benchmarkState) {
    Scene scene;
    scene.state.waveform.reset();
    scene.view.setInputs(scene.state, scene.size, scene.size);
    scene.queue.runUntilIdle();
    scene.queue.advance(3);
    drawing::Image image(drawing::Size{scene.size.width, scene.size.height}, 2);
    for (auto _ : benchmarkState) {
        image.clear();
        drawing::render(scene.view.body().node, image);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_SurfaceAndTranscriptOnly)->Unit(benchmark::kMillisecond);

// The loading scene at 1x into the whole 420 x 300 stage, as the overlay on the desktop draws it, once its surface has
// grown: the glow's resting ring and the sweep's full-outline glow are alike frame after frame, the sweep's mask
// moves with the clock.
void BM_LoadingFrame(benchmark::State& benchmarkState) {
    Scene scene;
    const ScreenSize stage{420, 300};
    OverlayVisualState loading;
    loading.scene = OverlayScene::loading;
    loading.loading = OverlayLoadingModel{"正在润色…", true};
    const ScreenSize visual{146, 48};
    scene.view.setInputs(loading, visual, stage);
    scene.queue.runUntilIdle();
    scene.queue.advance(3);
    drawing::Image image(drawing::Size{stage.width, stage.height}, 1);
    drawing::RenderCache cache;
    for (auto _ : benchmarkState) {
        scene.queue.advance(1.0 / 60);
        image.clear();
        drawing::render(scene.view.body().node, image, cache);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_LoadingFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
