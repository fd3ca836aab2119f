// A text made of one piece written `count` times, for tests that need texts of a given length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::testing {

inline std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t index = 0; index < count; ++index) text += piece;
    return text;
}

}  // namespace kestrova::testing
