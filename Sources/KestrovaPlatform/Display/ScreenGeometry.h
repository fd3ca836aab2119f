// Sizes and rectangles in global screen points (origin at the bottom left of the primary screen, y upwards), the
// geometry every display interface and the overlay placement speak.
#pragma once

#include <algorithm>
#include <cmath>

#include "KestrovaPlatform/Drawing/DrawingGeometry.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"

namespace kestrova {

struct ScreenSize {
    double width = 0;
    double height = 0;
    bool operator==(const ScreenSize&) const = default;
};

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static ScreenRect at(ScreenPoint origin, ScreenSize size) { return {origin.x, origin.y, size.width, size.height}; }

    ScreenSize size() const { return {width, height}; }
    double minX() const { return std::min(x, x + width); }
    double maxX() const { return std::max(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxY() const { return std::max(y, y + height); }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool isEmpty() const { return width == 0 || height == 0; }

    // Half-open on the far edges, as the platform's rectangles are.
    bool contains(ScreenPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    // True when the two share some area; a zero-size rectangle shares area with none.
    bool intersects(const ScreenRect& other) const {
        if (isEmpty() || other.isEmpty()) return false;
        return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() && other.minY() < maxY();
    }

    bool operator==(const ScreenRect&) const = default;
};

// Outside input may carry NaN or infinities; those components count as 0 so no later step converts them.
using drawing::finiteOrZero;
inline ScreenPoint finitePoint(ScreenPoint p) { return {finiteOrZero(p.x), finiteOrZero(p.y)}; }
inline ScreenSize finiteSize(ScreenSize s) { return {finiteOrZero(s.width), finiteOrZero(s.height)}; }
inline ScreenRect finiteRect(ScreenRect r) {
    return {finiteOrZero(r.x), finiteOrZero(r.y), finiteOrZero(r.width), finiteOrZero(r.height)};
}

} // namespace kestrova
