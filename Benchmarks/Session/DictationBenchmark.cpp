// How long a dictation's end takes on the client, on the simulated desktop with a loopback model.
//
// FinalToFieldClientPath: from the recogniser's final transcript (delivered as the recogniser does, through the
// handler `start` received) to the finished text in the focused field, with a model that answers at once. Waits the
// session schedules on the main queue are skipped (virtual time), so the figure is the session's own work plus one
// chat-completion round trip on loopback.
// ModelRoundTripOnly: that round trip alone (the rewrite request to the same model, awaited directly), so the
// difference of the two medians is what the session adds beyond the model's own time.
// ReplayEndOfSpeechToField/speculative:{0,1}: 20 scripted dictations in real time: partial transcripts while the
// user speaks for 1.5 s (the whole sentence stable after 0.6 s), the stop press at the end of speech, the final
// transcript 300 ms later, the model answering after 600-900 ms. Each iteration is the time from the end of speech
// to the text in the field; the counters median_ms and p95_ms summarise them. own_median_ms and own_p95_ms are the
// session's own share of each: the end-to-end time minus the recogniser's final latency, the inserter's fixed paste
// delay and, when the rewrite is requested only after the final (speculative off), the model's scripted answer
// time. The final repeats the last stable partial, so with speculative on the rewrite made from that partial is
// adopted and written as soon as the final arrives. With speculative off, the session's speculative rewriter is
// removed as soon as the recogniser reports the session started.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaHost/Insertion/FocusedTextInserter.h"
#include "KestrovaHost/Session/DictationTestSupport.h"
#include "Support/AwaitableRunner.h"

