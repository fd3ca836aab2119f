/*
 * Checks the policy that decides whether text needs translating before insertion and whether a
 * translated answer is fit to use. The script counts, Han characters against Latin letters, drive
 * the language decisions. Evaluation compares source and candidate step by step and returns either
 * an acceptance or a retry with the reason of the check that failed. The tables place rows on both
 * sides of each limit, and many rows are built so that just the intended check can fail.
 */
#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"
#include "Support/RepeatedText.h"

#include <gtest/gtest.h>

namespace kestrova {

// GoogleTest finds this printer through the namespace of the printed type, so it has to stay
// outside the unnamed namespace below. The reason is dereferenced for a retry alone, since an
// acceptance has none to show.
void PrintTo(const VoiceInsertedOutputTranslationPolicy::Decision& decision, std::ostream* out) {
    *out << (decision.isAccept() ? "accept" : "retry " + *decision.retryReason());
}

namespace {

using Policy = VoiceInsertedOutputTranslationPolicy;
using Decision = VoiceInsertedOutputTranslationPolicy::Decision;
constexpr auto english = VoiceOutputLanguage::english;
constexpr auto chinese = VoiceOutputLanguage::simplifiedChinese;

using testing::repeated;

// `count` lines of `line`, joined by line feeds.
std::string lines(const std::string& line, int count) {
    // The line feed goes before every line but the first, so there is no trailing break, and a
    // count of zero gives empty text.
    std::string result;
    for (int index = 0; index < count; ++index) result += (index ? "\n" : "") + line;
    return result;
}

TEST(VoiceInsertedOutputTranslationPolicy, RequiresTranslationWhenTheSourceIsNotYetInTheTarget) {
    struct Case {
        const char* source;
        VoiceOutputLanguage target;
        bool expected;
    };
    // Into English, a single Han character is enough to require translation, even beside Latin
    // text. Into Chinese, the source needs at least two Latin letters and no Han: "ab" qualifies,
    // "a" does not, and "你好 hello" already counts as Chinese.
    const Case cases[] = {
        {"今天下午三点开会", english, true},
        {"hello 世界", english, true},
        {"hello world", english, false},
        {"", english, false},
        {"hello world", chinese, true},
        {"OK", chinese, true},
        {"ab", chinese, true},
        {"a", chinese, false},
        {"a 1 2 3", chinese, false},
        {"你好 hello", chinese, false},
        {"Ｈｅｌｌｏ", chinese, false},  // full-width Latin is not Latin here
        {" \r\n ", chinese, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::requiresTranslation(c.source, c.target), c.expected)
            << c.source << " → " << rawValue(c.target);
    }
}

TEST(VoiceInsertedOutputTranslationPolicy, DominantLanguageFromHanAndLatinCounts) {
    struct Case {
        const char* text;
        std::optional<VoiceOutputLanguage> expected;
    };
    // The rows bracket the point where Latin outweighs Han, which lies above three letters per Han
    // character. One Han with 3 letters is undecided and with 4 is English; two Han with 6 letters
    // are Chinese and with 7 are English. A lone Latin letter decides nothing, while a lone Han
    // character does.
    const Case cases[] = {
        {"OK", english},
        {"A", std::nullopt},
        {"好", chinese},
        {"好 A", std::nullopt},
        {"好 ABC", std::nullopt},
        {"好 ABCD", english},
        {"你好 hello", chinese},
        {"你好 hellos", chinese},
        {"你好 helloss", english},
        {"", std::nullopt},
        {"こんにちは", std::nullopt},  // kana counts as neither
        {"㐀丽", chinese},             // extension A and compatibility ideographs count as Han
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::dominantLanguage(c.text), c.expected) << c.text;
}

TEST(VoiceInsertedOutputTranslationPolicy, EvaluateReasonsInOrder) {
    const VoicePersonalDictionary dictionary({VoicePersonalDictionaryTerm("Kestrova", 5),
                                              VoicePersonalDictionaryTerm("飞书", 5)},
                                             {});
    // Both terms must have been kept. Otherwise the row about the Han-only term would pass because
    // the term is missing and not because it is unprotected.
    ASSERT_EQ(dictionary.terms().size(), 2u);
    const std::string twentyHan = repeated("汉", 20);
    // Has plenty of Latin letters, so the rows that append Han characters get past the English
    // signal check and reach the one for leftover source text.
    const std::string englishAnswer = "An English answer of some length";
    struct Case {
        const char* name;
        std::string source;
        std::string candidate;
        VoiceOutputLanguage target;
        Decision expected;
    };
    // Where a row breaks several rules, the earlier check gives the reason: the Chinese source
    // repeated for an English target also lacks Latin letters, yet it is reported as an identity.
    // Identity ignores case and the kind of spacing. For leftover Han, 10 of 20 is too many and 9
    // passes, while a source of 4 still allows 2.
    const Case cases[] = {
        {"accepted translation", "今天下午三点开会", "Meeting at 3 pm today", english, Decision::accept()},
        {"empty answer", "今天下午三点开会", " \r\n", english, Decision::retry("empty_translation")},
        {"empty source", "", "Meeting", english, Decision::retry("empty_translation")},
        {"the source again", "今天下午三点开会", "今天下午三点开会", english, Decision::retry("identity_translation")},
        {"the source again, other spacing and case", "Hello   World\r\nagain", "hello world again", chinese,
         Decision::retry("identity_translation")},
        {"a time dropped", "今天 18:30 开会", "Meeting tonight", english, Decision::retry("missing_protected_literal")},
        {"a time kept", "今天 18:30 开会", "Meeting at 18:30 today", english, Decision::accept()},
        {"a Latin dictionary term dropped", "用 Kestrova 写", "用它写", chinese,
         Decision::retry("missing_protected_literal")},
        {"a Han-only dictionary term is not protected", "在飞书里说", "Say it in the chat app", english,
         Decision::accept()},
        {"no Latin letters in an English answer", "今天下午开会", "今天 a", english,
         Decision::retry("english_signal_missing")},
        {"ten Han characters left of twenty", twentyHan, englishAnswer + repeated("汉", 10), english,
         Decision::retry("still_source_language")},
        {"nine Han characters left of twenty", twentyHan, englishAnswer + repeated("汉", 9), english,
         Decision::accept()},
        {"three Han characters left of four (allowance 2)", "今天开会", "Meeting 今天开", english,
         Decision::retry("still_source_language")},
        {"two Han characters left of four", "今天开会", "Meeting 今天", english, Decision::accept()},
        {"an English answer to an English source needs no signal", "meeting today", "今天开会", english,
         Decision::accept()},
        {"no Han character in a Chinese answer", "hello world", "hello there, world", chinese,
         Decision::retry("chinese_signal_missing")},
        {"a Han character in a Chinese answer", "hello world", "你好 world", chinese, Decision::accept()},
        {"two Latin letters need no Han answer", "ok", "okay", chinese, Decision::accept()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::evaluate(c.source, c.candidate, c.target, dictionary), c.expected) << c.name;
    }
}

TEST(VoiceInsertedOutputTranslationPolicy, LengthLimitsByDirection) {
    const std::string tenHan = repeated("汉", 10);
    // Twenty repeats of two letters, so the source has 40 characters.
    const std::string fortyLatin = repeated("xy", 20);
    struct Case {
        const char* name;
        std::string source;
        VoiceOutputLanguage target;
        // One character per unit, so the repeat count below is the candidate's length. The letter
        // is picked to satisfy the signal check of the target; "k" works for Chinese because a
        // source of two Latin letters needs no Han in the answer.
        std::string candidateUnit;
        int candidateCharacters;
        bool expanded;
    };
    // The limit is a multiple of the source length with a lower bound. Ten Han times 6 would be
    // 60, but 96 characters still pass; twenty Han give 120, and there the multiple rules. Into
    // Chinese, 5 letters times 2 would be 10, so the bound of 64 applies, while 40 letters give
    // 80.
    const Case cases[] = {
        {"into English from 10 Han: 96 pass", tenHan, english, "a", 96, false},
        {"into English from 10 Han: 97 fail", tenHan, english, "a", 97, true},
        {"into English from 20 Han: 6 × 20 = 120 pass", repeated("汉", 20), english, "a", 120, false},
        {"into English from 20 Han: 121 fail", repeated("汉", 20), english, "a", 121, true},
        {"into Chinese from 40 Latin: 2 × 40 = 80 pass", fortyLatin, chinese, "汉", 80, false},
        {"into Chinese from 40 Latin: 81 fail", fortyLatin, chinese, "汉", 81, true},
        {"into Chinese from 5 Latin: at least 64 pass", "hello", chinese, "汉", 64, false},
        {"into Chinese from 5 Latin: 65 fail", "hello", chinese, "汉", 65, true},
        {"into Chinese from 2 Latin: 96 pass", "ok", chinese, "k", 96, false},
        {"into Chinese from 2 Latin: 97 fail", "ok", chinese, "k", 97, true},
        {"into English from English: 3 × 40 = 120 pass", fortyLatin, english, "c", 120, false},
        {"into English from English: 121 fail", fortyLatin, english, "c", 121, true},
    };
    for (const auto& c : cases) {
        // The empty dictionary keeps protected terms out of the way, so length alone decides these
        // rows.
        const auto decision = Policy::evaluate(c.source, repeated(c.candidateUnit, c.candidateCharacters), c.target, {});
        EXPECT_EQ(decision, c.expanded ? Decision::retry("translation_expanded") : Decision::accept()) << c.name;
    }
}

TEST(VoiceInsertedOutputTranslationPolicy, LineStructureMustSurvive) {
    struct Case {
        const char* name;
        int sourceLines;
        std::string candidate;
        Decision expected;
    };
    // Five source lines accept from three to eight, and one source line accepts up to three. The
    // row with blank lines has exactly three lines of text, so counting even one blank line would
    // push it to four and fail it. In the CR row, the four words would pass as a single line if CR
    // were not a break.
    const Case cases[] = {
        {"five lines into two", 5, lines("Line of text", 2), Decision::retry("structure_collapsed")},
        {"five lines into three", 5, lines("Line of text", 3), Decision::accept()},
        {"five lines into eight", 5, lines("Line of text", 8), Decision::accept()},
        {"five lines into nine", 5, lines("Line of text", 9), Decision::retry("structure_expanded")},
        {"one line into three", 1, lines("Line of text", 3), Decision::accept()},
        {"one line into four", 1, lines("Line of text", 4), Decision::retry("structure_expanded")},
        {"two lines into one: too few lines to collapse", 2, "Line of text", Decision::accept()},
        {"blank and space-only lines do not count", 1, "Line one\n\n \t \nLine two\r\n\u3000\nLine three",
         Decision::accept()},
        {"CR line breaks count like LF", 1, "One\rTwo\rThree\rFour", Decision::retry("structure_expanded")},
    };
    for (const auto& c : cases) {
        // Each source line has six Han characters, which keeps the length check quiet: five lines
        // make 30 Han and allow 180 characters, while nine candidate lines come to 116. The line
        // count is thus what fails.
        EXPECT_EQ(Policy::evaluate(lines("一行中文内容", c.sourceLines), c.candidate, english, {}), c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrova
