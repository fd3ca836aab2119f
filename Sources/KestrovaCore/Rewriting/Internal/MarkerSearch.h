// Plain-substring marker tests shared by the rewriting text policies (bytes of UTF-8, so a marker matches only whole
// characters).
#pragma once

#include <string_view>

namespace kestrova::rewriting_internal {

template <typename Markers>
bool containsAny(std::string_view text, const Markers& markers) {
    for (std::string_view marker : markers) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace kestrova::rewriting_internal
