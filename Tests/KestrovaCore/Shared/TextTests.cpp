/*
 * Pins down the Unicode text helpers, from slicing by user-perceived character and caseless search
 * to UTF-8 repair and scalar classes. Literal inputs go straight into free functions and the
 * results are compared byte for byte, so the tests share no state and need no order. Accents,
 * joiners and malformed bytes are largely spelled as hex escapes, because an editor could
 * otherwise normalise or hide them. Where a helper returns positions, they are byte offsets into
 * UTF-8, while the grapheme helpers count whole characters.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::text {
namespace {

TEST(TextGraphemes, CountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t expected;
    };
    // The flag is two regional indicators (8 bytes) and the family is three emoji held together by
    // two U+200D joiners, yet both count as 1. "a\r\nb" gives 3 because CR LF is a single
    // grapheme. The last literal is split before "b" since a hex escape takes as many hex digits
    // as follow, and b is one.
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "hello", 5},
        {"chinese", "你好世界", 4},
        {"combining accent", "e\xCC\x81", 1},
        {"flag", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1},
        {"family emoji zwj", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        {"crlf is one", "a\r\nb", 3},
        {"invalid byte counts once", "a\xFF" "b", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.expected);
    }
}

// The count takes a shortcut for texts whose every scalar stands alone; it must agree with the grapheme walk for every
// scalar, beside itself, ASCII, Han, an emoji and line breaks (the neighbours that decide whether scalars join).
TEST(TextGraphemes, CountAgreesWithTheGraphemeWalkForEveryScalar) {
    std::size_t disagreements = 0;
    // Every scalar of the BMP and the emoji blocks; a sample of the rest.
    const auto next = [](char32_t scalar) {
        return scalar < 0x10000 || (scalar >= 0x1F000 && scalar < 0x1FB00) ? 1 : 0x3F;
    };
    for (char32_t scalar = 0; scalar <= 0x10FFFF; scalar += next(scalar)) {
        // Surrogates are not scalar values and have no valid UTF-8 form, so they are left out.
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        const std::string alone = fromCodePoints(std::u32string(1, scalar));
        // Puts the scalar after ASCII, after itself, before CR, after Han, between CR and LF, and
        // after an emoji. The place between CR and LF matters because an ordinary scalar there
        // splits a pair that would otherwise count once.
        const std::string text = "a" + alone + alone + "\r\n中" + alone + "\r" + alone + "\n😀" + alone;
        // The increment runs only on a mismatch, so every disagreement is counted but just the
        // first five are printed. A broken shortcut then gives a readable failure instead of
        // thousands of lines.
        if (graphemeCount(text) != graphemes(text).size() && ++disagreements <= 5) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(scalar);
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

TEST(TextGraphemes, PrefixSuffixAndTruncationNeverSplitAGrapheme) {
    // Four graphemes in ten bytes: a (1), e with its combining accent (3), 你 (3) and 好 (3). A
    // prefix of 2 is therefore 4 bytes long.
    const std::string text = "ae\xCC\x81你好";
    EXPECT_EQ(graphemePrefix(text, 2), "ae\xCC\x81");
    EXPECT_EQ(graphemeSuffix(text, 3), "e\xCC\x81你好");
    EXPECT_EQ(graphemePrefix(text, 99), text);
    EXPECT_EQ(graphemeSubstring(text, 1, 2), "e\xCC\x81你");
    // A start beyond the last grapheme gives an empty string, and a length beyond the end, as with
    // 99 above, is clamped.
    EXPECT_EQ(graphemeSubstring(text, 9, 2), "");
    // Four graphemes fit a limit of 4, so no marker is added. With a limit of 3, three are kept
    // and the marker comes on top, making the result four graphemes long.
    EXPECT_EQ(truncated(text, 4, "…"), text);
    EXPECT_EQ(truncated(text, 3, "…"), "ae\xCC\x81你…");
}

TEST(TextWhitespace, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // U+3000, U+0085 and U+00A0 have the Unicode White_Space property and are trimmed, while
    // U+200B lacks it and stays. Spaces between words are kept.
    const Case cases[] = {
        {"ascii", "  a b \n", "a b"},
        {"ideographic space", "\xE3\x80\x80你好\xE3\x80\x80", "你好"},
        {"next line", "\xC2\x85x\xC2\x85", "x"},
        {"no-break space", "\xC2\xA0x", "x"},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"only blanks", " \t\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimmed(c.input), c.expected);
    }
    EXPECT_TRUE(isBlank("\xE3\x80\x80 \n"));
    EXPECT_FALSE(isBlank(" x "));
}

TEST(TextLineBreaks, CarriageReturnsBecomeLineFeeds) {
    // CR LF must be taken as a pair before a lone CR is considered, or "a\r\nb" would gain an
    // empty line.
    EXPECT_EQ(normalizedLineBreaks("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

TEST(TextCase, LocaleIndependentMappingAndFolding) {
    // Case mapping can change the length: İ becomes i plus a combining dot, and ß becomes SS.
    // Callers can't assume that offsets survive it.
    EXPECT_EQ(lowercased("ÄBC İ"), "äbc i̇");
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_TRUE(equalsIgnoringCase("Straße", "STRASSE"));
    EXPECT_TRUE(equalsIgnoringCase("GitHub", "github"));
    EXPECT_FALSE(equalsIgnoringCase("GitHub", "gitlab"));
    EXPECT_TRUE(containsIgnoringCase("Use KUBERNETES here", "kubernetes"));
    // An empty needle is never found, unlike with std::string::find, and findIgnoringCase agrees
    // by returning no range.
    EXPECT_FALSE(containsIgnoringCase("abc", ""));
}

TEST(TextCase, FindIgnoringCaseReturnsOriginalByteRange) {
    struct Case {
        const char* name;
        std::string haystack;
        std::string needle;
        std::size_t from;
        std::optional<std::pair<std::size_t, std::size_t>> expected;
    };
    // Ranges are begin and end offsets in the original bytes, not offset and length. 你好 takes 6
    // bytes, so the 8-byte name after it is {6, 14}. With from = 1, the match at 0 in "ab ab" is
    // passed over and {3, 5} is returned.
    const Case cases[] = {
        {"ascii", "say Hello", "hello", 0, std::make_pair(4u, 9u)},
        {"after chinese", "你好Kestrova", "KESTROVA", 0, std::make_pair(6u, 14u)},
        {"sharp s expands when folded", "Straße!", "STRASSE", 0, std::make_pair(0u, 7u)},
        {"from skips earlier", "ab ab", "AB", 1, std::make_pair(3u, 5u)},
        {"absent", "abc", "d", 0, std::nullopt},
        {"empty needle", "abc", "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findIgnoringCase(c.haystack, c.needle, c.from), c.expected);
    }
}

TEST(TextNormalization, CanonicalEquivalence) {
    // e plus U+0301 and the single scalar U+00E9 differ in bytes but are canonically equivalent,
    // and NFC picks the composed form.
    EXPECT_TRUE(canonicallyEqual("e\xCC\x81", "\xC3\xA9"));
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_FALSE(canonicallyEqual("e", "\xC3\xA9"));
}

TEST(TextUTF8, InvalidInputIsReplacedNotThrown) {
    EXPECT_TRUE(isValidUTF8("你好"));
    EXPECT_FALSE(isValidUTF8("a\xC3"));
    // A lead byte with no continuation becomes one U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(sanitizedUTF8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_EQ(fromUTF16(toUTF16("中文 ok")), "中文 ok");
    EXPECT_EQ(fromCodePoints(codePoints("x你😀")), "x你😀");
}

TEST(TextClasses, ScalarCategories) {
    EXPECT_TRUE(isHan(U'中'));
    EXPECT_FALSE(isHan(U'a'));
    EXPECT_TRUE(isPunctuation(U'，'));
    EXPECT_TRUE(isSymbol(U'+'));
    EXPECT_TRUE(isDigit(U'7'));
    // Numeric is wider than digit: 五 has a numeric value but is not a decimal digit.
    EXPECT_TRUE(isNumeric(U'五'));
    EXPECT_FALSE(isDigit(U'五'));
    EXPECT_TRUE(isLetter(U'é'));
    EXPECT_TRUE(isMark(U'\u0301'));
    // U+20DD is an enclosing mark and U+0301 a nonspacing one, so the mark test has to cover more
    // than one general category.
    EXPECT_TRUE(isMark(U'\u20DD'));
    EXPECT_FALSE(isMark(U'e'));
    EXPECT_FALSE(isLetter(U'\u0301'));
    EXPECT_FALSE(isASCIIAlphanumeric(U'é'));
}

TEST(TextHelpers, SplitJoinReplace) {
    // Adjacent separators produce an empty field, so the number of fields is one more than the
    // number of separators.
    EXPECT_EQ(split("a|b||c", "|"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
    // Inserted text is not searched again. Otherwise replacing "-" with "--" would never finish.
    EXPECT_EQ(replacingAll("a-b-c", "-", "--"), "a--b--c");
    EXPECT_TRUE(startsWith("kestrova", "kes"));
    EXPECT_TRUE(endsWith("file.jsonl", ".jsonl"));
    EXPECT_FALSE(endsWith("l", ".jsonl"));
}

} // namespace
} // namespace kestrova::text
