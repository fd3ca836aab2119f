#include <gtest/gtest.h>

#include "KestrovaPlatform/Linux/Internal/UnicodeOffsets.h"

namespace kestrova::linuxdesktop {
namespace {

struct OffsetCase {
    const char* name;
    std::string text;
    std::int64_t codePoints;
    std::int64_t utf16Units;
};

// Text with characters outside the Basic Multilingual Plane (two UTF-16 units, one code point), CJK (three UTF-8
// bytes, one unit) and combining marks (a code point of their own).
const OffsetCase offsetCases[] = {
    {"ascii", "hello", 3, 3},
    {"emojiBefore", "\xF0\x9F\x98\x80" "ab", 1, 2},
    {"afterEmoji", "\xF0\x9F\x98\x80" "ab", 2, 3},
    {"twoEmoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81" "x", 2, 4},
    {"cjk", "\xE4\xBD\xA0\xE5\xA5\xBD" "a", 2, 2},
    {"combiningMark", "e\xCC\x81" "t", 2, 2},
    {"mixedEnd", "a\xF0\x9F\x98\x80\xE4\xBD\xA0" "e\xCC\x81", 5, 6},
};

TEST(UnicodeOffsetsTest, ConvertsBothWaysOnATableOfTexts) {
    for (const auto& c : offsetCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16OffsetFromCodePoints(c.text, c.codePoints), c.utf16Units);
        EXPECT_EQ(codePointOffsetFromUTF16(c.text, c.utf16Units), c.codePoints);
    }
}

TEST(UnicodeOffsetsTest, CountsCodePointsAndUnits) {
    const std::string text = "a\xF0\x9F\x98\x80\xE4\xBD\xA0" "e\xCC\x81";
    EXPECT_EQ(codePointCount(text), 5);
    EXPECT_EQ(utf16Length(text), 6);
    EXPECT_EQ(utf16Length(""), 0);
}

TEST(UnicodeOffsetsTest, ClampsPastTheEndAndNeverSplitsASurrogatePair) {
    const std::string text = "a\xF0\x9F\x98\x80" "b"; // units: a=0, emoji=1..2, b=3
    EXPECT_EQ(utf16OffsetFromCodePoints(text, 99), 4);
    EXPECT_EQ(codePointOffsetFromUTF16(text, 99), 3);
    // Unit 2 is the emoji's second half: the offset rounds down to the emoji's start.
    EXPECT_EQ(codePointOffsetFromUTF16(text, 2), 1);
    EXPECT_EQ(codePointOffsetFromUTF16(text, 0), 0);
}

TEST(UnicodeOffsetsTest, InvalidBytesCountAsOneCharacterEach) {
    const std::string text = "a\xFF" "b";
    EXPECT_EQ(codePointCount(text), 3);
    EXPECT_EQ(utf16OffsetFromCodePoints(text, 2), 2);
}

} // namespace
} // namespace kestrova::linuxdesktop
