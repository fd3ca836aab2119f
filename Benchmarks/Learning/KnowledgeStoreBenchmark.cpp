// The knowledge store's writes of every dictation: the quality session's milestones, from the start request to the
// insertion, each one write transaction. Time per dictation (the commits' disk flushes included).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"

namespace {

using kestrova::VoiceQualityKnowledgeStore;

void BM_QualitySessionMilestones(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char folderTemplate[] = "/tmp/kestrova-knowledge-benchmark-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folderTemplate);
    {
        // The inner scope destroys the store before its folder is deleted below.
        VoiceQualityKnowledgeStore store(folder / "KestrovaQuality.sqlite", kestrova::Environment{});
        // Read once and reused for every time argument, so no clock reading falls inside the loop.
        const kestrova::WallTime startedAt = kestrova::WallTime::clock::now();
        int session = 0;
        for (auto _ : state) {
            // A new identifier for each iteration, shared by the four calls below, so every
            // dictation begins a session the store has not seen.
            const std::string sessionID = "session-" + std::to_string(++session);
            store.recordQualitySession(sessionID, std::string("org.example.Editor"), std::nullopt,
                                       std::string("general"), "start_requested", {{"dictionary_terms", "12"}},
                                       startedAt, std::nullopt, startedAt);
            // From here on the calls pass std::nullopt where the first one gave the editor and
            // "general".
            store.recordQualitySession(sessionID, std::nullopt, std::nullopt, std::nullopt, "asr_running", {},
                                       startedAt, std::nullopt, startedAt);
            store.recordQualitySession(sessionID, std::nullopt, std::nullopt, std::nullopt, "final_received",
                                       {{"asr_latency_ms", "310"}}, startedAt, std::nullopt, startedAt);
            store.recordQualitySession(sessionID, std::nullopt, std::nullopt, std::nullopt, "inserted",
                                       {{"inserted_characters", "42"}, {"rewrite_style", "polished"}}, startedAt,
                                       startedAt, startedAt);
        }
    }
    // With an error code remove_all reports a failure instead of throwing.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
// Fixed at 50 iterations, so a run makes 200 recording calls on a store that starts in a new
// folder.
BENCHMARK(BM_QualitySessionMilestones)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
