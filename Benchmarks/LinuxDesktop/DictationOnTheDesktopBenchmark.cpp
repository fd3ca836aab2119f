// End of speech to text readable in the editor, with the real kestrova executable on the desktop of
// scripts/desktop-fixture (run it there: scripts/desktop-fixture build/<preset>/Benchmarks/LinuxDesktop/
// benchmark_linux_desktop_dictation). One kestrova process per run, 20 dictations, each as the user makes it: XTest
// presses the voice shortcut, espeak-ng speech is played into the null sink the microphone hears, and the shortcut
// is pressed again the moment the speech has been played: that moment is the end of speech. The loopback
// recogniser answers partial transcripts while the audio arrives and the final transcript 300 ms after the client's
// end message; the loopback model answers every request after 600-900 ms. Each iteration's time is from the end of
// speech until the rewrite is read back from the editor through AT-SPI.
//
// EndOfSpeechToEditor/speculative:1: the recogniser's partials include the whole sentence as a finished (stable)
// sentence while the user still speaks, so speculative rewrites start early. /speculative:0: the recogniser sends no
// partial transcripts (a partial repeated unchanged also counts as stable), so no speculative rewrite starts and the
// final rewrite is requested after the final transcript.
// Counters: median_ms and p95_ms of the iterations; press_to_end_ms (the stop press until the recogniser has the
// client's end message) and final_to_text_ms (the final transcript sent until the text is readable), medians;
// cpu_ms_per_dictation, kestrova's own CPU time (user and system, from /proc/<pid>/stat) from the start press until
// the dictation's follow-up requests have settled, median (and cpu_ms_per_dictation_mean, their mean).
// The breakdown: kestrova stamps the steps of each dictation's end on the monotonic clock (its dictation timeline);
// after the run the benchmark prints, per step, min / median / max milliseconds after the end of speech over the
// dictations, with the machine's load average at the start and at the end of the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Keyboard/KeyEvent.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"
#include "DesktopBenchmarkSupport.h"
#include "Support/DesktopDictationHome.h"
#include "Support/FixtureEditor.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace kestrova;
using desktopbenchmark::percentile;
using SteadyClock = std::chrono::steady_clock;
using Step = testing::LoopbackRecognizerServer::Step;
using Server = testing::LoopbackRecognizerServer;
using testing::countOf;
using testing::eventuallyEvery;
using testing::overlayPanelOnScreen;

constexpr const char* spoken = "please meet me at three";
constexpr const char* rewritten = "Please meet me at three.";
constexpr double finalLatency = 0.3;

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double monotonicMilliseconds(SteadyClock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// User and system CPU time of the process so far, in milliseconds.
double processCPUMilliseconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces), starting at field 3 (state); utime and stime are 14 and 15.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stod(field);
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The timeline's lines written since `offset` (bytes), as (step, monotonic ms) in order; `offset` moves past them.
std::vector<std::pair<std::string, double>> timelineSince(const std::filesystem::path& file, std::uintmax_t& offset) {
    std::vector<std::pair<std::string, double>> steps;
    std::ifstream in(file);
    if (!in) return steps;
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::string line; std::getline(in, line);) {
        offset += line.size() + 1;
        try {
            const nlohmann::json record = nlohmann::json::parse(line);
            steps.emplace_back(record.at("step").get<std::string>(), record.at("monotonicMs").get<double>());
        } catch (const std::exception&) {
        }
    }
    return steps;
}

// The end of kestrova's logs, for a dictation that went wrong.
void reportLogs(const testing::TemporaryDirectory& home, const std::filesystem::path& shortcutLog,
                const std::string& editorText) {
    const auto logs = directories::logs(home.isolatedEnvironment());
    std::fprintf(stderr, "editor: %s\n", editorText.substr(0, 120).c_str());
    for (const auto& file : {shortcutLog, logs / "TencentCloudASR.jsonl", logs / "DeepSeekRewrite.jsonl",
                             logs / "ContinuousRewrite.jsonl", logs / "SpeculativeRewrite.jsonl"}) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::fprintf(stderr, "---- %s\n", file.filename().c_str());
        for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) {
            std::fprintf(stderr, "%s\n", lines[i].c_str());
        }
    }
}

