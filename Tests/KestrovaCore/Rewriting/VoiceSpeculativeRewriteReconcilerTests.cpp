#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

TEST(VoiceSpeculativeRewriteReconcilerTest, SimilarityCountsCharactersNotBytes) {
    struct Case {
        std::string name;
        std::string a;
        std::string b;
        double expected;
    };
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
        EXPECT_DOUBLE_EQ(VoiceSpeculativeRewriteReconciler::normalizedSimilarity(c.b, c.a), c.expected)
            << c.name << " (reversed, second name)";
    }
}

}  // namespace
}  // namespace kestrova
