// The screen capture on the real desktop: one display rectangle of 1000 x 800 points and one window (the editor),
// each beside its floor, a bare XGetImage of the same area on a connection of the benchmark's own, so the median of
// a capture reads against what the X server itself needs. The aim is a median of at most 15 ms for either capture.
// Then the text recognition of the captured window with the models loaded (aim: at most 400 ms), and the first use
// after a start, when the models still have to load: the screen reply's text from the long press on, and the held
// question's text from the release on after two seconds of speech, each with the models' load started at the gesture
// and (for the comparison) without. Run inside scripts/desktop-fixture.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Linux/X11ScreenCapture.h"
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"
#include "Support/BuildPaths.h"

namespace {

using namespace kestrova;

std::int32_t editorProcess() {
    const char* pid = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    return pid ? std::atoi(pid) : 0;
}

X11ScreenCapture& capture() {
    static std::unique_ptr<X11ScreenCapture> shared = X11ScreenCapture::connect(nullptr);
    return *shared;
}

std::optional<WindowListEntry> editorWindow() {
    const auto list = capture().onScreenWindowList();
    if (!list) return std::nullopt;
    for (const WindowListEntry& entry : *list) {
        if (entry.ownerProcessIdentifier == editorProcess() && entry.windowNumber && entry.bounds) return entry;
    }
    return std::nullopt;
}

// Ten repetitions in milliseconds, reported as their median beside the fastest and slowest, which tell a loaded
// machine's spread.
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double slowest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }
void tenRepetitions(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly();
    benchmark->ComputeStatistics("min", fastest)->ComputeStatistics("max", slowest);
}

// A bare read of a root rectangle, as the floor of a capture of it.
void bareRead(benchmark::State& state, int x, int y, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return state.SkipWithError("no X server");
    for (auto _ : state) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        benchmark::DoNotOptimize(image);
        if (image) XDestroyImage(image);
    }
    XCloseDisplay(display);
}

