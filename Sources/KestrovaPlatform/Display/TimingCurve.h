// An animation's timing curve: a cubic Bezier from (0, 0) to (1, 1) with two control points, as window animations
// and the overlay's drawn animations take it.
#pragma once

namespace kestrova {

struct TimingCurve {
    double x1 = 0.42;
    double y1 = 0;
    double x2 = 0.58;
    double y2 = 1;

    // Progress along the curve at a fraction t of the duration (t clamped to 0...1; NaN counts as 0).
    double value(double t) const;

    static constexpr TimingCurve linear() { return {0, 0, 1, 1}; }
    static constexpr TimingCurve easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
    bool operator==(const TimingCurve&) const = default;
};

} // namespace kestrova
