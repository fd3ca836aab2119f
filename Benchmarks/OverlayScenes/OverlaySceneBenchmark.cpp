// One frame of the busiest overlay scene: the expanded live transcript (three visible lines of mixed Chinese and
// English under the top fade) with the speaking waveform, built from the state and drawn at 2x into a 420 x 148
// point image, as the display link does 60 times a second (with the cache the root view keeps while it draws).
// A second case draws it mid-reveal, with braille cells. The loading scene's frame draws the glow that travels
// along the surface's outline (several blurred strokes), as the overlay shows between the stop and the insertion.
// The dictation case plays one dictation through the hosted overlay as the session drives it on the desktop (1x
// into its panel, the root view's 60 Hz timer, audio levels every 40 ms, partial transcripts, the final, the
// loading glow, the hide) and counts the frames sent and what each cost; its paced case plays the same dictation
// with the thread sleeping a display interval after each frame, as on the desktop, beside the same frames back to
// back in the same run.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Memory.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/Display/TextMeasurer.h"
#include "KestrovaHost/OverlayScenes/WaveformCanvasView.h"
#include "KestrovaPlatform/Drawing/DrawingFrames.h"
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

// The expanded transcript as the overlay on the desktop shows it at 1x: two lines of text at rest.
void showTwoLines(Scene& scene) {
    scene.state.transcriptLayout = OverlayTranscriptLayout{41, 41, 2, false};
    scene.state.transcript->committedText = "今天我们讨论一下新的产品发布计划，然后 review the roadmap";
    scene.state.transcript->unstableText.clear();
}

// Frames of the expanded transcript as the overlay on the desktop sends them: 1x into the whole 420 x 300 stage,
// each built from the state and drawn from the one before it (only where it changed), while the speaking waveform
// moves. Before each frame, `revise` may give the transcript a new revision (it is told the frame's number).
template <typename Revise>
void transcriptFramesInPart(benchmark::State& benchmarkState, Scene& scene, ScreenSize visual, const Revise& revise) {
    const ScreenSize stage{420, 300};
    scene.view.setInputs(scene.state, visual, stage);
    scene.queue.runUntilIdle();
    scene.queue.advance(3);
    drawing::RenderCache cache;
    drawing::FrameSequence frames;
    std::optional<drawing::Node> last;
    std::int64_t frame = 0;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        revise(frame++);
        scene.queue.advance(1.0 / 60);
        scene.state.waveform->lastAudioLevelAt = scene.queue.uptime();
        scene.view.setInputs(scene.state, visual, stage);
        benchmarkState.ResumeTiming();
        drawing::Node node = scene.view.body().node;
        const drawing::FrameSequence::Frame drawn =
            frames.draw(node, last ? &*last : nullptr, drawing::Size{stage.width, stage.height}, 1, cache);
        benchmark::DoNotOptimize(drawn.image->data());
        last = std::move(node);
    }
}

// Two lines at rest. In the first case the reveal is running (a new revision every 20 frames, as partial
// transcripts come in); the second, the floor, has the same text at rest, so its frames change only in the
// waveform. Whole cycles of the text (seven revisions of 20 frames) are timed, so every run times the same frames.
void expandedTranscriptFramesInPart(benchmark::State& benchmarkState, bool revealing) {
    Scene scene;
    showTwoLines(scene);
    const std::string more = " for the next quarter";
    transcriptFramesInPart(benchmarkState, scene, {420, 107}, [&](std::int64_t frame) {
        if (!revealing || frame % 20 != 0) return;
        // Grows by a word at a time, and starts again so the text stays within two lines.
        auto& unstable = scene.state.transcript->unstableText;
        unstable = unstable.size() >= more.size() ? std::string() : more.substr(0, unstable.size() + 4);
        ++scene.state.transcript->revision;
    });
}
void BM_ExpandedTranscriptRevealFramesInPart(benchmark::State& benchmarkState) {
    expandedTranscriptFramesInPart(benchmarkState, true);
}
BENCHMARK(BM_ExpandedTranscriptRevealFramesInPart)->Unit(benchmark::kMillisecond)->Iterations(1400);
void BM_ExpandedTranscriptStillFramesInPart(benchmark::State& benchmarkState) {
    expandedTranscriptFramesInPart(benchmarkState, false);
}
BENCHMARK(BM_ExpandedTranscriptStillFramesInPart)->Unit(benchmark::kMillisecond)->Iterations(1400);

