// The output guard and the inserted-text projection on 2,000-character texts, the largest draft a continuous
// rewrite takes; both run on the main thread just before a write.
#include <benchmark/benchmark.h>

#include <string>

#include "KestrovaCore/Insertion/VoiceContinuousRewriteOutputGuardPolicy.h"
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"

namespace {

using namespace kestrova;

// Mixed Chinese and English prose of `characters` characters.
std::string prose(std::size_t characters, char32_t salt) {
    // UTF-32 makes one element one character, so the index and the size below count characters,
    // not bytes.
    const std::u32string pattern = U"今天下午三点开会，讨论 release plan 和预算。";
    std::u32string scalars;
    for (std::size_t index = 0; scalars.size() < characters; ++index) {
        // The salt lands on indexes 0, 97, 194 and so on; everything else follows the pattern. Two
        // texts with different salts thus differ only at those places over their common length: 3
        // of the first 200 characters, 21 of 2,000.
        scalars.push_back(index % 97 == 0 ? salt : pattern[index % pattern.size()]);
    }
    std::string out;
    for (char32_t scalar : scalars) {
        if (scalar < 0x80) {
            out.push_back(static_cast<char>(scalar));
        } else if (scalar < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else {
            // Three-byte UTF-8: U+7532 becomes E7 94 B2. There is no four-byte branch, so the salt
            // and the pattern must stay below U+10000, as all those used here do.
            out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
            out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        }
    }
    return out;
}

void OutputGuard2000(benchmark::State& state) {
    std::string draft = prose(2000, U'甲');
    std::string transcript = prose(200, U'乙');
    // Short enough (under 60 % of the draft) that the guard computes both similarities.
    std::string output = prose(1100, U'丙');
    using Guard = VoiceContinuousRewriteOutputGuardPolicy;
    for (auto _ : state) {
        // The thresholds are the policy's own constants, so changing them there also changes which
        // checks this input reaches.
        auto decision = Guard::decision(VoiceContinuousRewriteInsertionMode::replaceFocusedDraft, draft, transcript,
                                        output, Guard::minimumFocusedDraftCharacters,
                                        Guard::maximumOutputToDraftLengthRatio, Guard::draftSimilarityThreshold);
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK(OutputGuard2000)->Unit(benchmark::kMillisecond);

void Projection2000(benchmark::State& state) {
    std::string prefix = prose(900, U'甲');
    // The bracketed ending occurs nowhere else in the baseline, which is 900 + 203 + 900 = 2,003
    // characters long.
    std::string inserted = prose(200, U'乙') + "【新】";
    std::string suffix = prose(900, U'丙');
    std::string baseline = prefix + inserted + suffix;
    // Only the middle changes, from 203 to 180 characters; the text on both sides stays identical
    // to the baseline's.
    std::string edited = prefix + prose(180, U'丁') + suffix;
    for (auto _ : state) {
        // Building the projection is inside the loop, so the time covers both make and
        // projectedText.
        auto projection = VoiceInsertedTextProjection::make(baseline, inserted);
        auto projected = projection->projectedText(edited);
        benchmark::DoNotOptimize(projected);
    }
}
BENCHMARK(Projection2000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
