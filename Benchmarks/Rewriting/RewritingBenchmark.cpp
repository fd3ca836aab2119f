// The prompt work done on every dictation: the tiered prompt plan of a long mixed Chinese/English transcript in a
// context that carries a dictionary at its cap (3,000 terms), and the sanitising of a model answer of that size.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "KestrovaCore/Rewriting/VoiceRewriteOutputSanitizer.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace {

using namespace kestrova;

// Pieces are joined without a separator, so any space in the transcript comes from inside a piece.
// The emoji counts as one character towards the length although it takes four bytes.
const std::vector<std::string> kPieces{"我们今天", "需要把", "Kubernetes 集群", "部署到", "staging，", "然后看一下",
                                        "日志里", "的 error，", "再发到群里。", "另外", "记得更新", "README 和",
                                        "config.yaml，", "呃", "就是", "这个 PR 🙂", "谢谢。"};

// The capital A is followed by 3 to 10 small letters, so a word has 4 to 11 letters. The length is
// drawn once, when the loop starts.
std::string latinWord(std::mt19937& random) {
    std::uniform_int_distribution<int> length(3, 10);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word(1, 'A');
    for (int i = length(random); i > 0; --i) word.push_back(static_cast<char>('a' + letter(random)));
    return word;
}

struct Fixture {
    VoiceRewriteContext context;
    std::string transcript;
    std::string answer;
};

// Built on the first call and shared by the benchmarks below, which take the reference before
// their loops so that the building is not timed. The fixed seed repeats the same data from run to
// run with the same standard library.
const Fixture& fixture() {
    static const Fixture built = [] {
        std::mt19937 random(11);
        std::vector<VoicePersonalDictionaryTerm> terms;
        // A term that is not valid is skipped and another is drawn, so the loop ends only at the
        // full cap. The number added is the count of terms so far; as the words hold no digits, no
        // two accepted terms are alike.
        while (terms.size() < VoicePersonalDictionary::maximumTermCount) {
            VoicePersonalDictionaryTerm term(latinWord(random) + std::to_string(terms.size()), 8);
            if (term.isValid()) terms.push_back(std::move(term));
        }
        VoiceRewriteContext context(std::string("S-1"), std::string("Cursor"), std::string("com.todesktop.cursor"),
                                    std::nullopt, std::string("AXTextArea"), std::string("Chat input"),
                                    std::string("上一轮的草稿 preview"), false,
                                    VoicePersonalDictionary(std::move(terms), {}));
        // Both bounds are inclusive, hence the minus one: 17 pieces give indexes 0 to 16.
        std::uniform_int_distribution<std::size_t> index(0, kPieces.size() - 1);
        std::string transcript;
        while (text::graphemeCount(transcript) < 2000) transcript += kPieces[index(random)];
        // A typical misbehaving answer: a preamble, a fence, Markdown marks and a quote prefix around the text.
        std::string answer = "以下是整理后的内容：\n```text\n## 结果\n> " + transcript + "\n**重点**：`config.yaml`\n```";
        // The transcript may be moved only here, after the answer above has copied it.
        return Fixture{std::move(context), std::move(transcript), std::move(answer)};
    }();
    return built;
}

void BM_DictationPromptPlan(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto plan = VoiceRewritePromptPolicy::promptPlan(f.transcript, VoiceOutputLanguage::english,
                                                         VoiceRewriteStyle::standard, &f.context);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_DictationPromptPlan)->Unit(benchmark::kMicrosecond);

void BM_SanitizeAnswer(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto cleaned = VoiceRewriteOutputSanitizer::sanitize(f.answer);
        benchmark::DoNotOptimize(cleaned);
    }
}
BENCHMARK(BM_SanitizeAnswer)->Unit(benchmark::kMicrosecond);

// The two steps are timed together but not chained: the sanitiser gets the fixture's answer, not
// anything made from the plan. The sum can be held against the two separate figures.
void BM_PromptPlanAndSanitize(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto plan = VoiceRewritePromptPolicy::promptPlan(f.transcript, VoiceOutputLanguage::english,
                                                         VoiceRewriteStyle::standard, &f.context);
        auto cleaned = VoiceRewriteOutputSanitizer::sanitize(f.answer);
        benchmark::DoNotOptimize(plan);
        benchmark::DoNotOptimize(cleaned);
    }
}
BENCHMARK(BM_PromptPlanAndSanitize)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