namespace {

// The process-wide diagnostics logs go to a folder of this run, removed at the end; set before any logger is used.
const std::filesystem::path diagnosticsFolder = [] {
    auto folder = std::filesystem::temp_directory_path() / ("kestrova-dictation-benchmark-" + std::to_string(::getpid()));
    ::setenv("KESTROVA_LOGS_DIR", folder.c_str(), 1);
    return folder;
}();

using namespace kestrova;
using namespace kestrova::testing;
using SteadyClock = std::chrono::steady_clock;

const std::string sentence = "嗯我们明天下午三点在三楼的会议室开会讨论下个季度的预算";
const std::string rewritten = "我们明天下午三点在三楼的会议室开会，讨论下个季度的预算。";

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Starts a dictation with the settable recogniser and reports its session as started.
bool startDictation(DictationFixture& fixture) {
    fixture.pressShortcut();
    if (!fixture.pumpUntil([&] { return fixture.recognizer->starts == 1 && !fixture.delegate->state().beginSessionTask; },
                           10)) {
        return false;
    }
    fixture.recognizer->current = RealtimeTranscriptionState::running;
    fixture.recognizer->handler(VoiceRealtimeEvent::sessionStarted());
    fixture.pump();
    return true;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void reportPercentiles(benchmark::State& state, const std::vector<double>& samples, const std::string& prefix = "") {
    if (samples.empty()) return;
    state.counters[prefix + "median_ms"] = percentile(samples, 0.5) * 1000;
    state.counters[prefix + "p95_ms"] = percentile(samples, 0.95) * 1000;
}

void FinalToFieldClientPath(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        auto fixture = std::make_unique<DictationFixture>(DictationFixture::Recognizer::settable);
        fixture->answerModel({{{sentence}, ChatReply::text(rewritten)}});
        fixture->launch();
        if (!startDictation(*fixture)) {
            state.SkipWithError("the dictation did not start (are the session's operations built?)");
            break;
        }
        fixture->recognizer->handler(VoiceRealtimeEvent::partialTranscript(sentence, false));
        fixture->pump();
        fixture->pressShortcut();
        fixture->recognizer->current = RealtimeTranscriptionState::idle;

        const auto start = SteadyClock::now();
        fixture->recognizer->handler(VoiceRealtimeEvent::finalTranscript(sentence));
        const auto deadline = start + std::chrono::seconds(10);
        while (fixture->fieldText() != rewritten && SteadyClock::now() < deadline) {
            fixture->pump();
            // Scheduled waits cost no real time here: only the session's work and the round trip count.
            fixture->mainQueue.advance(0.005);
            fixture->clock.advance(0.005);
            std::this_thread::yield();
        }
        const double seconds = secondsSince(start);
        if (fixture->fieldText() != rewritten) {
            state.SkipWithError("the text never reached the field");
            break;
        }
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(FinalToFieldClientPath)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();

void ModelRoundTripOnly(benchmark::State& state) {
    DictationFixture fixture{DictationFixture::Recognizer::settable};
    fixture.answerModel({{{sentence}, ChatReply::text(rewritten)}});
    const VoiceRewriteContext context(std::nullopt, DictationFixture::editorName, DictationFixture::editorBundle,
                                      std::nullopt, "AXTextArea", std::nullopt, std::nullopt, false,
                                      VoicePersonalDictionary{});
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const std::string text = runAwaitable(fixture.rewriteService->rewrite(
            sentence, VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard, context));
        benchmark::DoNotOptimize(text);
        samples.push_back(secondsSince(start));
        state.SetIterationTime(samples.back());
    }
    reportPercentiles(state, samples);
}
BENCHMARK(ModelRoundTripOnly)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();

// Pumps the fixture with its virtual time following real time until `done` holds or `seconds` have passed.
template <typename Predicate>
bool driveInRealTime(DictationFixture& fixture, SteadyClock::time_point& lastAdvance, Predicate done,
                     double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (SteadyClock::now() > deadline) return false;
        fixture.pump();
        const double elapsed = secondsSince(lastAdvance);
        if (elapsed > 0.001) {
            lastAdvance = SteadyClock::now();
            fixture.mainQueue.advance(elapsed);
            fixture.clock.advance(elapsed);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

void ReplayEndOfSpeechToField(benchmark::State& state) {
    const bool speculative = state.range(0) != 0;
    std::mt19937 random(20261214);
    std::uniform_real_distribution<double> modelDelay(0.6, 0.9);
    // The partials of 1.5 s of speech, one every 0.15 s; the whole sentence is there and stable from 0.6 s on.
    const std::vector<std::string> partials = {"嗯我们", "嗯我们明天下午", "嗯我们明天下午三点在三楼"};
    constexpr double finalLatency = 0.3;
    std::vector<double> samples;
    std::vector<double> ownShares;
    for (auto _ : state) {
        auto fixture = std::make_unique<DictationFixture>(DictationFixture::Recognizer::settable);
        ChatReply reply = ChatReply::text(rewritten);
        reply.delaySeconds = modelDelay(random);
        fixture->answerModel({{{sentence}, reply}});
        fixture->launch();
        if (!startDictation(*fixture)) {
            state.SkipWithError("the dictation did not start (are the session's operations built?)");
            break;
        }
        if (!speculative) fixture->delegate->state().speculativeRewriteManager.reset();
        auto& handler = fixture->recognizer->handler;
        auto lastAdvance = SteadyClock::now();
        const auto speechStart = SteadyClock::now();
        for (int tick = 1; tick <= 10; ++tick) {
            const double at = 0.15 * tick;
            driveInRealTime(*fixture, lastAdvance, [&] { return secondsSince(speechStart) >= at; }, 5);
            const bool whole = at >= 0.6 - 1e-9;
            const std::string& text = whole ? sentence : partials[static_cast<std::size_t>(tick - 1)];
            handler(VoiceRealtimeEvent::partialTranscript(text, whole));
        }
        // End of speech: the user presses to stop; the final, the last stable partial again, arrives 300 ms later.
        const auto endOfSpeech = SteadyClock::now();
        fixture->pressShortcut();
        fixture->recognizer->current = RealtimeTranscriptionState::idle;
        driveInRealTime(*fixture, lastAdvance, [&] { return secondsSince(endOfSpeech) >= finalLatency; }, 5);
        handler(VoiceRealtimeEvent::finalTranscript(sentence));
        const bool landed =
            driveInRealTime(*fixture, lastAdvance, [&] { return fixture->fieldText() == rewritten; }, 10);
        const double seconds = secondsSince(endOfSpeech);
        if (!landed) {
            state.SkipWithError("the text never reached the field");
            break;
        }
        samples.push_back(seconds);
        ownShares.push_back(seconds - finalLatency - FocusedTextInserter::pasteDelay -
                            (speculative ? 0.0 : reply.delaySeconds));
        state.SetIterationTime(seconds);
    }
    reportPercentiles(state, samples);
    reportPercentiles(state, ownShares, "own_");
}
BENCHMARK(ReplayEndOfSpeechToField)
    ->ArgName("speculative")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(diagnosticsFolder, ignored);
    return 0;
}