void DisplayRectangle1000x800(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    DisplayCaptureRequest request;
    request.displayID = 1;
    request.sourceRect = {100, 0, 1000, 800};
    request.outputWidth = 1000;
    request.outputHeight = 800;
    for (auto _ : state) {
        auto image = capture().captureDisplay(request);
        if (!image) return state.SkipWithError("the capture failed");
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(DisplayRectangle1000x800)->UseRealTime()->Apply(tenRepetitions);

void DisplayRectangle1000x800Floor(benchmark::State& state) { bareRead(state, 100, 0, 1000, 800); }
BENCHMARK(DisplayRectangle1000x800Floor)->UseRealTime()->Apply(tenRepetitions);

void EditorWindow(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    const auto editor = editorWindow();
    if (!editor) return state.SkipWithError("the editor's window is not listed");
    WindowCaptureRequest request;
    request.windowID = *editor->windowNumber;
    request.outputWidth = static_cast<std::int64_t>(editor->bounds->width);
    request.outputHeight = static_cast<std::int64_t>(editor->bounds->height);
    state.SetLabel(std::to_string(request.outputWidth) + " x " + std::to_string(request.outputHeight));
    for (auto _ : state) {
        auto image = capture().captureWindow(request);
        if (!image) return state.SkipWithError("the capture failed");
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(EditorWindow)->UseRealTime()->Apply(tenRepetitions);

void EditorWindowFloor(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    const auto editor = editorWindow();
    if (!editor) return state.SkipWithError("the editor's window is not listed");
    bareRead(state, int(editor->bounds->x), int(editor->bounds->y), int(editor->bounds->width),
             int(editor->bounds->height));
}
BENCHMARK(EditorWindowFloor)->UseRealTime()->Apply(tenRepetitions);

// The languages the screen captures recognise.
TextRecognitionRequest screenText() {
    TextRecognitionRequest request;
    request.recognitionLanguages = {"zh-Hans", "zh-Hant", "en-US"};
    return request;
}

std::unique_ptr<TesseractTextRecognizer> freshRecognizer() {
    TesseractTextRecognizer::Options options;
    options.moduleFolders = {kestrova::testing::buildPath(KESTROVA_TEXT_RECOGNITION_MODULE_FOLDER)};
    return std::make_unique<TesseractTextRecognizer>(options);
}

std::size_t recognizeNow(TextRecognizer& recognizer, std::shared_ptr<const drawing::Image> image) {
    std::promise<std::size_t> lines;
    recognizer.recognize(std::move(image), screenText(),
                         [&](std::vector<RecognizedTextObservation> observations, std::exception_ptr error) {
                             if (error) lines.set_exception(error);
                             else lines.set_value(observations.size());
                         });
    return lines.get_future().get();
}

std::shared_ptr<const drawing::Image> editorImage() {
    const auto editor = editorWindow();
    if (!editor) return nullptr;
    WindowCaptureRequest request;
    request.windowID = *editor->windowNumber;
    request.outputWidth = static_cast<std::int64_t>(editor->bounds->width);
    request.outputHeight = static_cast<std::int64_t>(editor->bounds->height);
    return capture().captureWindow(request);
}

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The editor's window captured and read with the models loaded: what every screen reply but the first pays.
void EditorWindowText(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    static std::unique_ptr<TesseractTextRecognizer> recognizer = freshRecognizer();
    recognizer->preload(screenText().recognitionLanguages);
    std::size_t lines = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const double before = processCPUSeconds();
        auto image = editorImage();
        if (!image) return state.SkipWithError("the capture failed");
        lines = recognizeNow(*recognizer, std::move(image));
        cpuSeconds += processCPUSeconds() - before;
    }
    state.counters["lines"] = static_cast<double>(lines);
    // The engine works on threads of its own: the process's CPU time tells its cost apart from the machine's load.
    state.counters["cpu_ms"] = benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(EditorWindowText)->UseRealTime()->Apply(tenRepetitions);

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The first screen reply after a start: from the long press, the window is captured and read while the user speaks.
// Argument 1: the models' load started at the gesture (as the program does); 0: left to the first recognition.
void FirstScreenReplyTextFromTheLongPress(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    for (auto _ : state) {
        auto recognizer = freshRecognizer();
        const auto gesture = Clock::now();
        if (state.range(0)) recognizer->prepare(screenText());
        auto image = editorImage();
        if (!image) return state.SkipWithError("the capture failed");
        recognizeNow(*recognizer, std::move(image));
        state.SetIterationTime(secondsSince(gesture));
    }
}
BENCHMARK(FirstScreenReplyTextFromTheLongPress)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)
    ->Apply(tenRepetitions);

// A question held over a dragged region: its text is read at the release, after the user spoke (two seconds here).
// Timed from the release. Argument 0: the first question after a start, the models loaded at the first recognition;
// 1: the first question, their load started at the gesture (as the program does); 2: a later question.
void HeldQuestionTextFromTheRelease(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    static std::unique_ptr<TesseractTextRecognizer> loaded;
    if (state.range(0) == 2 && !loaded) {
        loaded = freshRecognizer();
        loaded->preload(screenText().recognitionLanguages);
    }
    for (auto _ : state) {
        std::unique_ptr<TesseractTextRecognizer> fresh = state.range(0) == 2 ? nullptr : freshRecognizer();
        TesseractTextRecognizer& recognizer = fresh ? *fresh : *loaded;
        if (state.range(0) == 1) recognizer.prepare(screenText());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto release = Clock::now();
        auto image = editorImage();
        if (!image) return state.SkipWithError("the capture failed");
        recognizeNow(recognizer, std::move(image));
        state.SetIterationTime(secondsSince(release));
    }
}
BENCHMARK(HeldQuestionTextFromTheRelease)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)
    ->Apply(tenRepetitions);

} // namespace

BENCHMARK_MAIN();
