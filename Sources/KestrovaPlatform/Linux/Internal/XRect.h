// A rectangle of root pixels, the overlap of two and the rectangle holding two, as the display's panels and the
// screen capture measure them.
#pragma once

#include <algorithm>
#include <optional>

namespace kestrova::linuxdesktop {

// A rectangle in root coordinates (pixels).
struct XRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The common part of two rectangles; none when they do not overlap.
inline std::optional<XRect> intersection(const XRect& a, const XRect& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return XRect{left, top, right - left, bottom - top};
}

// The smallest rectangle holding both; either alone when the other is none.
inline std::optional<XRect> united(const std::optional<XRect>& a, const std::optional<XRect>& b) {
    if (!a) return b;
    if (!b) return a;
    const int left = std::min(a->x, b->x);
    const int top = std::min(a->y, b->y);
    return XRect{left, top, std::max(a->x + a->width, b->x + b->width) - left,
                 std::max(a->y + a->height, b->y + b->height) - top};
}

} // namespace kestrova::linuxdesktop