// The transcript of the desktop benchmark's dictation as the overlay there shows it: one line of English that the
// recogniser's partials grow by words, "please", "please meet me", "please meet me at three", 15 frames apart
// (240 ms), so each reveal's braille cells flicker and settle while the next words come. Whole cycles of the three
// revisions are timed.
void BM_DesktopTranscriptRevealFrames(benchmark::State& benchmarkState) {
    Scene scene;
    const std::array<std::string, 3> partials{"please", "please meet me", "please meet me at three"};
    scene.state.transcriptLayout = OverlayTranscriptLayout{28, 28, 1, false};
    scene.state.transcript->committedText.clear();
    scene.state.transcript->unstableText = partials.back();
    constexpr std::int64_t framesPerPartial = 15;
    transcriptFramesInPart(benchmarkState, scene, {420, 102}, [&](std::int64_t frame) {
        if (frame % framesPerPartial != 0) return;
        scene.state.transcript->unstableText = partials[(frame / framesPerPartial) % partials.size()];
        ++scene.state.transcript->revision;
    });
}
BENCHMARK(BM_DesktopTranscriptRevealFrames)->Unit(benchmark::kMillisecond)->Iterations(15 * 3 * 30);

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
// The loading scene shown in a surface of 146 x 48 on the 420 x 300 stage, its glow's start over.
OverlayVisualState showLoading(Scene& scene, ScreenSize stage) {
    OverlayVisualState loading;
    loading.scene = OverlayScene::loading;
    loading.loading = OverlayLoadingModel{"正在润色…", true};
    scene.view.setInputs(loading, {146, 48}, stage);
    scene.queue.runUntilIdle();
    scene.queue.advance(3);
    return loading;
}

// Composing alone: the tree a frame hands the renderer, built from the state at each tick of the 60 Hz timer, as
// the overlay on the desktop composes it (the whole 420 x 300 stage), without drawing it. The scenes of a
// dictation: the compact capture while the user speaks, the expanded transcript while its reveal runs (a new
// revision every 20 frames), and the loading glow. The floor is the waveform engine's own step for the same
// ticks, which every composed frame with a waveform takes and composing cannot leave out.
enum class ComposedScene { compactCapture, expandedTranscript, loading, engineOnly };
void composeFrames(benchmark::State& benchmarkState, ComposedScene composed) {
    // The heap keeps its pages between frames, as it does while the overlay's timer runs.
    const memory::FrameDrawingAllocations allocations;
    Scene scene;
    const ScreenSize stage{420, 300};
    ScreenSize visual{420, 107};
    if (composed == ComposedScene::loading) {
        showLoading(scene, stage);
        visual = {146, 48};
    } else {
        if (composed != ComposedScene::expandedTranscript) {
            scene.state.scene = OverlayScene::compactCaptureStandard;
            scene.state.transcript.reset();
            scene.state.transcriptLayout.reset();
            visual = VoiceWaveformDisplayPolicy::compactPanelSize;
        } else {
            scene.state.transcriptLayout = OverlayTranscriptLayout{41, 41, 2, false};
            scene.state.transcript->committedText = "今天我们讨论一下新的产品发布计划，然后 review the roadmap";
            scene.state.transcript->unstableText.clear();
        }
        scene.view.setInputs(scene.state, visual, stage);
        scene.queue.runUntilIdle();
        scene.queue.advance(3);
    }
    const std::string more = " for the next quarter";
    std::int64_t frame = 0;
    for (auto _ : benchmarkState) {
        benchmarkState.PauseTiming();
        if (composed == ComposedScene::expandedTranscript && frame % 20 == 0) {
            auto& unstable = scene.state.transcript->unstableText;
            unstable = unstable.size() >= more.size() ? std::string() : more.substr(0, unstable.size() + 4);
            ++scene.state.transcript->revision;
        }
        ++frame;
        scene.queue.advance(1.0 / 60);
        if (composed != ComposedScene::loading) {
            scene.state.waveform->lastAudioLevelAt = scene.queue.uptime();
            scene.state.waveform->inputLevel = 0.3 + 0.4 * static_cast<double>((frame * 7) % 10) / 10.0;
            scene.view.setInputs(scene.state, visual, stage);
        }
        benchmarkState.ResumeTiming();
        if (composed == ComposedScene::engineOnly) {
            benchmark::DoNotOptimize(scene.engine->resolveFrame(scene.queue.uptime(), *scene.state.waveform));
        } else {
            drawing::Node node = scene.view.body().node;
            benchmark::DoNotOptimize(&node);
        }
    }
}
void BM_ComposeCompactCaptureFrame(benchmark::State& benchmarkState) {
    composeFrames(benchmarkState, ComposedScene::compactCapture);
}
BENCHMARK(BM_ComposeCompactCaptureFrame)->Unit(benchmark::kMicrosecond)->Iterations(1400);
void BM_ComposeExpandedTranscriptFrame(benchmark::State& benchmarkState) {
    composeFrames(benchmarkState, ComposedScene::expandedTranscript);
}
BENCHMARK(BM_ComposeExpandedTranscriptFrame)->Unit(benchmark::kMicrosecond)->Iterations(1400);
void BM_ComposeLoadingFrame(benchmark::State& benchmarkState) {
    composeFrames(benchmarkState, ComposedScene::loading);
}
BENCHMARK(BM_ComposeLoadingFrame)->Unit(benchmark::kMicrosecond)->Iterations(1400);
void BM_ComposeFloorWaveformEngineStep(benchmark::State& benchmarkState) {
    composeFrames(benchmarkState, ComposedScene::engineOnly);
}
BENCHMARK(BM_ComposeFloorWaveformEngineStep)->Unit(benchmark::kMicrosecond)->Iterations(1400);

