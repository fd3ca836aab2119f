// Grapheme counting and trimming run on every transcript and rewrite; this measures them on a realistic text.
#include <benchmark/benchmark.h>

#include <string>

#include "KestrovaCore/Shared/Text.h"

namespace {

// About 4,000 characters of mixed Chinese and English, as a long dictation would produce.
std::string mixedText() {
    const std::string sentence = "今天我们讨论 Kubernetes 集群的部署方案，然后用 GitHub Actions 自动发布。";
    std::string text;
    while (kestrova::text::graphemeCount(text) < 4000) text += sentence;
    return kestrova::text::graphemePrefix(text, 4000);
}

void BM_GraphemeCount(benchmark::State& state) {
    const std::string text = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::graphemeCount(text));
    state.SetItemsProcessed(state.iterations() * 4000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GraphemeCount);

void BM_Trimmed(benchmark::State& state) {
    const std::string text = "\xE3\x80\x80  " + mixedText() + " \n";
    for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::trimmed(text));
}
BENCHMARK(BM_Trimmed);

void BM_CaseInsensitiveFind(benchmark::State& state) {
    const std::string text = mixedText() + "Kestrova";
    for (auto _ : state) benchmark::DoNotOptimize(kestrova::text::findIgnoringCase(text, "KESTROVA"));
}
BENCHMARK(BM_CaseInsensitiveFind);

} // namespace

BENCHMARK_MAIN();
