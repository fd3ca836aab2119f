// The screen capture on the real desktop: one display rectangle of 1000 x 800 points and one window (the editor),
// each beside its floor, a bare XGetImage of the same area on a connection of the benchmark's own, so the median of
// a capture reads against what the X server itself needs. The aim is a median of at most 15 ms for either capture.
// Run inside scripts/desktop-fixture.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "KestrovaPlatform/Linux/X11ScreenCapture.h"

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
BENCHMARK(DisplayRectangle1000x800)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void DisplayRectangle1000x800Floor(benchmark::State& state) { bareRead(state, 100, 0, 1000, 800); }
BENCHMARK(DisplayRectangle1000x800Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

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
BENCHMARK(EditorWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void EditorWindowFloor(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    const auto editor = editorWindow();
    if (!editor) return state.SkipWithError("the editor's window is not listed");
    bareRead(state, int(editor->bounds->x), int(editor->bounds->y), int(editor->bounds->width),
             int(editor->bounds->height));
}
BENCHMARK(EditorWindowFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();