void BM_LoadingFrame(benchmark::State& benchmarkState) {
    Scene scene;
    const ScreenSize stage{420, 300};
    showLoading(scene, stage);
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

// The loading scene while the panel's size changes (the morph into it and back): each frame has a new outline, so
// the glow's angular-gradient strokes and blurs are drawn afresh (the overlay's most costly frames).
void BM_LoadingMorphFrame(benchmark::State& benchmarkState) {
    Scene scene;
    const ScreenSize stage{420, 300};
    const OverlayVisualState loading = showLoading(scene, stage);
    drawing::Image image(drawing::Size{stage.width, stage.height}, 1);
    drawing::RenderCache cache;
    int frame = 0;
    for (auto _ : benchmarkState) {
        scene.view.setInputs(loading, {132.0 + (frame++ % 40) * 0.37, 48}, stage);
        scene.queue.advance(1.0 / 60);
        image.clear();
        drawing::render(scene.view.body().node, image, cache);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_LoadingMorphFrame)->Unit(benchmark::kMillisecond);

// The frames while the panel changes shape between scenes, as the overlay on the desktop draws them (1x into the
// whole 420 x 300 stage, each from the one before): the expansion when the transcript appears (the compact capture
// grows into the expanded transcript) and the collapse into the loading capsule at the stop (the expanded
// transcript shrinks into the loading glow). Each cycle rests in the first scene (a frame drawn untimed, as the
// overlay drew it before), then the 17 frames of the morph are timed; every run times whole cycles.
enum class PanelMorph { expansion, collapseIntoLoading };
void panelMorphFrames(benchmark::State& benchmarkState, PanelMorph morph) {
    Scene scene;
    const ScreenSize stage{420, 300};
    const ScreenSize expanded{420, 107};
    showTwoLines(scene);
    OverlayVisualState compact = scene.state;
    compact.scene = OverlayScene::compactCaptureStandard;
    compact.transcript.reset();
    compact.transcriptLayout.reset();
    OverlayVisualState loading;
    loading.scene = OverlayScene::loading;
    loading.loading = OverlayLoadingModel{"正在润色…", true};
    drawing::RenderCache cache;
    drawing::FrameSequence frames;
    std::optional<drawing::Node> last;
    const auto drawFrame = [&] {
        drawing::Node node = scene.view.body().node;
        const drawing::FrameSequence::Frame drawn =
            frames.draw(node, last ? &*last : nullptr, drawing::Size{stage.width, stage.height}, 1, cache);
        benchmark::DoNotOptimize(drawn.image->data());
        last = std::move(node);
    };
    const auto speak = [&](OverlayVisualState& state) {
        if (!state.waveform) return;
        state.waveform->lastAudioLevelAt = scene.queue.uptime();
    };
    constexpr int framesPerMorph = 17;
    std::int64_t frame = 0;
    for (auto _ : benchmarkState) {
        if (frame % framesPerMorph == 0) {
            benchmarkState.PauseTiming();
            if (morph == PanelMorph::expansion) {
                speak(compact);
                scene.view.setInputs(compact, VoiceWaveformDisplayPolicy::compactPanelSize, stage);
            } else {
                speak(scene.state);
                scene.view.setInputs(scene.state, expanded, stage);
            }
            scene.queue.runUntilIdle();
            scene.queue.advance(3);
            drawFrame();
            scene.queue.advance(1.0 / 60);
            if (morph == PanelMorph::expansion) {
                speak(scene.state);
                scene.view.setInputs(scene.state, expanded, stage);
            } else {
                scene.view.setInputs(loading, {146, 48}, stage);
            }
            benchmarkState.ResumeTiming();
        } else {
            benchmarkState.PauseTiming();
            scene.queue.advance(1.0 / 60);
            if (morph == PanelMorph::expansion) {
                speak(scene.state);
                scene.view.setInputs(scene.state, expanded, stage);
            }
            benchmarkState.ResumeTiming();
        }
        ++frame;
        drawFrame();
    }
}
void BM_ExpansionMorphFrames(benchmark::State& benchmarkState) {
    panelMorphFrames(benchmarkState, PanelMorph::expansion);
}
BENCHMARK(BM_ExpansionMorphFrames)->Unit(benchmark::kMillisecond)->Iterations(17 * 20);
void BM_CollapseIntoLoadingFrames(benchmark::State& benchmarkState) {
    panelMorphFrames(benchmarkState, PanelMorph::collapseIntoLoading);
}
BENCHMARK(BM_CollapseIntoLoadingFrames)->Unit(benchmark::kMillisecond)->Iterations(17 * 20);

// One dictation on the overlay: 1.6 s of speech (a level every 40 ms, a longer partial transcript every 320 ms),
// the final, 0.1 s of loading and the hide as the text goes in, then the fade; the main queue's clock moves in
// steps of 4 ms, so the timer fires as it would. `afterFrame` runs after each step that sent a frame.
class OverlayDictation {
public:
    OverlayDictation() : folder_(makeFolder()), logger_(folder_ / "VoiceOverlay.jsonl", clock_) {
        VoiceOverlayHostServices services;
        services.mainQueue = &queue_;
        services.display = std::make_shared<SimulatedDisplay>();
        services.textMeasurer = std::make_shared<PangoTextMeasurer>();
        services.clock = &clock_;
        services.diagnosticsLogger = &logger_;
        overlay_ = VoiceOverlayHostController::create(std::move(services), {}, {}, {}, {}, false);
        overlay_->startDrawingFrames(1);
    }
    ~OverlayDictation() {
        logger_.waitUntilIdle();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::int64_t frameCount() const { return static_cast<const SimulatedPanel&>(*overlay_->panel()).frameCount(); }

    // Plays one dictation; `endPhase(0…2)` marks the end of the speech, the stop and the landing.
    void play(const std::function<void(std::size_t)>& endPhase, const std::function<void()>& afterFrame) {
        const auto step = [&](double seconds) {
            for (double left = seconds; left > 1e-9; left -= 0.004) {
                const std::int64_t sent = frameCount();
                queue_.advance(std::min(left, 0.004));
                if (frameCount() != sent) afterFrame();
            }
        };
        const std::string sentence = "今天我们讨论一下新的产品发布计划，然后 review the roadmap for the next quarter together";
        overlay_->setDiagnosticSessionID("session-" + std::to_string(++session_));
        overlay_->showOverlay(std::nullopt);
        RealtimeTranscriptSnapshot transcript;
        for (int tick = 0; tick < 40; ++tick) {
            overlay_->apply(VoiceRealtimeEvent::audioLevelUpdated(0.3 + 0.4 * ((tick * 7) % 10) / 10.0));
            if (tick % 8 == 7) {
                transcript.unstableText = sentence.substr(0, std::min<std::size_t>(sentence.size(), 12 * (tick + 1)));
                ++transcript.revision;
                overlay_->syncRealtimeTranscript(transcript);
                overlay_->apply(VoiceRealtimeEvent::partialTranscript(transcript.unstableText, false));
            }
            step(0.04);
        }
        endPhase(0);
        transcript.committedText = sentence;
        transcript.unstableText.clear();
        ++transcript.revision;
        overlay_->syncRealtimeTranscript(transcript);
        overlay_->apply(VoiceRealtimeEvent::finalTranscript(sentence));
        overlay_->showLoading("正在润色…", std::nullopt);
        step(0.1);
        endPhase(1);
        overlay_->showInsertedText(sentence);
        step(1.0);
        endPhase(2);
    }

private:
    static std::filesystem::path makeFolder() {
        char folderTemplate[] = "/tmp/kestrova-overlay-benchmark-XXXXXX";
        return ::mkdtemp(folderTemplate);
    }

    std::filesystem::path folder_;
    ManualMainQueue queue_{1000};
    ManualClock clock_;
    VoiceOverlayDiagnosticsLogger logger_;
    std::shared_ptr<VoiceOverlayHostController> overlay_;
    int session_ = 0;
};

// Time per dictation; frames sent and milliseconds per sent frame.
void BM_DictationOnTheOverlay(benchmark::State& benchmarkState) {
    OverlayDictation dictation;
    std::int64_t frames = 0;
    double frameMilliseconds = 0;
    // Milliseconds and frames of each phase: speech (the waveform, the transcript growing), the stop (the final
    // and the morph into loading), and the text landing (the loading glow's end, the morph back and the hide).
    std::array<double, 3> phaseMilliseconds{};
    std::array<std::int64_t, 3> phaseFrames{};
    for (auto _ : benchmarkState) {
        const std::int64_t sentBefore = dictation.frameCount();
        const auto started = std::chrono::steady_clock::now();
        auto phaseStarted = started;
        std::int64_t phaseSentBefore = sentBefore;
        dictation.play(
            [&](std::size_t phase) {
                const auto now = std::chrono::steady_clock::now();
                phaseMilliseconds[phase] += std::chrono::duration<double, std::milli>(now - phaseStarted).count();
                phaseFrames[phase] += dictation.frameCount() - phaseSentBefore;
                phaseStarted = now;
                phaseSentBefore = dictation.frameCount();
            },
            [] {});
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        frames += dictation.frameCount() - sentBefore;
        frameMilliseconds += elapsed;
    }
    benchmarkState.counters["frames_per_dictation"] =
        static_cast<double>(frames) / static_cast<double>(benchmarkState.iterations());
    benchmarkState.counters["ms_per_frame"] = frames > 0 ? frameMilliseconds / static_cast<double>(frames) : 0;
    const char* phaseNames[] = {"speech", "stop", "landing"};
    for (std::size_t phase = 0; phase < 3; ++phase) {
        benchmarkState.counters[std::string(phaseNames[phase]) + "_ms"] =
            phaseMilliseconds[phase] / static_cast<double>(benchmarkState.iterations());
        benchmarkState.counters[std::string(phaseNames[phase]) + "_frames"] =
            static_cast<double>(phaseFrames[phase]) / static_cast<double>(benchmarkState.iterations());
    }
}
BENCHMARK(BM_DictationOnTheOverlay)->Unit(benchmark::kMillisecond);

double threadCPUMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The same dictation's frames as the desktop runs them: the thread sleeps a display interval after each frame, so
// every frame starts after a sleep, on whatever the core and its caches hold by then. Per iteration the dictation is
// played once back to back (the floor) and once paced, and the thread's own CPU time of each is kept (the sleeps
// left out); min / median / max of each and the median ratio.
void BM_DictationOnTheOverlayPaced(benchmark::State& benchmarkState) {
    OverlayDictation dictation;
    std::vector<double> backToBack, paced;
    const auto playMeasured = [&](const std::function<void()>& afterFrame) {
        double spent = 0;
        double since = threadCPUMilliseconds();
        dictation.play([](std::size_t) {},
                       [&] {
                           spent += threadCPUMilliseconds() - since;
                           afterFrame();
                           since = threadCPUMilliseconds();
                       });
        return spent + (threadCPUMilliseconds() - since);
    };
    for (auto _ : benchmarkState) {
        backToBack.push_back(playMeasured([] {}));
        paced.push_back(playMeasured([] { std::this_thread::sleep_for(std::chrono::microseconds(16667)); }));
    }
    const auto report = [&](const std::string& name, std::vector<double> values) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        benchmarkState.counters[name + "_min_ms"] = values.front();
        benchmarkState.counters[name + "_median_ms"] = values[values.size() / 2];
        benchmarkState.counters[name + "_max_ms"] = values.back();
        return values[values.size() / 2];
    };
    const double floor = report("back_to_back", backToBack);
    const double figure = report("paced", paced);
    benchmarkState.counters["paced_ratio"] = floor > 0 ? figure / floor : 0;
}
BENCHMARK(BM_DictationOnTheOverlayPaced)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
