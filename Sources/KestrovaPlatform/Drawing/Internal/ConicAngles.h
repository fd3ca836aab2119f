// Where a pixel falls in an angular gradient's table of colours: the same entry as from the library's arc tangent,
// worked out mostly from a polynomial. The renderer looks it up for every pixel an angular-gradient stroke covers.
#pragma once

#include <cmath>
#include <numbers>

namespace kestrova::drawing::internal {

// The entry (0...steps) for the point (dx, dy) from the centre, y down, the turn starting at `start` radians and
// running clockwise on screen: round-to-nearest of the turn's fraction times `steps`, as from std::atan2.
inline int conicTableIndexExactly(double dx, double dy, double start, int steps) {
    double turn = (std::atan2(dy, dx) - start) / (2 * std::numbers::pi);
    turn -= std::floor(turn);
    return static_cast<int>(turn * steps + 0.5);
}

// The same entry. The polynomial's angle is within 2e-8 radians of the arc tangent (Abramowitz and Stegun 4.4.49,
// on [0, 1] after folding the octants); where that error could move the turn across a rounding step or across the
// start of the turn, the entry is worked out as above, so every answer is that of `conicTableIndexExactly`.
inline int conicTableIndex(double dx, double dy, double start, int steps) {
    const double ax = std::abs(dx);
    const double ay = std::abs(dy);
    const double larger = ax > ay ? ax : ay;
    const double smaller = ax > ay ? ay : ax;
    if (!(larger > 0) || !std::isfinite(larger)) return conicTableIndexExactly(dx, dy, start, steps);
    const double ratio = smaller / larger;
    const double r2 = ratio * ratio;
    double angle =
        ratio *
        (1 + r2 * (-0.3333314528 +
                   r2 * (0.1999355085 +
                         r2 * (-0.1420889944 +
                               r2 * (0.1065626393 +
                                     r2 * (-0.0752896400 +
                                           r2 * (0.0429096138 + r2 * (-0.0161657367 + r2 * 0.0028662257))))))));
    if (ay > ax) angle = std::numbers::pi / 2 - angle;
    if (dx < 0) angle = std::numbers::pi - angle;
    if (std::signbit(dy)) angle = -angle;  // as the arc tangent of -0 beside a negative dx is -pi
    // The fraction of the turn without calling floor, which the baseline instructions lack.
    const double turns = (angle - start) * (1 / (2 * std::numbers::pi));
    if (!(std::abs(turns) < 1e9)) return conicTableIndexExactly(dx, dy, start, steps);
    double turn = turns - static_cast<double>(static_cast<long long>(turns));
    if (turn < 0) turn += 1;
    const double position = turn * steps;
    const int index = static_cast<int>(position + 0.5);
    // Fifty times the polynomial's error, in steps.
    const double doubtful = 1e-6 / (2 * std::numbers::pi) * steps;
    const double fromStep = position + 0.5 - index;
    if (fromStep < doubtful || fromStep > 1 - doubtful || position < doubtful || position > steps - doubtful) {
        return conicTableIndexExactly(dx, dy, start, steps);
    }
    return index;
}

}  // namespace kestrova::drawing::internal
