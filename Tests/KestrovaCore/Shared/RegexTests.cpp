#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Regex.h"

namespace kestrova {
namespace {

TEST(RegexTests, LookBehindAndCaseInsensitiveUnicode) {
    Regex pattern("(?<![A-Za-z0-9_])git\\s*hub(?![A-Za-z0-9_])", true);
    EXPECT_EQ(pattern.replaceAll("用Git Hub和githubx", "GitHub"), "用GitHub和githubx");
    EXPECT_TRUE(Regex("ÄPFEL", true).matches("äpfel"));
}

TEST(RegexTests, MatchOffsetsAreUTF8Bytes) {
    Regex pattern("(k)(x)?(e)");
    auto match = pattern.firstMatch("你好ke");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->begin, 6u);
    EXPECT_EQ(match->end, 8u);
    EXPECT_EQ(match->text, "ke");
    ASSERT_EQ(match->groups.size(), 3u);
    EXPECT_EQ(match->groups[0], "k");
    EXPECT_EQ(match->groups[1], std::nullopt);
    EXPECT_EQ(match->groups[2], "e");
    EXPECT_EQ(Regex("\\d+").allMatches("a1 22 333").size(), 3u);
}

TEST(RegexTests, EscapingMakesLiteralsLiteral) {
    const std::string literals[] = {"C++", "a.b*c", "(x)[y]{z}", "$100 \\ ^end|", "#tag", "你好?", "tab\there"};
    for (const auto& literal : literals) {
        SCOPED_TRACE(literal);
        Regex pattern(Regex::escapedPattern(literal));
        EXPECT_TRUE(pattern.fullyMatches(literal));
        EXPECT_FALSE(pattern.fullyMatches(literal + "x"));
        EXPECT_EQ(Regex("X").replaceAll("aXb", Regex::escapedReplacement(literal)), "a" + literal + "b");
    }
}

TEST(RegexTests, BadPatternThrows) { EXPECT_THROW(Regex("(unclosed"), RegexError); }

TEST(RegexTests, FullMatchVersusFind) {
    Regex pattern("ab");
    EXPECT_TRUE(pattern.matches("xaby"));
    EXPECT_FALSE(pattern.fullyMatches("xaby"));
    EXPECT_TRUE(pattern.fullyMatches("ab"));
}

} // namespace
} // namespace kestrova
