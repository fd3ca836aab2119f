// Rectangle helpers of the region panels and captures: standardising, intersecting and rounding outward.
#pragma once

#include <cmath>
#include <optional>

#include "KestrovaPlatform/Display/ScreenGeometry.h"

namespace kestrova::screencontext {

inline ScreenRect standardized(const ScreenRect& rect) {
    return {rect.minX(), rect.minY(), std::abs(rect.width), std::abs(rect.height)};
}

// The common part of two rectangles; none when they do not overlap (touching edges give a zero-size part).
inline std::optional<ScreenRect> intersection(const ScreenRect& a, const ScreenRect& b) {
    const double minX = std::max(a.minX(), b.minX());
    const double minY = std::max(a.minY(), b.minY());
    const double maxX = std::min(a.maxX(), b.maxX());
    const double maxY = std::min(a.maxY(), b.maxY());
    if (maxX < minX || maxY < minY) return std::nullopt;
    return ScreenRect{minX, minY, maxX - minX, maxY - minY};
}

// The smallest rectangle of whole points that holds the rectangle.
inline ScreenRect integral(const ScreenRect& rect) {
    const double minX = std::floor(rect.minX());
    const double minY = std::floor(rect.minY());
    return {minX, minY, std::ceil(rect.maxX()) - minX, std::ceil(rect.maxY()) - minY};
}

} // namespace kestrova::screencontext
