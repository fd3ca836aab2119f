/*
 * Checks how a finished transcript is compared with the partial that a speculative rewrite was
 * based on, and when that rewrite may be used. Similarity is one minus the edit distance divided
 * by the longer length, counted in user-perceived characters. The reconciler adopts the result if
 * the similarity reaches the threshold and the result has text; otherwise it names a discard
 * reason and still reports the similarity. Fixed tables cover the rules, and a simple reference
 * implementation cross-checks random texts of many lengths.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "KestrovaCore/Rewriting/SpeculativeRewritePrinting.h"

namespace kestrova {


namespace {

using Decision = VoiceSpeculativeRewriteReconciler::Decision;
using Discard = VoiceSpeculativeRewriteReconciler::DiscardReason;

TEST(VoiceSpeculativeRewriteReconcilerTest, SimilarityCountsCharactersNotBytes) {
    struct Case {
        std::string name;
        std::string a;
        std::string b;
        double expected;
    };
    // Empty texts need rows of their own, since the formula would divide zero by zero for two of
    // them. The CR LF row has three characters on both sides and one substitution, hence 1 - 1/3;
    // the emoji with its modifier is one character replaced out of two, hence 0.5.
    const Case cases[] = {
        {"two empty texts", "", "", 1.0},
        {"only the first empty", "", "a", 0.0},
        {"only the second empty", "abc", "", 0.0},
        {"one substitution in four", "abcd", "abce", 0.75},
        {"two insertions", "ab", "abcd", 0.5},
        {"identical", "same text", "same text", 1.0},
        {"Chinese characters are one each", "今天天气", "今天天晴", 0.75},
        {"an emoji with a modifier is one character", "a👍🏽", "a👍", 0.5},
        {"a flag is one character", "🇨🇳x", "🇨🇳y", 0.5},
        {"CR LF is one character", "a\r\nb", "a\nb", 2.0 / 3.0},
        {"canonically equivalent accents are equal", "caf\u00e9", "cafe\u0301", 1.0},
        {"not trimmed", " a", "a", 0.5},
        {"not case folded", "A", "a", 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(c.a, c.b), c.expected)
            << c.name;
        // Swapping the arguments checks that the measure is symmetric, and using the other
        // function name checks that both give the same value.
        EXPECT_DOUBLE_EQ(VoiceSpeculativeRewriteReconciler::normalizedSimilarity(c.b, c.a), c.expected)
            << c.name << " (reversed, second name)";
    }
}

TEST(VoiceSpeculativeRewriteReconcilerTest, AdoptsCloseAttemptsAndDiscardsTheRest) {
    struct Case {
        std::string name;
        std::string finalText;
        std::string partial;
        std::optional<std::string> result;
        double threshold;
        Decision expected;
    };
    // The threshold is inclusive: 3 of 20 characters differ in the second row, giving 1 - 3/20 =
    // 0.85, and 4 differ in the third, giving 0.8. Transcripts are trimmed before comparison, but
    // an adopted result keeps its blanks. The last two rows pass their threshold of 0.5, so the
    // discard can come from the result alone.
    const Case cases[] = {
        {"identical after trimming", "明天下午开会\n", "  明天下午开会", " Meeting tomorrow. ", 0.85,
         Decision::adoptSpeculative(" Meeting tomorrow. ", 1.0)},
        {"exactly at the threshold", "abcdefghijklmnopqrst", "abcdefghijklmnopqxyz", "rewrite", 0.85,
         Decision::adoptSpeculative("rewrite", 0.85)},
        {"just below the threshold", "abcdefghijklmnopqrst", "abcdefghijklmnopwxyz", "rewrite", 0.85,
         Decision::discardSpeculative(Discard::similarityBelowThreshold, 0.8)},
        {"no result", "abcd", "abce", std::nullopt, 0.5, Decision::discardSpeculative(Discard::speculativeMissing, 0.75)},
        {"a blank result keeps its similarity", "abcd", "abcd", " \n ", 0.5,
         Decision::discardSpeculative(Discard::speculativeMissing, 1.0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceSpeculativeRewriteReconciler::reconcile(c.finalText, c.partial, c.result, c.threshold), c.expected)
            << c.name;
    }
    EXPECT_EQ(rawValue(Discard::speculativeFailed), "speculativeFailed");
    EXPECT_EQ(fromRawValue<Discard>("similarityBelowThreshold"), Discard::similarityBelowThreshold);
    // Raw values are matched with their letter case, so a capital first letter finds nothing.
    EXPECT_FALSE(fromRawValue<Discard>("SpeculativeMissing"));
}

// The plain table of edit distances, for texts of one-byte characters.
double referenceSimilarity(const std::string& a, const std::string& b) {
    // Returning here also keeps the division at the end away from a zero length.
    if (a.empty() || b.empty()) return a.empty() && b.empty() ? 1.0 : 0.0;
    std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Turning i characters into an empty text takes i deletions; the first row does the same for
    // insertions.
    for (std::size_t i = 0; i <= a.size(); ++i) table[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) table[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The three candidates are a deletion, an insertion, and a substitution that is free
            // when the characters match.
            table[i][j] = std::min({table[i - 1][j] + 1, table[i][j - 1] + 1,
                                    table[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
    }
    return 1.0 - static_cast<double>(table[a.size()][b.size()]) / static_cast<double>(std::max(a.size(), b.size()));
}

TEST(VoiceSpeculativeRewriteReconcilerTest, SimilarityMatchesThePlainTableAcrossBlockBoundaries) {
    // A fixed seed gives the same generator sequence on each run, so a failing pair of lengths can
    // be reproduced.
    std::mt19937 generator(20261213);
    // The lengths straddle 64 and 128, where an implementation working in 64-bit blocks has to
    // carry from one block to the next; 200 ends in a partly filled block.
    const std::size_t lengths[] = {1, 2, 63, 64, 65, 127, 128, 129, 200};
    for (std::size_t left : lengths) {
        for (std::size_t right : lengths) {
            // Two letters produce many chance matches, 26 produce few.
            for (int alphabet : {2, 5, 26}) {
                std::uniform_int_distribution<int> letter(0, alphabet - 1);
                std::string a;
                std::string b;
                for (std::size_t i = 0; i < left; ++i) a.push_back(static_cast<char>('a' + letter(generator)));
                for (std::size_t i = 0; i < right; ++i) b.push_back(static_cast<char>('a' + letter(generator)));
                // Equal lengths over the large alphabet: the second text is an edited copy instead, so long runs match.
                if (right == left && alphabet == 26) {
                    b = a;
                    // The capital lies outside the generated lower-case letters, so exactly one
                    // position differs: at length 200 the similarity is 1 - 1/200 = 0.995.
                    if (!b.empty()) b[b.size() / 2] = 'Z';
                }
                EXPECT_DOUBLE_EQ(VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(a, b),
                                 referenceSimilarity(a, b))
                    << left << "x" << right << " over " << alphabet << " letters";
            }
        }
    }
}

}  // namespace
}  // namespace kestrova
