/*
 * Joins two rectangles into one by their outermost edges.
 */
#include "KestrovaPlatform/Accessibility/AccessibilityValue.h"

#include <algorithm>

namespace kestrova {

// A zero-sized rectangle still counts: a default one stretches the result to the origin.
AXRect AXRect::united(const AXRect& other) const {
    double left = std::min(minX(), other.minX());
    double top = std::min(minY(), other.minY());
    double right = std::max(maxX(), other.maxX());
    double bottom = std::max(maxY(), other.maxY());
    return AXRect{{left, top}, {right - left, bottom - top}};
}

} // namespace kestrova
