// The dictionary work done on every dictation: the protector over a rewritten text and the recogniser's hotword
// list, both against a dictionary at its caps (3,000 terms, 5,000 corrections).
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "KestrovaCore/Dictionary/ProtectorReference.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Text.h"

namespace {

using namespace kestrova;

// Each entry is one whole character as a UTF-8 string, so joining entries can never split a
// character's bytes. With only 26 entries there are 676 possible two-character words, so generated
// words repeat and share beginnings.
const std::vector<std::string> kHan{"飞", "书", "微", "信", "云", "端", "数", "据", "模", "型", "服", "务", "接",
                                     "口", "部", "署", "测", "试", "版", "本", "腾", "讯", "智", "能", "语", "音"};
const std::vector<std::string> kFiller{"我们今天", "需要把", "这个", "部署到", "然后看一下", "日志里", "的报错，",
                                        "再发到群里。", "另外", "记得更新", "文档和", "配置，", "谢谢。"};

// Draws the length first, then one letter per pass, all from the caller's engine. Each call
// therefore advances the shared sequence, and adding or removing a call changes everything
// generated after it.
std::string latinWord(std::mt19937& random, bool capitalised) {
    std::uniform_int_distribution<int> length(3, 10);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word;
    for (int i = length(random); i > 0; --i) word.push_back(static_cast<char>('a' + letter(random)));
    // The length is at least 3, so the first character exists. It is a lowercase ASCII letter, and
    // subtracting 32 gives its capital: 'a' (97) becomes 'A' (65).
    if (capitalised) word[0] = static_cast<char>(word[0] - 32);
    return word;
}

std::string hanWord(std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> length(2, 4);
    std::uniform_int_distribution<std::size_t> index(0, kHan.size() - 1);
    std::string word;
    // The index picks a whole entry, so a length of 3 appends three characters, which is more than
    // three bytes.
    for (std::size_t i = length(random); i > 0; --i) word += kHan[index(random)];
    return word;
}

struct Fixture {
    VoicePersonalDictionary dictionary;
    std::string text;
};

// A dictionary at its caps (mixed Latin, Chinese and mixed-script terms; corrections from mis-spellings and
// Chinese renderings) and a 2,000-character mixed text that holds several dozen of its terms and observed texts.
const Fixture& fixture() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the benchmarks share one data set. Each benchmark calls this before its timed
    // loop, which keeps the construction out of the measurement.
    static const Fixture built = [] {
        std::mt19937 random(7);
        std::vector<VoicePersonalDictionaryTerm> terms;
        std::uniform_int_distribution<int> kind(0, 9);
        // Counts accepted terms, not attempts: a phrase that fails isValid() is dropped and
        // another is drawn. Repeated phrases are not filtered here.
        while (terms.size() < VoicePersonalDictionary::maximumTermCount) {
            const int k = kind(random);
            // Of the ten values of k, 0 to 5 give a Latin term, 6 to 8 a Chinese one and 9 a
            // Chinese word, a space and a Latin word. For k == 0 two capitalised words are joined
            // without a space, as in "Abcd" + "Efg" = "AbcdEfg".
            std::string phrase = k < 6   ? latinWord(random, true) + (k == 0 ? latinWord(random, true) : "")
                                 : k < 9 ? hanWord(random)
                                         : hanWord(random) + " " + latinWord(random, true);
            VoicePersonalDictionaryTerm term(phrase, 8);
            if (term.isValid()) terms.push_back(std::move(term));
        }
        std::vector<VoicePersonalDictionaryCorrection> corrections;
        // Has to follow the loop above, because its upper bound is fixed from the final number of
        // terms.
        std::uniform_int_distribution<std::size_t> termIndex(0, terms.size() - 1);
        while (corrections.size() < VoicePersonalDictionary::maximumCorrectionCount) {
            // A reference into the vector of terms, valid because nothing is added to that vector
            // any more.
            const auto& target = terms[termIndex(random)].phrase();
            std::string observed = kind(random) < 5 ? latinWord(random, false) + " " + latinWord(random, false)
                                                    : hanWord(random);
            VoicePersonalDictionaryCorrection correction(observed, target, std::nullopt, 0.8);
            if (correction.isValid()) corrections.push_back(std::move(correction));
        }
        // Both vectors are passed without std::move because the text loop below still picks
        // phrases and observed texts from them.
        Fixture result{VoicePersonalDictionary(terms, corrections), {}};
        std::uniform_int_distribution<std::size_t> fillerIndex(0, kFiller.size() - 1);
        std::uniform_int_distribution<std::size_t> correctionIndex(0, corrections.size() - 1);
        // The length is tested before a piece is appended, so the last piece can carry the text
        // past 2,000 characters; the prefix taken after the loop cuts it back.
        while (text::graphemeCount(result.text) < 2000) {
            // Half of the pieces are filler (0 to 4), a fifth random Latin words (5 and 6), a
            // fifth dictionary terms (7 and 8) and a tenth observed texts of corrections (9).
            const int k = kind(random);
            if (k < 5) {
                result.text += kFiller[fillerIndex(random)];
            } else if (k < 7) {
                result.text.append(" ").append(latinWord(random, false)).append(" ");
            } else if (k < 9) {
                // Lowercasing makes a capitalised Latin term differ from its dictionary spelling,
                // while Chinese characters have no case and stay as they are.
                result.text.append(" ").append(text::lowercased(terms[termIndex(random)].phrase())).append(" ");
            } else {
                result.text += corrections[correctionIndex(random)].observedText();
            }
        }
        result.text = text::graphemePrefix(result.text, 2000);
        return result;
    }();
    return built;
}

