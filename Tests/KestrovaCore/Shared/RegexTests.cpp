/*
 * Covers searching, replacing, escaping and full matching with Unicode patterns over UTF-8 text.
 * Results are checked as byte offsets, matched text and optional groups, because the engine counts
 * in UTF-16 units and positions must be mapped back. A prepared subject is run beside the plain
 * string to show that both routes agree, and a pattern that cannot be compiled throws on
 * construction.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

using text::sanitizedUTF8;

TEST(RegexTests, LookBehindAndCaseInsensitiveUnicode) {
    Regex pattern("(?<![A-Za-z0-9_])git\\s*hub(?![A-Za-z0-9_])", true);
    // The Han character before "Git" is outside the excluded ASCII class, so the look-behind
    // passes; in "githubx" the trailing x makes the look-ahead fail.
    EXPECT_EQ(pattern.replaceAll("用Git Hub和githubx", "GitHub"), "用GitHub和githubx");
    EXPECT_TRUE(Regex("ÄPFEL", true).matches("äpfel"));
}

TEST(RegexTests, MatchOffsetsAreUTF8Bytes) {
    Regex pattern("(k)(x)?(e)");
    auto match = pattern.firstMatch("你好ke");
    ASSERT_TRUE(match);
    // Two three-byte characters precede the k, so the match starts at byte 6, not at character 2.
    EXPECT_EQ(match->begin, 6u);
    EXPECT_EQ(match->end, 8u);
    EXPECT_EQ(match->text, "ke");
    ASSERT_EQ(match->groups.size(), 3u);
    EXPECT_EQ(match->groups[0], "k");
    // A group that took no part keeps its slot as an empty optional, which leaves the later
    // groups' indexes unchanged.
    EXPECT_EQ(match->groups[1], std::nullopt);
    EXPECT_EQ(match->groups[2], "e");
    EXPECT_EQ(Regex("\\d+").allMatches("a1 22 333").size(), 3u);
}

// Offsets and texts of matches and groups are UTF-8 byte positions, whatever the scalars' widths (four-byte scalars
// are two units in the engine's UTF-16), and bad bytes are read as U+FFFD: offsets then refer to the replaced text.
TEST(RegexTests, MatchesAndGroupsMapBackToUTF8Bytes) {
    struct Case {
        const char* name;
        const char* pattern;
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::vector<std::string> texts;
        std::vector<std::optional<std::string>> lastGroups;
    };
    // Spans are half-open byte ranges. In the row with digits after emoji, the first emoji fills
    // bytes 0 to 3, so "1" is {4, 5}; two more emoji take 8 bytes and "23" is {13, 15}. In the
    // bad-bytes row, FF grows to three bytes and moves "bb" to 4. The empty matches around "é"
    // fall at 0 and 2, never inside the character.
    const Case cases[] = {
        {"ascii", "b(c)", "abcabc", {{1, 3}, {4, 6}}, {"bc", "bc"}, {"c"}},
        {"after two-byte", "x+", "éxx é x", {{2, 4}, {8, 9}}, {"xx", "x"}, {}},
        {"after astral scalars", "(\\d)(\\d)?", "😀1😀😀23", {{4, 5}, {13, 15}}, {"1", "23"}, {"2", "3"}},
        {"astral match", "😀+", "a😀😀b😀", {{1, 9}, {10, 14}}, {"😀😀", "😀"}, {}},
        {"nested groups", "((a)(😀))", "-a😀-a😀", {{1, 6}, {7, 12}}, {"a😀", "a😀"}, {"a😀", "a", "😀"}},
        {"unmatched group", "(k)(x)?(e)", "你好ke", {{6, 8}}, {"ke"}, {"k", std::nullopt, "e"}},
        {"bad bytes replaced", "b+", "a\xFF" "bb\xC3", {{4, 6}}, {"bb"}, {}},
        {"empty matches", "x*", "é", {{0, 0}, {2, 2}}, {"", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = Regex(c.pattern).allMatches(c.text);
        // Stops here on a different count, since the loop below indexes the expected lists by
        // match.
        ASSERT_EQ(matches.size(), c.spans.size());
        for (std::size_t index = 0; index < matches.size(); ++index) {
            EXPECT_EQ(matches[index].begin, c.spans[index].first);
            EXPECT_EQ(matches[index].end, c.spans[index].second);
            EXPECT_EQ(matches[index].text, c.texts[index]);
        }
        // An empty list means the row does not check groups.
        if (!c.lastGroups.empty()) {
            EXPECT_EQ(matches.back().groups, c.lastGroups);
        }
    }
}

TEST(RegexTests, APreparedSubjectSearchesLikeItsText) {
    const std::string texts[] = {"plain", "你好 v1.2 and 😀 3", "bad \xE2\x82 bytes 7", ""};
    const Regex number("\\d+"), han("\\p{Han}"), bytes("bytes");
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // One subject serves three patterns in turn, so a search must leave it unchanged for the
        // next.
        const RegexSubject subject(text);
        EXPECT_EQ(subject.text(), sanitizedUTF8(text));
        for (const Regex* pattern : {&number, &han, &bytes}) {
            EXPECT_EQ(pattern->matches(subject), pattern->matches(text));
            const auto fromSubject = pattern->allMatches(subject);
            const auto fromText = pattern->allMatches(text);
            ASSERT_EQ(fromSubject.size(), fromText.size());
            for (std::size_t index = 0; index < fromText.size(); ++index) {
                EXPECT_EQ(fromSubject[index].begin, fromText[index].begin);
                EXPECT_EQ(fromSubject[index].text, fromText[index].text);
            }
            // $0 inserts the whole match, so "v1.2" becomes "v<1>.<2>" under the digit pattern.
            EXPECT_EQ(pattern->replaceAll(subject, "<$0>"), pattern->replaceAll(text, "<$0>"));
        }
    }
    // The literal is split because a hex escape would otherwise take the digits 1 and 2 as part of
    // itself.
    EXPECT_EQ(number.replaceAll(RegexSubject("a\xFF" "12"), "#"), "a\xEF\xBF\xBD#");
}

TEST(RegexTests, EscapingMakesLiteralsLiteral) {
    const std::string literals[] = {"C++", "a.b*c", "(x)[y]{z}", "$100 \\ ^end|", "#tag", "你好?", "tab\there"};
    for (const auto& literal : literals) {
        SCOPED_TRACE(literal);
        Regex pattern(Regex::escapedPattern(literal));
        EXPECT_TRUE(pattern.fullyMatches(literal));
        EXPECT_FALSE(pattern.fullyMatches(literal + "x"));
        // Replacement text has its own special characters: unescaped, the "$100" literal would be
        // read as a group reference, so it needs different escaping from a pattern.
        EXPECT_EQ(Regex("X").replaceAll("aXb", Regex::escapedReplacement(literal)), "a" + literal + "b");
    }
}

TEST(RegexTests, BadPatternThrows) { EXPECT_THROW(Regex("(unclosed"), RegexError); }

// A search accepts a match inside longer text, while a full match must cover the text from start
// to end.
TEST(RegexTests, FullMatchVersusFind) {
    Regex pattern("ab");
    EXPECT_TRUE(pattern.matches("xaby"));
    EXPECT_FALSE(pattern.fullyMatches("xaby"));
    EXPECT_TRUE(pattern.fullyMatches("ab"));
}

} // namespace
} // namespace kestrova