Server::Script recognizerScript(bool speculative) {
    Server::Script script;
    if (speculative) {
        // About 40 frames of 40 ms carry the sentence: partials early in it, then the whole sentence finished
        // (stable) while the user still speaks.
        script.steps.push_back(Step::reply(Step::Trigger::afterAudioFrames, Server::sliceReply(1, 0, "please"), 8));
        script.steps.push_back(
            Step::reply(Step::Trigger::afterAudioFrames, Server::sliceReply(1, 0, "please meet me"), 14));
        script.steps.push_back(Step::reply(Step::Trigger::afterAudioFrames, Server::sliceReply(2, 0, spoken), 20));
    }
    script.steps.push_back(
        Step::delayedReply(Step::Trigger::onEnd, Server::sliceReply(2, 0, spoken, true), finalLatency));
    return script;
}

void EndOfSpeechToEditor(benchmark::State& state) {
    const bool speculative = state.range(0) != 0;
    const char* editorPID = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
    if (!editorPID || !sink) return state.SkipWithError("no desktop fixture (run in scripts/desktop-fixture)");

    testing::TemporaryDirectory home;
    const auto speech = home / "speech.wav";
    if (std::system(("espeak-ng -v en -s 170 -w " + speech.string() + " '" + spoken + "'").c_str()) != 0) {
        return state.SkipWithError("espeak-ng did not run");
    }

    Server recognizer;
    recognizer.setDefaultScript(recognizerScript(speculative));
    testing::LoopbackChatCompletionServer model;
    std::mt19937 random(20261214);
    std::uniform_real_distribution<double> modelDelay(0.6, 0.9);
    std::mutex modelMutex;
    model.setHandler([&](const testing::RecordedChatRequest& request) {
        std::lock_guard lock(modelMutex);
        testing::ChatReply reply = testing::ChatReply::text(
            request.userPrompt().find("meet") != std::string::npos ? rewritten : "ok");
        reply.delaySeconds = modelDelay(random);
        return reply;
    });

    testing::writeLoopbackAccounts(home, model.baseURL("/v1"));

    testing::FixtureEditor editor(std::atoi(editorPID));
    auto keys = XTestKeyEventPoster::connect();
    if (!editor.field || !keys) return state.SkipWithError("the editor's field never answered");

    const auto shortcutLog = home / "Shortcut.jsonl";
    const auto timeline = home / "DictationTimeline.jsonl";
    auto environment = testing::desktopEnvironment();
    environment.push_back("KESTROVA_DICTATION_TIMELINE_PATH=" + timeline.string());
    environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
    environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog.string());
    testing::RunningKestrova app(home, {}, environment);
    if (!app.waitForLine("is running on the X11 desktop at")) return state.SkipWithError("kestrova did not start");
    const bool listening = eventuallyEvery(
        [&] {
            std::ifstream in(shortcutLog);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find("\"monitor_started\"") != std::string::npos;
        },
        30, std::chrono::milliseconds(20));
    if (!listening) return state.SkipWithError("the shortcut monitor never started");

    auto pressShortcut = [&] {
        keys->postKeyEvent(keycodes::rightOption, true, 0);
        keys->postKeyEvent(keycodes::rightOption, false, 0);
    };

    std::vector<double> samples, pressToEnd, finalToText, cpuPerDictation;
    // Per step, its milliseconds after the end of speech in each dictation that reached it (the first time).
    std::map<std::string, std::vector<double>> breakdown;
    std::vector<std::string> stepOrder;
    const auto addStep = [&](const std::string& step, double milliseconds) {
        if (!breakdown.count(step)) stepOrder.push_back(step);
        breakdown[step].push_back(milliseconds);
    };
    const std::string loadAtStart = loadAverage();
    std::uintmax_t timelineOffset = 0;
    for (auto _ : state) {
        // The last dictation is over once its overlay has gone: a press before that would act on its result.
        eventuallyEvery([&] { return !overlayPanelOnScreen(app.pid()); }, 30, std::chrono::milliseconds(50));
        editor.reset();
        const std::size_t connection = recognizer.connectionCount();
        (void)timelineSince(timeline, timelineOffset);
        const double cpuAtStart = processCPUMilliseconds(app.pid());
        pressShortcut();
        // Recording once the session has started (the microphone is capturing by then); what the microphone hears
        // of the silence before the speech may never reach the recogniser.
        const std::size_t sessions = countOf(shortcutLog, "\"voice_session_started\"");
        if (!eventuallyEvery([&] { return countOf(shortcutLog, "\"voice_session_started\"") > sessions &&
                                          recognizer.connectionCount() > connection; },
                             30, std::chrono::milliseconds(5))) {
            reportLogs(home, shortcutLog, editor.text());
            state.SkipWithError("the dictation did not start");
            break;
        }
        if (std::system(("paplay -d " + std::string(sink) + " " + speech.string()).c_str()) != 0) {
            state.SkipWithError("paplay failed");
            break;
        }
        const auto endOfSpeech = SteadyClock::now();
        pressShortcut();
        const bool landed = eventuallyEvery([&] { return editor.text().find(rewritten) != std::string::npos; }, 20,
                                            std::chrono::microseconds(500));
        const auto readable = SteadyClock::now();
        if (!landed) {
            reportLogs(home, shortcutLog, editor.text());
            state.SkipWithError("the text never reached the editor");
            break;
        }
        const double seconds = secondsBetween(endOfSpeech, readable);
        std::fprintf(stderr, "dictation %zu: %.0f ms\n", samples.size() + 1, seconds * 1000);
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
        if (const auto end = recognizer.connection(connection).endReceivedAt) {
            pressToEnd.push_back(secondsBetween(endOfSpeech, *end));
            finalToText.push_back(secondsBetween(*end, readable) - finalLatency);
            addStep("end message received (recogniser)", secondsBetween(endOfSpeech, *end) * 1000);
            addStep("final sent (recogniser)", (secondsBetween(endOfSpeech, *end) + finalLatency) * 1000);
        }
        addStep("text readable (editor)", seconds * 1000);
        // The session's follow-up requests settle before the next dictation starts.
        std::size_t requests = model.requestCount();
        auto quietSince = SteadyClock::now();
        eventuallyEvery(
            [&] {
                if (model.requestCount() != requests) {
                    requests = model.requestCount();
                    quietSince = SteadyClock::now();
                }
                return secondsBetween(quietSince, SteadyClock::now()) > 1.2 &&
                       recognizer.connection(connection).finished;
            },
            20, std::chrono::milliseconds(20));
        cpuPerDictation.push_back(processCPUMilliseconds(app.pid()) - cpuAtStart);
        // The program's own stamps of this dictation, the last of each step (a later speculative attempt replaces
        // an earlier one).
        std::map<std::string, double> stamps;
        for (const auto& [step, stamp] : timelineSince(timeline, timelineOffset)) stamps[step] = stamp;
        for (const auto& [step, stamp] : stamps) addStep(step, stamp - monotonicMilliseconds(endOfSpeech));
    }
    std::sort(stepOrder.begin(), stepOrder.end(), [&](const std::string& a, const std::string& b) {
        return percentile(breakdown[a], 0.5) < percentile(breakdown[b], 0.5);
    });
    std::fprintf(stderr, "load average at start %s, at end %s\n", loadAtStart.c_str(), loadAverage().c_str());
    std::fprintf(stderr, "%-40s %5s %8s %8s %8s   (ms after the end of speech)\n", "step", "n", "min", "median",
                 "max");
    for (const std::string& step : stepOrder) {
        const std::vector<double>& values = breakdown[step];
        std::fprintf(stderr, "%-40s %5zu %8.1f %8.1f %8.1f\n", step.c_str(), values.size(),
                     *std::min_element(values.begin(), values.end()), percentile(values, 0.5),
                     *std::max_element(values.begin(), values.end()));
    }
    if (!cpuPerDictation.empty()) {
        // Each reading counts whole clock ticks (10 ms); their mean over the run is finer, the ticks one dictation
        // loses going to the next.
        const double mean = std::accumulate(cpuPerDictation.begin(), cpuPerDictation.end(), 0.0) /
                            static_cast<double>(cpuPerDictation.size());
        std::fprintf(stderr, "kestrova CPU per dictation: min %.0f median %.0f max %.0f mean %.1f ms\n",
                     *std::min_element(cpuPerDictation.begin(), cpuPerDictation.end()),
                     percentile(cpuPerDictation, 0.5),
                     *std::max_element(cpuPerDictation.begin(), cpuPerDictation.end()), mean);
        state.counters["cpu_ms_per_dictation_mean"] = mean;
    }
    state.counters["median_ms"] = percentile(samples, 0.5) * 1000;
    state.counters["p95_ms"] = percentile(samples, 0.95) * 1000;
    state.counters["press_to_end_ms"] = percentile(pressToEnd, 0.5) * 1000;
    state.counters["final_to_text_ms"] = percentile(finalToText, 0.5) * 1000;
    state.counters["cpu_ms_per_dictation"] = percentile(cpuPerDictation, 0.5);
    ::kill(app.pid(), SIGTERM);
    app.exitStatus(30);
}
BENCHMARK(EndOfSpeechToEditor)
    ->ArgName("speculative")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
