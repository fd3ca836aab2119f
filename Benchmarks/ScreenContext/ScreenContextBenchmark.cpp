// The screen reply's slow step is text recognition of the captured window. This measures, apart, loading the
// models (once per process) and recognising a 1000 x 800 chat window with the engine already loaded.
#include <benchmark/benchmark.h>

#include <ctime>
#include <future>

#include "KestrovaHost/ScreenContext/Internal/ScreenContextAwaits.h"
#include "KestrovaHost/ScreenContext/ScreenCaptureShim.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"
#include "Support/AwaitableRunner.h"
#include "Support/SimulatedChatWindow.h"
#include "Support/BuildPaths.h"

namespace {

using namespace kestrova;

// Turns the callback into a blocking call. Capturing the promise by reference works because this
// function does not return before the callback has filled it. The callback must come exactly once:
// without it the wait never ends, and a second one would make the promise throw. A recognition
// error is rethrown to the caller.
std::vector<RecognizedTextObservation> recognizeNow(TextRecognizer& recognizer,
                                                    std::shared_ptr<const drawing::Image> image) {
    std::promise<std::vector<RecognizedTextObservation>> promise;
    recognizer.recognize(std::move(image), screencontext::screenTextRequest(),
                         [&](std::vector<RecognizedTextObservation> observations, std::exception_ptr error) {
                             if (error) promise.set_exception(error);
                             else promise.set_value(std::move(observations));
                         });
    return promise.get_future().get();
}

// Sums the CPU time of all the process's threads, so only the difference of two readings is
// useful. Seconds and nanoseconds are joined: 2 s and 500,000,000 ns give 2.5.
double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The simulated desktop and window need to live only until the capture has finished; the returned
// image is shared and outlives them.
std::shared_ptr<const drawing::Image> chatWindowImage() {
    ManualMainQueue queue;
    SimulatedDesktop desktop(queue);
    SimulatedDisplay display;
    const testing::SimulatedChatWindow chat(desktop);
    SimulatedScreenCapture capture(desktop, display, 1);
    return kestrova::testing::runAwaitable(ScreenCaptureShim::captureWindow(capture, static_cast<std::uint32_t>(chat.window)));
}

// The engine module built beside the program.
TesseractTextRecognizer::Options recognizerOptions() {
    TesseractTextRecognizer::Options options;
    options.moduleFolders = {kestrova::testing::buildPath(KESTROVA_TEXT_RECOGNITION_MODULE_FOLDER)};
    return options;
}

void BM_LoadRecognitionModels(benchmark::State& state) {
    for (auto _ : state) {
        // A new recogniser in each iteration makes the models load again; its destruction is timed
        // too. The iteration count is fixed at two to keep this slow step short.
        TesseractTextRecognizer recognizer(recognizerOptions());
        recognizer.preload(screencontext::screenTextRequest().recognitionLanguages);
    }
}
BENCHMARK(BM_LoadRecognitionModels)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RecognizeChatWindow(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count. The
    // static recogniser stays alive between those calls, so the engine is not rebuilt for each.
    static TesseractTextRecognizer recognizer(recognizerOptions());
    recognizer.preload(screencontext::screenTextRequest().recognitionLanguages);
    const auto image = chatWindowImage();
    std::size_t lines = 0;
    // The engine works on threads of its own: the process's CPU time tells its cost apart from the machine's load.
    double cpuSeconds = 0;
    for (auto _ : state) {
        const double before = processCPUSeconds();
        // Overwritten each time, so the counter reports the last iteration's lines and not a
        // total.
        lines = recognizeNow(recognizer, image).size();
        cpuSeconds += processCPUSeconds() - before;
    }
    state.counters["lines"] = static_cast<double>(lines);
    // The total is divided by the number of iterations: 0.6 s over 3 iterations is shown as 200
    // ms.
    state.counters["cpu_ms"] = benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
}
// This thread mostly sleeps until the result arrives, so its own CPU time would say little about
// the recognition.
BENCHMARK(BM_RecognizeChatWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
