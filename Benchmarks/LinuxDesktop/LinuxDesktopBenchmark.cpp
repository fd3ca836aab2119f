// The real desktop's costs on the paths a dictation takes: reading the front application's focused field (on the
// editor, and on a window whose tree holds about 10,000 nodes; the aim is a median of at most 20 ms, which holds
// once the element that has the focus is known from the focus events), and a paste from taking the clipboard to
// seeing the text in the field. Run inside scripts/desktop-fixture.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"

namespace {

using namespace kestrova;

// Gives 0 when the variable is missing, and also when its text has no leading number, since atoi
// then yields 0. The benchmarks take 0 as "no fixture" and skip themselves.
std::int32_t editorProcess() {
    const char* pid = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    return pid ? std::atoi(pid) : 0;
}

// Tries the condition on the calling thread until it holds or the time is up. A try already under
// way at the deadline is not cut short, so the wait can outlast `seconds`; with 0 seconds the
// condition is not tried at all.
bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct Desktop {
    std::unique_ptr<X11Workspace> workspace = X11Workspace::connect();
    // Declared after the workspace so that it is destroyed first: its callback keeps a bare
    // pointer into the workspace. Stays null when no workspace connected.
    std::unique_ptr<AtspiAccessibility> ax;
    Desktop() {
        if (workspace) {
            X11Workspace* front = workspace.get();
            ax = std::make_unique<AtspiAccessibility>([front] { return front->frontmostProcessIdentifier(); });
        }
    }
    // The whole read a dictation makes first: the front application's focused element and its text.
    std::optional<std::string> focusedText(std::int32_t process) {
        // None covers both no answer and an answer of another type. An empty field still counts as
        // read: it gives an empty string, not none.
        auto focused = ax->copyAttributeValue(ax->applicationElement(process), "AXFocusedUIElement");
        if (!focused || !focused->get<AccessibilityElement>()) return std::nullopt;
        auto value = ax->copyAttributeValue(*focused->get<AccessibilityElement>(), "AXValue");
        if (!value || !value->get<std::string>()) return std::nullopt;
        return *value->get<std::string>();
    }
};

// Activation and the first successful read happen before the timed loop, each with up to 20 s. The
// application is looked up again on every try, because a process just started may not have its
// window yet.
void readFocusedField(benchmark::State& state, std::int32_t process, Desktop& desktop) {
    if (!eventually([&] { return desktop.workspace->activate(desktop.workspace->application(process)); }, 20)
        || !eventually([&] { return desktop.focusedText(process).has_value(); }, 20)) {
        state.SkipWithError("the window's focused field never answered");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(desktop.focusedText(process));
}

void FocusedFieldReadEditor(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    Desktop desktop;
    readFocusedField(state, editorProcess(), desktop);
}
// Real time, because the read waits on another process, which this process's CPU time would leave
// out.
BENCHMARK(FocusedFieldReadEditor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();

void FocusedFieldReadLargeTree(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/Benchmarks/LinuxDesktop/large_tree_window.py";
    const pid_t child = fork();
    // Forked before the Desktop connects, so the child inherits none of its connections. exec
    // keeps the process id, so `child` also names the window's process. If exec fails, _exit ends
    // the copy without running the parent's exit handlers.
    if (child == 0) {
        execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Desktop desktop;
    readFocusedField(state, child, desktop);
    // Reached after a failed read too, since readFocusedField just returns. The library may call
    // this function several times; waiting for the child keeps an old window from overlapping the
    // next.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
}
BENCHMARK(FocusedFieldReadLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();

void PasteToReadBack(benchmark::State& state) {
    if (editorProcess() == 0) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    Desktop desktop;
    auto clipboard = X11Clipboard::connect();
    auto keys = XTestKeyEventPoster::connect();
    desktop.workspace->activate(desktop.workspace->application(editorProcess()));
    // Looked up once and reused by every round, so the timed part holds no focus lookup.
    std::optional<AccessibilityElement> field;
    eventually([&] {
        auto focused = desktop.ax->copyAttributeValue(desktop.ax->applicationElement(editorProcess()), "AXFocusedUIElement");
        if (focused && focused->get<AccessibilityElement>()) field = *focused->get<AccessibilityElement>();
        return field.has_value();
    }, 20);
    if (!field || !clipboard || !keys) return state.SkipWithError("the editor's field never answered");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied off the clock, as the check below wants the whole value to match: with "pasted
        // 1" left in place, the second paste could give "pasted 1pasted 2" and time out after 5 s.
        desktop.ax->setAttributeValue(*field, "AXValue", AccessibilityValue(""));
        // A new number each round, so text left from the round before cannot pass for this paste.
        const std::string text = "pasted " + std::to_string(++round);
        state.ResumeTiming();
        clipboard->clearContents();
        clipboard->setString(text);
        keys->postKeyEvent(9, true, 0x100000);
        keys->postKeyEvent(9, false, 0x100000);
        if (!eventually([&] {
                auto value = desktop.ax->copyAttributeValue(*field, "AXValue");
                return value && value->get<std::string>() && *value->get<std::string>() == text;
            }, 5)) {
            state.SkipWithError("the paste never showed");
            break;
        }
    }
}
BENCHMARK(PasteToReadBack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

} // namespace

BENCHMARK_MAIN();
