/*
 * Trims a line at both ends on decoded code points, treating line breaks as content that stops the
 * trimming.
 */
#include "KestrovaCore/Rewriting/Internal/LineText.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::rewriting_internal {

bool isSpaceOtherThanLineBreak(char32_t scalar) {
    switch (scalar) {
    case U'\n': case U'\v': case U'\f': case U'\r': case 0x85: case 0x2028: case 0x2029:
        return false;
    default:
        return text::isWhitespace(scalar);
    }
}

std::string trimmedOfSpaces(std::string_view line) {
    const std::u32string scalars = text::codePoints(line);
    // For "\n a " the leading newline holds begin at 0 and the trailing space moves end from 4 to
    // 3, which gives "\n a".
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && isSpaceOtherThanLineBreak(scalars[begin])) ++begin;
    while (end > begin && isSpaceOtherThanLineBreak(scalars[end - 1])) --end;
    if (begin == 0 && end == scalars.size()) return std::string(line);
    return text::fromCodePoints(std::u32string_view(scalars).substr(begin, end - begin));
}

} // namespace kestrova::rewriting_internal