void BM_ProtectorAtCaps(benchmark::State& state) {
    const auto& data = fixture();
    // Static, so the slow reference runs once even when the library calls this function several
    // times to settle its iteration count.
    static const bool identical = VoicePersonalDictionaryTextProtector::protect(data.text, data.dictionary) ==
                                  testing::referenceProtect(data.text, data.dictionary);
    if (!identical) {
        // SkipWithError only marks the run as failed; the return is what keeps the loop from
        // running.
        state.SkipWithError("protector differs from the reference");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(VoicePersonalDictionaryTextProtector::protect(data.text, data.dictionary));
    }
    state.SetLabel("2000 characters, 3000 terms, 5000 corrections");
}
BENCHMARK(BM_ProtectorAtCaps)->Unit(benchmark::kMicrosecond);

void BM_ProtectorReferenceAtCaps(benchmark::State& state) {
    const auto& data = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(testing::referenceProtect(data.text, data.dictionary));
}
// A fixed count of three replaces the library's own search for an iteration count. Results are in
// milliseconds here but in microseconds for the protector above, so convert before comparing.
BENCHMARK(BM_ProtectorReferenceAtCaps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HotwordListWithoutContext(benchmark::State& state) {
    const auto& dictionary = fixture().dictionary;
    for (auto _ : state) benchmark::DoNotOptimize(dictionary.hotwordList());
}
BENCHMARK(BM_HotwordListWithoutContext)->Unit(benchmark::kMicrosecond);

void BM_HotwordListForContext(benchmark::State& state) {
    const auto& base = fixture().dictionary;
    // A third of the terms carry a weight for the context's key.
    std::vector<VoicePersonalDictionaryTerm> terms;
    for (std::size_t index = 0; index < base.terms().size(); ++index) {
        const auto& term = base.terms()[index];
        VoiceDictionaryContextWeights weights;
        // Indexes 0, 3, 6 and so on get a weight from 1 to 7: index 9 gets 9 % 7 + 1 = 3, index 10
        // none. The part after "bundle:" must stay equal to the identifier given to the context
        // below.
        if (index % 3 == 0) weights["bundle:com.tinyspeck.slackmacgap"] = static_cast<std::int64_t>(index % 7 + 1);
        terms.emplace_back(term.phrase(), term.weight(), term.note(), std::vector<std::string>{}, weights);
    }
    // Built before the loop, like the context, so only hotwordList is timed. It holds no
    // corrections.
    const VoicePersonalDictionary dictionary(std::move(terms), {});
    const VoiceRewriteContext context(std::nullopt, "Slack", "com.tinyspeck.slackmacgap", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, false, VoicePersonalDictionary());
    for (auto _ : state) benchmark::DoNotOptimize(dictionary.hotwordList(context));
}
BENCHMARK(BM_HotwordListForContext)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
