// Offsets into UTF-8 text counted two ways: in code points (as AT-SPI counts) and in UTF-16 code units (as the
// accessibility interface counts). Offsets past the end clamp to the end; an offset inside a surrogate pair rounds
// down to the pair's start, so a conversion never splits a character.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::linuxdesktop {

std::int64_t codePointCount(std::string_view utf8);
std::int64_t utf16Length(std::string_view utf8);
std::int64_t utf16OffsetFromCodePoints(std::string_view utf8, std::int64_t codePoints);
std::int64_t codePointOffsetFromUTF16(std::string_view utf8, std::int64_t utf16Units);

} // namespace kestrova::linuxdesktop
