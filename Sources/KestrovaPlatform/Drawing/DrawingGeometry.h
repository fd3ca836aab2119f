// Plain geometry and colour values of the drawing layer, in points with the origin at the top left and y down.
#pragma once

#include <algorithm>
#include <cmath>

namespace kestrova::drawing {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// sRGB components and straight (not premultiplied) alpha, each 0...1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color white(double alpha = 1) { return {1, 1, 1, alpha}; }
    static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }
    Color withAlpha(double newAlpha) const { return {red, green, blue, newAlpha}; }
    friend bool operator==(const Color&, const Color&) = default;
};

// A value that is not a finite number draws as 0, so one bad input never poisons a frame.
inline double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace kestrova::drawing
