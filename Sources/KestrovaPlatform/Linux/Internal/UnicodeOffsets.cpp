/*
 * Converts between code point and UTF-16 offsets by decoding the text from its start, so each call
 * takes time in proportion to the part it walks. The four functions differ only in what they count
 * and when they stop the shared walk.
 */
#include "KestrovaPlatform/Linux/Internal/UnicodeOffsets.h"

#include <unicode/utf8.h>

namespace kestrova::linuxdesktop {

namespace {

// Walks the text code point by code point; `visit(units)` gets each code point's UTF-16 length and returns false to
// stop. Invalid bytes count as one replacement character each.
template <typename Visit>
void walk(std::string_view utf8, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t index = 0;
    while (index < length) {
        UChar32 codePoint = 0;
        // Moves `index` past the sequence and gives a negative value for invalid bytes, which
        // therefore count as one unit below.
        U8_NEXT(bytes, index, length, codePoint);
        const int units = (codePoint >= 0x10000) ? 2 : 1;
        if (!visit(units)) return;
    }
}

} // namespace

std::int64_t codePointCount(std::string_view utf8) {
    std::int64_t count = 0;
    walk(utf8, [&](int) { ++count; return true; });
    return count;
}

std::int64_t utf16Length(std::string_view utf8) {
    std::int64_t count = 0;
    walk(utf8, [&](int units) { count += units; return true; });
    return count;
}

std::int64_t utf16OffsetFromCodePoints(std::string_view utf8, std::int64_t codePoints) {
    std::int64_t seen = 0;
    std::int64_t units = 0;
    walk(utf8, [&](int width) {
        // In "a😀b", 2 code points give 1 + 2 = 3 units; zero or less gives 0.
        if (seen >= codePoints) return false;
        ++seen;
        units += width;
        return true;
    });
    return units;
}

std::int64_t codePointOffsetFromUTF16(std::string_view utf8, std::int64_t utf16Units) {
    std::int64_t points = 0;
    std::int64_t units = 0;
    walk(utf8, [&](int width) {
        // In "a😀b", 2 units give 1 code point, since the emoji would end at 3.
        if (units + width > utf16Units) return false;
        units += width;
        ++points;
        return true;
    });
    return points;
}

} // namespace kestrova::linuxdesktop
