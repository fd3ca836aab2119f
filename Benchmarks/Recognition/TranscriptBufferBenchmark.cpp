// What one recogniser reply costs as the session's transcript grows: folding it into the transcript buffer and
// reading what the session reports for it (the text, its character count). The time per reply should stay flat
// from a short transcript to a long one.
#include <benchmark/benchmark.h>

#include <string>

#include "KestrovaCore/Recognition/TencentCloudRealtimeTranscriptBuffer.h"

namespace {

using kestrova::TencentCloudRealtimeASRMessage;
using kestrova::TencentCloudRealtimeASRResult;
using kestrova::TencentCloudRealtimeTranscriptBuffer;

TencentCloudRealtimeASRMessage reply(TencentCloudRealtimeASRResult::SliceType type, std::int64_t index) {
    TencentCloudRealtimeASRMessage message;
    message.message = "success";
    message.result = TencentCloudRealtimeASRResult{type, index, 0, 0, "今天我们把发布的版本再检查一遍，然后发给客户。", 0, {}};
    return message;
}

// A transcript of `range(0)` ended sentences, then one unfinished and one ended reply per iteration.
void BM_ReplyAfterEndedSentences(benchmark::State& state) {
    TencentCloudRealtimeTranscriptBuffer buffer;
    const auto sentences = state.range(0);
    for (std::int64_t index = 0; index < sentences; ++index) {
        buffer.apply(reply(TencentCloudRealtimeASRResult::SliceType::ended, index));
    }
    std::int64_t index = sentences;
    for (auto _ : state) {
        for (const auto type : {TencentCloudRealtimeASRResult::SliceType::recognizing,
                                TencentCloudRealtimeASRResult::SliceType::ended}) {
            benchmark::DoNotOptimize(buffer.apply(reply(type, index)));
            benchmark::DoNotOptimize(buffer.bestAvailableCharacterCount());
        }
        ++index;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReplyAfterEndedSentences)->Arg(10)->Arg(1000)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
