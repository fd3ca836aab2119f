// Where a pixel falls in an angular gradient's table of colours: the same entry as from the library's arc tangent,
// worked out mostly from a polynomial. The renderer looks it up for every pixel an angular-gradient stroke covers.
#pragma once

#include <array>
#include <cmath>
#include <numbers>

#include "KestrovaPlatform/Drawing/Internal/VectorInstructions.h"

namespace kestrova::drawing::internal {

// The entry (0...steps) for the point (dx, dy) from the centre, y down, the turn starting at `start` radians and
// running clockwise on screen: round-to-nearest of the turn's fraction times `steps`, as from std::atan2.
inline int conicTableIndexExactly(double dx, double dy, double start, int steps) {
    double turn = (std::atan2(dy, dx) - start) / (2 * std::numbers::pi);
    turn -= std::floor(turn);
    return static_cast<int>(turn * steps + 0.5);
}

// The arc tangent of a ratio in [0, 1] from a polynomial (Abramowitz and Stegun 4.4.49), within 2e-8 radians, into
// `angle`; for a double or a vector of them, each lane with the same products and sums (inlined always, and the
// vectors passed by reference: a vector handed to a function compiled for other instructions would not be passed
// where it expects it).
template <typename Value>
[[gnu::always_inline]] inline void arcTangentWithin45Degrees(const Value& ratio, Value& angle) {
    const Value r2 = ratio * ratio;
    angle = ratio *
            (1 + r2 * (-0.3333314528 +
                       r2 * (0.1999355085 +
                             r2 * (-0.1420889944 +
                                   r2 * (0.1065626393 +
                                         r2 * (-0.0752896400 +
                                               r2 * (0.0429096138 + r2 * (-0.0161657367 + r2 * 0.0028662257))))))));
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
    double angle = 0;
    arcTangentWithin45Degrees(smaller / larger, angle);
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

// The entries of `count` device pixels of row `y` from column `first` on, into `entries`: each pixel's centre taken to
// user space by `toUser` (Cairo's xx, yx, xy, yy, x0 and y0, with its products and sums in its order, as
// cairo_matrix_transform_point makes them) less the centre (`cx`, `cy`), then as `conicTableIndex` of that, several
// pixels at a time with the same arithmetic in every lane.
void conicTableRow(const std::array<double, 6>& toUser, double cx, double cy, int y, int first, int count, double start,
                   int steps, int* entries, VectorInstructions instructions = VectorInstructions::widest);

}  // namespace kestrova::drawing::internal
