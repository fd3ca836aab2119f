// How soon kestrova's main loop answers while it dictates into a frozen application, with the real kestrova
// executable on the desktop of scripts/desktop-fixture (run it there: scripts/desktop-fixture
// build/<preset>/Benchmarks/LinuxDesktop/benchmark_linux_desktop_frozen_target). One kestrova process and one tray
// watcher (the tests' status-notifier watcher, so the tray item is exported as on a desktop) for the run. Each iteration is one dictation into the fixture's editor:
// XTest presses the voice shortcut, espeak-ng speech is played into the null sink the microphone hears, and the
// shortcut is pressed again; from that second press for 4 s a screen reader's request (the name of kestrova's accessible
// application, which GTK's accessibility bridge answers on the main loop) goes out every 50 ms and its round trip
// is kept.
//
// ScreenReaderRequestDuringDictation/frozen:1: the editor is stopped (SIGSTOP) before the second press and resumed after the
// 4 s: the dictation's reads and its paste meet an application that never answers. /frozen:0: the editor runs: the
// floor, the same dictation's requests with nothing frozen.
// Counters: median_ms and max_ms of every request's round trip (an unanswered one counts as the 3 s timeout),
// requests (how many went out), unanswered.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"
#include "Support/DesktopDictationHome.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
#include "Support/MainLoopProbe.h"
// X11 headers last (the editor helpers bring them too): their macros (Status, None, Bool) clash with the
// declarations above.
#include "DesktopBenchmarkSupport.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"
#include "Support/BuildPaths.h"

namespace {

using namespace kestrova;
using desktopbenchmark::countOf;
using desktopbenchmark::eventuallyEvery;
using desktopbenchmark::percentile;
using SteadyClock = std::chrono::steady_clock;
using Step = testing::LoopbackRecognizerServer::Step;
using Server = testing::LoopbackRecognizerServer;

constexpr const char* spoken = "please meet me at three";
constexpr double requestTimeout = 3.0;
constexpr double probedSeconds = 4.0;

// The editor stopped for the length of a scope (none: left running).
struct Stopped {
    pid_t process;
    Stopped(pid_t pid, bool stop) : process(stop ? pid : 0) {
        if (process > 0) ::kill(process, SIGSTOP);
    }
    ~Stopped() {
        if (process > 0) ::kill(process, SIGCONT);
    }
};

void ScreenReaderRequestDuringDictation(benchmark::State& state) {
    const bool frozen = state.range(0) != 0;
    const char* editorPID = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
    if (!editorPID || !sink) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");
    const pid_t editor = static_cast<pid_t>(std::atoi(editorPID));

    testing::TemporaryDirectory home;
    const auto speech = home / "speech.wav";
    if (std::system(("espeak-ng -v en -s 170 -w " + speech.string() + " '" + spoken + "'").c_str()) != 0) {
        return state.SkipWithError("espeak-ng did not run");
    }
    Server recognizer;
    Server::Script script;
    script.steps = {Step::reply(Step::Trigger::afterAudioFrames, Server::sliceReply(1, 0, "please meet"), 5),
                    Step::reply(Step::Trigger::onEnd, Server::sliceReply(2, 0, spoken, true))};
    recognizer.setDefaultScript(script);
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest&) {
        return testing::ChatReply::text("Please meet me at three.");
    });
    testing::writeLoopbackAccounts(home, model.baseURL("/v1"));
    auto keys = XTestKeyEventPoster::connect();
    auto workspace = X11Workspace::connect();
    if (!keys || !workspace) return state.SkipWithError("no XTest or no workspace");

    const auto itemsFile = home / "tray-items";
    const std::string watcherScript = kestrova::testing::buildPath(KESTROVA_TRAY_WATCHER);
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::execl("/usr/bin/python3", "python3", watcherScript.c_str(), itemsFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct EndWatcher {
        pid_t pid;
        ~EndWatcher() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } endWatcher{watcher};

    const auto shortcutLog = home / "Shortcut.jsonl";
    auto environment = testing::desktopEnvironment();
    environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
    environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog.string());
    testing::RunningKestrova app(home, {}, environment);
    if (!app.waitForLine("is running on the X11 desktop at")) return state.SkipWithError("kestrova did not start");
    if (!eventuallyEvery([&] { return countOf(shortcutLog, "\"monitor_started\"") > 0; }, 30, std::chrono::milliseconds(20))) {
        return state.SkipWithError("the shortcut monitor never started");
    }
    // The tray answers off the main thread; GTK's accessibility bridge answers on the main loop, as a screen reader
    // sees it.
    if (!eventuallyEvery([&] { return testing::MainLoopProbe::forProcess(app.pid(), requestTimeout) != nullptr; }, 30, std::chrono::milliseconds(20))) {
        return state.SkipWithError("kestrova is not among the accessible applications");
    }
    auto pressShortcut = [&] {
        keys->postKeyEvent(keycodes::rightOption, true, 0);
        keys->postKeyEvent(keycodes::rightOption, false, 0);
    };

    std::vector<double> roundTrips;
    std::size_t unanswered = 0;
    for (auto _ : state) {
        // The editor in front: the dictation's target.
        if (!eventuallyEvery([&] { return workspace->activate(workspace->application(editor)); }, 20, std::chrono::milliseconds(20))) {
            state.SkipWithError("the editor could not be brought to the front");
            break;
        }
        const std::size_t connection = recognizer.connectionCount();
        const std::size_t sessions = countOf(shortcutLog, "\"voice_session_started\"");
        pressShortcut();
        if (!eventuallyEvery([&] { return countOf(shortcutLog, "\"voice_session_started\"") > sessions &&
                                          recognizer.connectionCount() > connection; },
                             30, std::chrono::milliseconds(20))) {
            state.SkipWithError("the dictation did not start");
            break;
        }
        if (std::system(("paplay -d " + std::string(sink) + " " + speech.string()).c_str()) != 0) {
            state.SkipWithError("paplay failed");
            break;
        }
        const auto probeOfThisRun = testing::MainLoopProbe::forProcess(app.pid(), requestTimeout);
        if (!probeOfThisRun) {
            state.SkipWithError("kestrova left the accessible applications");
            break;
        }
        testing::MainLoopProbe& probe = *probeOfThisRun;
        {
            Stopped stopped(editor, frozen);
            const auto started = SteadyClock::now();
            probe.start(0.05);
            pressShortcut();
            std::this_thread::sleep_for(std::chrono::duration<double>(probedSeconds));
            probe.stop();
            state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - started).count());
        }
        for (const std::optional<double>& roundTrip : probe.roundTrips()) {
            roundTrips.push_back(roundTrip.value_or(requestTimeout));
            if (!roundTrip) ++unanswered;
        }
        // The dictation's overlay and its follow-up settle before the next one starts.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    state.counters["median_ms"] = percentile(roundTrips, 0.5) * 1000;
    state.counters["max_ms"] = roundTrips.empty() ? 0 : *std::max_element(roundTrips.begin(), roundTrips.end()) * 1000;
    state.counters["requests"] = static_cast<double>(roundTrips.size());
    state.counters["unanswered"] = static_cast<double>(unanswered);
    ::kill(app.pid(), SIGTERM);
    app.exitStatus(30);
}
BENCHMARK(ScreenReaderRequestDuringDictation)
    ->ArgName("frozen")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
