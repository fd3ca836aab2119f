/*
 * Turns a row of device pixels into entries of an angular gradient's colour table, two or four
 * pixels at a time. A pixel's centre goes through the matrix to user space, its offset from the
 * gradient's centre is folded into the first 45 degrees for the polynomial, and the angle is
 * unfolded, made a fraction of a turn and rounded to a step. A mask gathers the lanes where the
 * polynomial can't settle the rounding, and these are recomputed with the library's arc tangent.
 * One template serves both vector widths, chosen per call.
 */
#include "KestrovaPlatform/Drawing/Internal/ConicAngles.h"

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestrova::drawing::internal {

namespace {

// A point of user space from a device pixel's centre, as cairo_matrix_transform_point makes it.
struct ToUser {
    // The fields keep the order of the `toUser` array, yx before xy, since `conicTableRow` fills
    // them by position.
    double xx, yx, xy, yy, x0, y0;
};

// The vectors of `lanes` doubles, 64-bit and 32-bit integers.
template <int lanes>
struct Lanes;
template <>
struct Lanes<2> {
    using Doubles = double __attribute__((vector_size(16)));
    using Longs = std::int64_t __attribute__((vector_size(16)));
    using Ints = std::int32_t __attribute__((vector_size(8)));
};
template <>
struct Lanes<4> {
    using Doubles = double __attribute__((vector_size(32)));
    using Longs = std::int64_t __attribute__((vector_size(32)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
};

// `lanes` pixels at a time: every step of `conicTableIndex` made in each lane alike (no multiplication fused with an
// addition: neither compilation below has such instructions), and a lane that one of its checks would send to the
// library's arc tangent sent there, after the others.
template <int lanes>
[[gnu::always_inline]] inline void conicTableRowLanes(const ToUser& m, double cx, double cy, int y, int first, int count,
                                                      double start, int steps, int* entries) {
    using Doubles = typename Lanes<lanes>::Doubles;
    using Longs = typename Lanes<lanes>::Longs;
    using Ints = typename Lanes<lanes>::Ints;
    const double deviceY = y + 0.5;
    // With 256 steps this is about 0.00004 of a step.
    const double doubtful = 1e-6 / (2 * std::numbers::pi) * steps;
    const double stepCount = steps;
    Doubles offsets;
    for (int k = 0; k < lanes; ++k) offsets[k] = k;
    int i = 0;
    for (; i + lanes <= count; i += lanes) {
        const Doubles dx = (static_cast<double>(first + i) + offsets) + 0.5;
        const Doubles ux = (m.xx * dx + m.xy * deviceY) + m.x0;
        const Doubles uy = (m.yx * dx + m.yy * deviceY) + m.y0;
        const Doubles fromX = ux - cx;
        const Doubles fromY = uy - cy;
        Longs magnitude = std::numeric_limits<std::int64_t>::max() + Longs{};
        const Doubles ax = reinterpret_cast<Doubles>(reinterpret_cast<Longs>(fromX) & magnitude);
        const Doubles ay = reinterpret_cast<Doubles>(reinterpret_cast<Longs>(fromY) & magnitude);
        const Doubles larger = ax > ay ? ax : ay;
        const Doubles smaller = ax > ay ? ay : ax;
        // The comparisons are negated so that a NaN in `larger` sets the mask, as zero and
        // infinity do. A NaN in fromX alone lands in `smaller` instead, and is caught by the check
        // on the turns below.
        Longs exact = ~(larger > 0) | ~(larger <= DBL_MAX);
        const Doubles ratio = smaller / larger;
        Doubles angle;
        arcTangentWithin45Degrees(ratio, angle);
        // For (-1, 2) the ratio 0.5 gives 0.464, this line makes it 1.107 and the next 2.034, the
        // angle of that point.
        angle = ay > ax ? std::numbers::pi / 2 - angle : angle;
        angle = fromX < 0 ? std::numbers::pi - angle : angle;
        // Compared as an integer, the sign bit alone decides, so -0 counts as negative.
        angle = reinterpret_cast<Longs>(fromY) < 0 ? -angle : angle;
        const Doubles turns = (angle - start) * (1 / (2 * std::numbers::pi));
        const Doubles magnitudeOfTurns = reinterpret_cast<Doubles>(reinterpret_cast<Longs>(turns) & magnitude);
        exact |= ~(magnitudeOfTurns < 1e9);
        // Within a billion turns the whole part fits 32 bits, where truncating gives the 64-bit truncation's value.
        const Doubles bounded = exact ? Doubles{} : turns;
        // Truncation goes toward zero, so -1.25 turns leave -0.25, which the next line makes 0.75.
        Doubles turn = turns - __builtin_convertvector(__builtin_convertvector(bounded, Ints), Doubles);
        turn = turn < 0 ? turn + 1 : turn;
        const Doubles position = turn * stepCount;
        // Lanes already marked are zeroed because converting a NaN or an out-of-range value to an
        // integer has no defined result.
        const Doubles rounded = exact ? Doubles{} : position + 0.5;
        const Ints index = __builtin_convertvector(rounded, Ints);
        const Doubles fromStep = position + 0.5 - __builtin_convertvector(index, Doubles);
        // At 256 steps, position 10.49999 leaves fromStep at 0.99999, too near the next entry to
        // trust.
        exact |= (fromStep < doubtful) | (fromStep > 1 - doubtful) | (position < doubtful) |
                 (position > stepCount - doubtful);
        for (int k = 0; k < lanes; ++k) {
            entries[i + k] = exact[k] ? conicTableIndexExactly(fromX[k], fromY[k], start, steps) : index[k];
        }
    }
    // Fewer pixels than lanes remain; the scalar form gives them the same entries.
    for (; i < count; ++i) {
        const double dx = first + i + 0.5;
        const double ux = (m.xx * dx + m.xy * deviceY) + m.x0;
        const double uy = (m.yx * dx + m.yy * deviceY) + m.y0;
        entries[i] = conicTableIndex(ux - cx, uy - cy, start, steps);
    }
}

void conicTableRowBaseline(const ToUser& m, double cx, double cy, int y, int first, int count, double start, int steps,
                           int* entries) {
    conicTableRowLanes<2>(m, cx, cy, y, first, count, start, steps, entries);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void conicTableRowWide(const ToUser& m, double cx, double cy, int y, int first, int count,
                                               double start, int steps, int* entries) {
    conicTableRowLanes<4>(m, cx, cy, y, first, count, start, steps, entries);
}
#endif

}  // namespace

// Writes exactly `count` entries, none if it is zero or less. An entry can equal `steps`, so the
// table needs steps + 1 colours.
void conicTableRow(const std::array<double, 6>& toUser, double cx, double cy, int y, int first, int count, double start,
                   int steps, int* entries, VectorInstructions instructions) {
    const ToUser m{toUser[0], toUser[1], toUser[2], toUser[3], toUser[4], toUser[5]};
#if defined(__x86_64__)
    if (instructions == VectorInstructions::widest && hasWideVectors()) {
        conicTableRowWide(m, cx, cy, y, first, count, start, steps, entries);
        return;
    }
#endif
    conicTableRowBaseline(m, cx, cy, y, first, count, start, steps, entries);
}

}  // namespace kestrova::drawing::internal
