#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/SpeculativeRewritePrinting.h"

#include <string>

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

TEST(VoiceSpeculativeRewriteReconcilerTest, AdoptsCloseAttemptsAndDiscardsTheRest) {
    struct Case {
        std::string name;
        std::string finalText;
        std::string partial;
        std::optional<std::string> result;
        double threshold;
        Decision expected;
    };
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
    EXPECT_FALSE(fromRawValue<Discard>("SpeculativeMissing"));
}

}  // namespace
}  // namespace kestrova
