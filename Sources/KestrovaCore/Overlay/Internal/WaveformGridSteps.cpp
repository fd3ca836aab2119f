/*
 * Works out the brightness of a grid of dots, and the dots' colours and opacity, two or four cells
 * at a time. waveformGrid computes once per shape whatever stays the same between frames and lays
 * it out as one array per term (a lane). frameSteps then lends the grid a scratch buffer for a
 * frame's results. Of the functions waveformGridSteps hands back, the texture step reads four
 * sines per cell, and the intensity step reads the texture step's results plus grid.body and the
 * yPower step, which must be filled before it runs. The dot style step works on lanes of its own.
 * Grids and scratch buffer belong to the calling thread and its grids share the one buffer, so one
 * grid's frame must be finished before another's begins.
 */
#include "KestrovaCore/Overlay/Internal/WaveformGridSteps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kestrova::waveform_grid {
namespace {

// A few cells' values side by side (two, or four on AVX2): arithmetic on them is each cell's own, lane by lane, in
// the same doubles (a multiplication and an addition are never fused into one rounding: the wide steps are built
// for AVX2 alone, which has no fused instruction).
using CellPair = double __attribute__((vector_size(16)));
using CellQuad = double __attribute__((vector_size(32)));
template <typename Cells>
[[gnu::always_inline]] inline Cells cellsOf(double v) {
    Cells cells;
    // Two rounds for CellPair, four for CellQuad. Inlining is forced on these helpers so that they
    // take on the instruction set of the function they end up in.
    for (std::size_t i = 0; i < sizeof cells / sizeof v; ++i) cells[i] = v;
    return cells;
}
template <typename Cells>
[[gnu::always_inline]] inline Cells loadCells(const double* from) {
    Cells cells;
    // The copy puts no alignment demand on the array, but it reads a whole vector: two or four
    // doubles must be readable from this address, even when fewer cells are left.
    std::memcpy(&cells, from, sizeof cells);
    return cells;
}
template <typename Cells>
[[gnu::always_inline]] inline void storeCells(double* to, Cells cells) {
    // Writes a whole vector, so the target needs the same room past the last cell as a load does.
    std::memcpy(to, &cells, sizeof cells);
}

// std::clamp, clamp01, smoothstep and a ramp from a to b (1 from b on when a and b are equal) of a few cells at
// once, lane by lane the scalar values. Every comparison and division is made in all lanes and each lane's result
// chosen after (the compiler would not run a loop of the scalar forms cells at a time, since a comparison or
// division made on one way only could raise a floating-point exception the other does not).
template <typename Cells>
[[gnu::always_inline]] inline Cells clampCells(Cells v, double low, double high) {
    const Cells lows = cellsOf<Cells>(low);
    const Cells highs = cellsOf<Cells>(high);
    // Not a number fails both comparisons and passes through unchanged; clamp01Cells has to catch
    // it before calling this.
    return v < lows ? lows : (highs < v ? highs : v);
}
// std::min(v, high) of a few cells.
template <typename Cells>
[[gnu::always_inline]] inline Cells minCells(Cells v, double high) {
    const Cells highs = cellsOf<Cells>(high);
    return highs < v ? highs : v;
}
template <typename Cells>
[[gnu::always_inline]] inline Cells clamp01Cells(Cells v) {
    // Only not a number differs from itself. Such a lane becomes 0, so one bad value gives a dark
    // cell instead of spreading through the later sums.
    return v != v ? cellsOf<Cells>(0) : clampCells(v, 0, 1);
}
template <typename Cells>
[[gnu::always_inline]] inline Cells smoothstepCells(Cells v) {
    const Cells c = clamp01Cells(v);
    // Flat at both ends and steepest in the middle: 0.25 gives 0.0625 × 2.5 = 0.15625, and 0.5
    // gives 0.5.
    return c * c * (3 - 2 * c);
}
template <typename Cells>
[[gnu::always_inline]] inline Cells rampCells(Cells v, Cells a, double b) {
    const Cells to = cellsOf<Cells>(b);
    // Where a equals b the division is by zero, but that lane's quotient is dropped in favour of
    // the hard step. Otherwise, from 0.3 to 0.8, a value of 0.55 lies halfway and gives 0.5.
    return a == to ? (v >= to ? cellsOf<Cells>(1) : cellsOf<Cells>(0)) : smoothstepCells((v - a) / (to - a));
}

// The integer hash of the grid, as whole-number arithmetic with truncating division.
double gridHash(std::int64_t a, std::int64_t b) {
    // The remainder keeps the sign of a ^ b, so arguments of 0 or more give 0 to 0.9999. For
    // example, 73856093 and 0 leave 6093, which gives 0.6093.
    return static_cast<double>((a ^ b) % 10000) / 10000;
}

// Besides the cell's own values, the parts of the frame's sums and products that come before anything that moves
// (the phase, the texture, the loudness), summed and multiplied in the very order the formula takes them, so
// that finishing them gives the same bits.
struct WaveformGridCellTerms {
    // The three hashes and the two envelopes only feed other terms and the body bases, so they get
    // no lane of their own.
    double k1 = 0;
    double k2 = 0;
    double k3 = 0;
    double rowEnv = 0;
    double colEnv = 0;
    // The first two moving fields: start + speed·φ + end; the third: start + speed·φ − end.
    double f1Start = 0, f1Speed = 0, f1End = 0;
    double f2Start = 0, f2Speed = 0, f2End = 0;
    double f3Start = 0, f3Speed = 0, f3End = 0;
    double shDx = 0, shDy = 0, shK1 = 0;  // 2.6 dx, 1.7 dy, 3.8 k1
    double nDx = 0, nCyColEnv = 0;        // 0.1 dx, 0.15 cy colEnv
    double r1Start = 0;                   // 0.08 cy + 0.1 (1 − dx) + k2 + 0.12 k3
    double r2Start = 0;                   // 0.28 k1 + 0.18 k3
    double gCy = 0;                       // 0.08 cy
    double yK1 = 0;                       // 0.1 k1
    double yFrom = 0;                     // 0.3 + 0.4 dx + 0.12 dy
    // b2 is a common factor of aaWeight and b4Weight and is not laid out in a lane either.
    double b2 = 0, cw = 0, aaWeight = 0, b4Weight = 0;
};

WaveformGrid makeWaveformGrid(int cols, int rows) {
    WaveformGrid grid;
    grid.cols = cols;
    grid.rows = rows;
    // Half the distance between the outer columns, so that dx is 0 in the middle and 1 at both
    // ends. Five rows have halfRows 2, which gives dy 1, 0.5, 0, 0.5, 1 and cy 0.28, 0.64, 1,
    // 0.64, 0.28.
    const double halfCols = (cols - 1) / 2.0;
    const double halfRows = (rows - 1) / 2.0;
    grid.columns.resize(static_cast<std::size_t>(std::max(cols, 0)));
    for (int c = 0; c < cols; ++c) {
        WaveformGridColumn& column = grid.columns[static_cast<std::size_t>(c)];
        // The lower bound of 1 keeps a single column, whose half width is 0, from dividing by
        // zero; its dx is then 0.
        const double dx = std::abs(c - halfCols) / std::max(halfCols, 1.0);
        const double sx = std::max(0.0, 1 - dx);
        column.dx = dx;
        column.hx = std::pow(sx, 0.72);
        column.hx2 = std::pow(sx, 0.92);
        // A narrow bump around the middle column: 1 at dx 0, about 0.37 at dx 0.18 and about 0.014
        // at dx 0.36.
        column.core = std::exp(-std::pow(dx / 0.18, 2.1));
        column.dxPow128 = std::pow(dx, 1.28);
        column.dxPow105 = std::pow(dx, 1.05);
        column.p = std::pow(1 - dx, 1.26);
    }
    grid.rowTerms.resize(static_cast<std::size_t>(std::max(rows, 0)));
    // The cells' terms are needed only until they are laid out in the lanes.
    std::vector<WaveformGridCellTerms> cells(static_cast<std::size_t>(std::max(cols, 0) * std::max(rows, 0)));
    grid.cellCount = cells.size();
    for (int r = 0; r < rows; ++r) {
        WaveformGridRow& row = grid.rowTerms[static_cast<std::size_t>(r)];
        row.dy = std::abs(r - halfRows) / std::max(halfRows, 1.0);
        row.cy = 1 - 0.72 * row.dy;
        for (int c = 0; c < cols; ++c) {
            const WaveformGridColumn& column = grid.columns[static_cast<std::size_t>(c)];
            WaveformGridCellTerms& terms = cells[static_cast<std::size_t>(r * cols + c)];
            // Numbers the columns as in a grid of gridColumnCount columns with this one centred in
            // it, so cells keep their hashes as the grid narrows evenly on both sides. Two columns
            // fewer give an offset of 1; one fewer gives 0, since the division truncates.
            const std::int64_t a = c + (VoiceWaveformDisplayPolicy::gridColumnCount - cols) / 2;
            const std::int64_t ri = r;
            // The products need 64 bits: from a = 30 on, a × 73856093 no longer fits in 32. The
            // shifted columns, swapped factors and added constants of the next two lines give each
            // cell three different hashes.
            terms.k1 = gridHash(a * 73856093, ri * 19349663);
            terms.k2 = gridHash((a + 53) * 73856093, ri * 19349663 + 0x66A57747);
            terms.k3 = gridHash((a + 17) * 19349663, ri * 73856093 + 0x88779743);
            // The divisor is the height at which the envelope has fallen to about 0.37. It shrinks
            // from 1 in the middle column to 0.22 at the ends, so the outer columns fade much
            // sooner above and below the middle row.
            terms.rowEnv = std::exp(-std::pow(row.dy / std::max(0.78 * column.hx + 0.22, 0.18), 2.2));
            terms.colEnv = std::exp(-std::pow(column.dx / std::max(0.58 * row.cy + 0.18, 0.12), 2.35));
            const double k1 = terms.k1;
            const double k2 = terms.k2;
            const double k3 = terms.k3;
            const double ad = static_cast<double>(a);
            const double rd = r;
            const double dx = column.dx;
            const double dy = row.dy;
            const double cy = row.cy;
            terms.f1Start = 6.2 * k1 + (0.04 * k2 + 0.06) * rd;
            terms.f1Speed = 0.24 * k1 + 0.54;
            terms.f1End = (0.03 * k3 + 0.1) * ad;
            terms.f2Start = 5.1 * k3 + (0.03 * k1 + 0.11) * rd;
            terms.f2Speed = 0.2 * k3 + 0.62;
            terms.f2End = (0.02 * k2 + 0.07) * ad;
            terms.f3Start = 8.4 * k2 + 0.04 * ad;
            terms.f3Speed = 0.18 * k2 + 0.46;
            terms.f3End = (0.03 * k3 + 0.08) * rd;
            terms.shDx = 2.6 * dx;
            terms.shDy = 1.7 * dy;
            terms.shK1 = 3.8 * k1;
            terms.nDx = 0.1 * dx;
            terms.nCyColEnv = 0.15 * cy * terms.colEnv;
            terms.r1Start = 0.08 * cy + 0.1 * (1 - dx) + k2 + 0.12 * k3;
            terms.r2Start = 0.28 * k1 + 0.18 * k3;
            terms.gCy = 0.08 * cy;
            terms.yK1 = 0.1 * k1;
            terms.yFrom = 0.3 + 0.4 * dx + 0.12 * dy;
            terms.b2 = (0.9 * column.hx + 0.1) * terms.rowEnv;
            // At most 1, and exactly 1 in the very middle of a grid with odd sides. The intensity
            // uses both cw and 1 − cw, so neither factor goes below 0.
            terms.cw = (0.45 * cy + 0.55) * column.core;
            terms.aaWeight = (0.5 * column.hx2 + 0.5) * terms.b2;
            terms.b4Weight = (0.78 * column.hx2 + 0.22) * terms.b2;
        }
    }
    grid.bodyFrom.resize(cells.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const auto index = static_cast<std::size_t>(r * cols + c);
            // Cells with the same base share one entry, so each distinct base needs raising to a
            // power only once a frame; bodyFrom says which entry a cell takes. A grid of 74 by 5
            // keeps 37 × 3 = 111 bases for its 370 cells.
            const double base = grid.rowTerms[static_cast<std::size_t>(r)].cy * cells[index].colEnv;
            // One past the last entry stands for "no mirrored cell found yet".
            std::size_t from = grid.bodyBases.size();
            // The cells mirrored across the middle column, the middle row and both; only those before this one.
            for (const auto& [mirrorRow, mirrorColumn] : {std::pair{r, cols - 1 - c}, std::pair{rows - 1 - r, c},
                                                          std::pair{rows - 1 - r, cols - 1 - c}}) {
                const auto mirror = static_cast<std::size_t>(mirrorRow * cols + mirrorColumn);
                // The order of the two tests matters: bodyFrom is not yet set for this cell or
                // later ones. Bases must match exactly, so a mirrored cell that differs by a
                // rounding gets its own entry and sharing never changes a result.
                if (mirror >= index || grid.bodyBases[grid.bodyFrom[mirror]] != base) continue;
                from = std::min(from, grid.bodyFrom[mirror]);
            }
            if (from == grid.bodyBases.size()) grid.bodyBases.push_back(base);
            grid.bodyFrom[index] = from;
        }
    }
    grid.bodyPowers.resize(grid.bodyBases.size());
    // Rounded up to a multiple of four, so that the last four-cell load of a lane stays inside it:
    // 370 cells take 372 places, 120 stay 120.
    grid.laneLength = (cells.size() + 3) / 4 * 4;
    grid.lanes.resize(WaveformGrid::laneCount * grid.laneLength);
    const auto setLane = [&grid](WaveformGrid::Lane which, std::size_t index, double value) {
        // Each term's values for all cells lie next to each other, which lets one load fetch the
        // same term of neighbouring cells.
        grid.lanes[which * grid.laneLength + index] = value;
    };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const auto index = static_cast<std::size_t>(r * cols + c);
            const WaveformGridCellTerms& terms = cells[index];
            const WaveformGridColumn& column = grid.columns[static_cast<std::size_t>(c)];
            setLane(WaveformGrid::f1Start, index, terms.f1Start);
            setLane(WaveformGrid::f1Speed, index, terms.f1Speed);
            setLane(WaveformGrid::f1End, index, terms.f1End);
            setLane(WaveformGrid::f2Start, index, terms.f2Start);
            setLane(WaveformGrid::f2Speed, index, terms.f2Speed);
            setLane(WaveformGrid::f2End, index, terms.f2End);
            setLane(WaveformGrid::f3Start, index, terms.f3Start);
            setLane(WaveformGrid::f3Speed, index, terms.f3Speed);
            setLane(WaveformGrid::f3End, index, terms.f3End);
            setLane(WaveformGrid::shDx, index, terms.shDx);
            setLane(WaveformGrid::shDy, index, terms.shDy);
            setLane(WaveformGrid::shK1, index, terms.shK1);
            setLane(WaveformGrid::nDx, index, terms.nDx);
            setLane(WaveformGrid::nCyColEnv, index, terms.nCyColEnv);
            setLane(WaveformGrid::r1Start, index, terms.r1Start);
            setLane(WaveformGrid::r2Start, index, terms.r2Start);
            setLane(WaveformGrid::gCy, index, terms.gCy);
            setLane(WaveformGrid::yK1, index, terms.yK1);
            setLane(WaveformGrid::yFrom, index, terms.yFrom);
            setLane(WaveformGrid::cw, index, terms.cw);
            setLane(WaveformGrid::aaWeight, index, terms.aaWeight);
            setLane(WaveformGrid::b4Weight, index, terms.b4Weight);
            setLane(WaveformGrid::cy, index, grid.rowTerms[static_cast<std::size_t>(r)].cy);
            setLane(WaveformGrid::dx, index, column.dx);
            setLane(WaveformGrid::dxPow128, index, column.dxPow128);
            setLane(WaveformGrid::dxPow105, index, column.dxPow105);
            setLane(WaveformGrid::p, index, column.p);
        }
    }
    return grid;
}

// At most this many cells in the grids a thread keeps (about 240 bytes a cell): every shape the overlay's
// waveform takes as its panel widens and narrows (24 to 74 columns of five rows, 6,370 cells) fits.
constexpr std::size_t keptGridCells = 8192;

} // namespace

// Keeps the thread's grids with the most recently used first. They are held by pointer, so a
// returned reference survives reordering, but a later call on the same thread for a new shape may
// drop that grid.
WaveformGrid& waveformGrid(int cols, int rows) {
    thread_local std::vector<std::unique_ptr<WaveformGrid>> grids;
    auto found = std::find_if(grids.begin(), grids.end(),
                              [&](const auto& grid) { return grid->cols == cols && grid->rows == rows; });
    if (found == grids.end()) {
        auto grid = std::make_unique<WaveformGrid>(makeWaveformGrid(cols, rows));
        // The count starts with the new grid, which is kept whatever its size. After one of 370
        // cells, older grids stay while their running sum is at most 7,822; the first that does
        // not fit goes, along with all those used less recently.
        std::size_t kept = grid->cellCount;
        auto last = grids.begin();
        while (last != grids.end() && kept + (*last)->cellCount <= keptGridCells) kept += (*last++)->cellCount;
        grids.erase(last, grids.end());
        grids.insert(grids.begin(), std::move(grid));
    } else {
        // Moves the found grid to the front and keeps the others in order: A, B, C with C found
        // becomes C, A, B.
        std::rotate(grids.begin(), found, found + 1);
    }
    return *grids.front();
}

// Must be called before a grid's steps are written or read. The buffer keeps the values of
// whichever grid used it last, and growing it may move it, which leaves the steps pointers of
// other grids dangling until they are passed here again.
void frameSteps(WaveformGrid& grid) {
    thread_local std::vector<double> steps;
    if (steps.size() < WaveformGrid::stepCount * grid.laneLength) steps.resize(WaveformGrid::stepCount * grid.laneLength);
    grid.steps = steps.data();
}

namespace {

// The steps from the four sines to what the intensity takes of the texture, for every cell, a few cells at a time.
template <typename Cells>
[[gnu::always_inline]] inline void textureSteps(WaveformGrid& grid, std::size_t count, double t) {
    using Lane = WaveformGrid::Lane;
    using Step = WaveformGrid::Step;
    // The angle steps must already hold the sines, from −1 to 1, in place of the angles.
    const double* f1 = grid.step(Step::angle1);
    const double* f2 = grid.step(Step::angle2);
    const double* f3 = grid.step(Step::angle3);
    const double* f4 = grid.step(Step::angle4);
    const double* nDx = grid.lane(Lane::nDx);
    const double* nCyColEnv = grid.lane(Lane::nCyColEnv);
    const double* r1Start = grid.lane(Lane::r1Start);
    const double* r2Start = grid.lane(Lane::r2Start);
    const double* dxPow128 = grid.lane(Lane::dxPow128);
    const double* dxPow105 = grid.lane(Lane::dxPow105);
    const double* gCy = grid.lane(Lane::gCy);
    const double* pOf = grid.lane(Lane::p);
    const double* yK1 = grid.lane(Lane::yK1);
    const double* yFrom = grid.lane(Lane::yFrom);
    const double* aaWeight = grid.lane(Lane::aaWeight);
    double* textures = grid.step(Step::texture);
    double* ns = grid.step(Step::n);
    double* xs = grid.step(Step::x);
    double* ds = grid.step(Step::d);
    double* gs = grid.step(Step::g);
    double* us = grid.step(Step::u);
    double* ys = grid.step(Step::y);
    double* aas = grid.step(Step::aa);
    double* os = grid.step(Step::o);
    // With a number of cells not a multiple of the lanes, the last lanes of the last step are no cell's.
    for (std::size_t i = 0; i < count; i += sizeof(Cells) / sizeof(double)) {
        // (sine + 1) / 2 brings a sine into 0 to 1. The four weights of mTex below add up to 1, so
        // four sines of 0 give 0.5 for both sh and mTex.
        const Cells sh = (loadCells<Cells>(f4 + i) + 1) / 2;
        const Cells mTex = clamp01Cells(0.34 * (loadCells<Cells>(f1 + i) + 1) / 2 +
                                        0.3 * (loadCells<Cells>(f2 + i) + 1) / 2 +
                                        0.22 * (loadCells<Cells>(f3 + i) + 1) / 2 + 0.14 * sh);
        const Cells p = loadCells<Cells>(pOf + i);
        // Each line leans on the ones before: r1 on mTex, r2 and u on r1, y on u. The subtraction
        // and the factor or divisor set a ramp's ends: r1 rises over sums from 0.22 to 0.72, r2
        // from 0.22 to 0.9, u from 0.22 to 0.76.
        const Cells r1 = smoothstepCells(2 * (loadCells<Cells>(r1Start + i) + 0.24 * mTex - 0.22));
        const Cells r2 = smoothstepCells((loadCells<Cells>(r2Start + i) + 0.34 * mTex + 0.2 * r1 - 0.22) / 0.68);
        const Cells u = smoothstepCells((0.32 * sh + 0.5 * mTex + 0.18 * r1 - 0.22) / 0.54);
        // yFrom is at most 0.3 + 0.4 + 0.12 = 0.82, so this ramp's start stays below its end of
        // 0.84.
        const Cells y = rampCells(loadCells<Cells>(yK1 + i) + 0.24 * r1 + 0.5 * u + 0.16 * p,
                                  loadCells<Cells>(yFrom + i), 0.84);
        storeCells(textures + i, mTex);
        // A higher t lowers the start of the ramp, from 0.61 at 0 to 0.3 at 1 before the cell's
        // own shift, so that weaker texture gets through.
        storeCells(ns + i, rampCells(mTex,
                                     cellsOf<Cells>(0.61 - 0.31 * t) + loadCells<Cells>(nDx + i) -
                                         loadCells<Cells>(nCyColEnv + i),
                                     0.96));
        // r2 pulls the next two results opposite ways. At dx 1, raising r2 from 0 to 1 takes x
        // from 0.14 down to 0.02 but d from 0.06 up to 0.22.
        storeCells(xs + i, clampCells(1 - (0.86 + 0.12 * r2) * loadCells<Cells>(dxPow128 + i), 0.02, 1.0));
        storeCells(ds + i, clamp01Cells(1 - (0.78 + 0.16 * (1 - r2)) * loadCells<Cells>(dxPow105 + i)));
        storeCells(gs + i, smoothstepCells((loadCells<Cells>(gCy + i) + 0.18 * sh + r1 + 0.24 * p - 0.22) / 0.54));
        storeCells(us + i, u);
        storeCells(ys + i, y);
        storeCells(aas + i, clamp01Cells(loadCells<Cells>(aaWeight + i) * (0.14 * u + 0.56 * y + 0.3)));
        storeCells(os + i, rampCells(0.74 * mTex + 0.26 * u, 0.3 - 0.08 * p, 0.8));
    }
}

// Each cell's intensity from the steps before, a few cells at a time.
template <typename Cells>
[[gnu::always_inline]] inline void intensitySteps(WaveformGrid& grid, std::size_t count, WaveformLevelTerms level) {
    using Lane = WaveformGrid::Lane;
    using Step = WaveformGrid::Step;
    // Bound by position: the order of the fields in WaveformLevelTerms decides which value each
    // name gets.
    const auto [t, m, w, e, z] = level;
    const double* textures = grid.step(Step::texture);
    const double* ns = grid.step(Step::n);
    const double* xs = grid.step(Step::x);
    const double* ds = grid.step(Step::d);
    const double* gs = grid.step(Step::g);
    const double* us = grid.step(Step::u);
    const double* ys = grid.step(Step::y);
    const double* aas = grid.step(Step::aa);
    const double* os = grid.step(Step::o);
    // The texture step writes y but not yPower, so this step has to be filled between the two
    // passes.
    const double* yPowers = grid.step(Step::yPower);
    // Read in whole vectors like the lanes, so body too needs room up to the rounded count.
    const double* bodies = grid.body.data();
    const double* cys = grid.lane(Lane::cy);
    const double* dxs = grid.lane(Lane::dx);
    const double* pOf = grid.lane(Lane::p);
    const double* cws = grid.lane(Lane::cw);
    const double* b4Weight = grid.lane(Lane::b4Weight);
    double* intensities = grid.step(Step::intensity);
    for (std::size_t i = 0; i < count; i += sizeof(Cells) / sizeof(double)) {
        const Cells mTex = loadCells<Cells>(textures + i);
        const Cells n = loadCells<Cells>(ns + i);
        const Cells x = loadCells<Cells>(xs + i);
        const Cells d = loadCells<Cells>(ds + i);
        const Cells g = loadCells<Cells>(gs + i);
        const Cells u = loadCells<Cells>(us + i);
        const Cells y = loadCells<Cells>(ys + i);
        const Cells aa = loadCells<Cells>(aas + i);
        const Cells o = loadCells<Cells>(os + i);
        const Cells cy = loadCells<Cells>(cys + i);
        const Cells dx = loadCells<Cells>(dxs + i);
        const Cells p = loadCells<Cells>(pOf + i);
        const Cells cw = loadCells<Cells>(cws + i);
        const Cells body = loadCells<Cells>(bodies + i);
        const Cells b4 = loadCells<Cells>(b4Weight + i) * loadCells<Cells>(yPowers + i);

        // The terms are added one by one in a fixed order, since regrouping floating-point sums
        // would change the last bits.
        Cells intensity = cellsOf<Cells>(0);
        intensity += 0.11 * (0.65 * mTex + 0.35) * (1 - cw) * t * n * d;
        intensity += (0.08 * m + 0.22 * t + 0.52 + 0.92 * mTex) * (0.05 * m + t) * body * n * x;
        // Takes over from the first term towards the middle: where cw is 1 the first term vanishes
        // and this one counts in full, giving 1.18 × t for a texture of 0.5.
        intensity += (1.28 * mTex + 0.54) * t * cw;
        intensity += (0.05 * cy + 0.08 * mTex + 0.09) * m * body * x;
        // From here on each term has the factor z, so a z of 0 leaves just the four terms above.
        intensity += z * x * (0.018 * cy + 0.042 * u + 0.018) * w * b4;
        intensity += z * d * (1 - 0.2 * t) * (0.074 * m + 0.018 * w + 0.01 + 0.026 * p) * u * g * y;
        intensity += z * x * (0.06 * cy + 0.048 + 0.036 * u) * w * body * (0.52 * y + 0.3) * aa;
        intensity += z * d * y * (0.046 * p + 0.024 + 0.056 * b4) * w * body * o;
        intensity += z * x * (1 - 0.22 * t) * aa * (0.42 * cy + 0.58) * (0.92 * u + 0.52) *
                     (0.18 * (1 - dx) + 0.72 + 0.1 * cy) * p * g * e;
        // The sum can pass 1, for instance at the middle with t at 1, so it is cut back to 0 to 1
        // here.
        storeCells(intensities + i, clamp01Cells(intensity));
    }
}

void textureStepsTwoCells(WaveformGrid& grid, std::size_t count, double t) { textureSteps<CellPair>(grid, count, t); }
void intensityStepsTwoCells(WaveformGrid& grid, std::size_t count, WaveformLevelTerms level) {
    intensitySteps<CellPair>(grid, count, level);
}
#if defined(__x86_64__)
// The attribute lets the inlined template use AVX2 registers; on a processor without AVX2 the call
// would hit an illegal instruction, so it must be reached only after the check in
// waveformGridSteps.
[[gnu::target("avx2")]] void textureStepsFourCells(WaveformGrid& grid, std::size_t count, double t) {
    textureSteps<CellQuad>(grid, count, t);
}
[[gnu::target("avx2")]] void intensityStepsFourCells(WaveformGrid& grid, std::size_t count, WaveformLevelTerms level) {
    intensitySteps<CellQuad>(grid, count, level);
}
#endif


// The styles of the cells whose lanes are filled in, a few cells at a time: lane by lane `dotStyle`'s arithmetic.
template <typename Cells>
[[gnu::always_inline]] inline void dotStyleSteps(WaveformDotStyleLanes& lanes, std::size_t count, bool isActive,
                                                 VoiceWaveformPalette palette) {
    using Lane = WaveformDotStyleLanes::Lane;
    // The first four lanes are inputs and must be filled up to count, the two powers included; the
    // other five are results. All need room for a whole last vector.
    const double* is = lanes.lane(Lane::intensity);
    const double* distances = lanes.lane(Lane::distance);
    const double* whitePowers = lanes.lane(Lane::whitePower);
    const double* alphaPowers = lanes.lane(Lane::alphaPower);
    double* reds = lanes.lane(Lane::red);
    double* greens = lanes.lane(Lane::green);
    double* blues = lanes.lane(Lane::blue);
    double* alphas = lanes.lane(Lane::alpha);
    double* whiteMixes = lanes.lane(Lane::whiteMix);
    for (std::size_t c = 0; c < count; c += sizeof(Cells) / sizeof(double)) {
        const Cells i = loadCells<Cells>(is + c);
        const Cells g = clamp01Cells(1 - loadCells<Cells>(distances + c) / 0.54);
        // Rises from 0 at an intensity of 0.0035 to 1 at 0.09, so the extra white and alpha it
        // scales are absent from dark dots.
        const Cells s = smoothstepCells((i - 0.0035) / 0.0865);
        const Cells w = minCells(1.18 * loadCells<Cells>(whitePowers + c) +
                                     (isActive ? (0.034 * g + 0.026) * s : cellsOf<Cells>(0)),
                                 0.99);
        // The highlight starts at 0.72 and is exactly 0 below it, not negative: 0.86 gives 0.5 and
        // 1 gives 1.
        const Cells h = i >= 0.72 ? minCells((i - 0.72) / 0.28, 1.0) : cellsOf<Cells>(0);
        if (palette == VoiceWaveformPalette::chinese) {
            storeCells(reds + c, minCells(0.68 * w + 0.32 + 0.06 * h, 1.0));
            storeCells(greens + c, minCells(0.88 * w + 0.12 + 0.1 * h, 1.0));
            storeCells(blues + c, minCells(0.02 * h + 0.98, 1.0));
        } else {
            // A green tint that fades as the highlight grows. At its largest, 0.07, it takes
            // 0.0245 from red and 0.0385 from blue, less than their bases of 0.13 and 0.11, so no
            // lower bound is needed. At a highlight of 1 all three channels reach the cap of 1.
            const Cells k = 0.07 * s * (1 - h);
            storeCells(reds + c, minCells(0.66 * w + 0.13 + 0.94 * h - 0.35 * k, 1.0));
            storeCells(greens + c, minCells(0.58 * w + 0.42 + 0.96 * h + k, 1.0));
            storeCells(blues + c, minCells(0.62 * w + 0.11 + 0.92 * h - 0.55 * k, 1.0));
        }
        // An inactive dot ignores the powers and the distance: its alpha grows straight with
        // intensity and stops at 0.32, from about 0.94 on.
        storeCells(alphas + c, isActive ? minCells((0.026 * g + 0.03) * s + 1.22 * loadCells<Cells>(alphaPowers + c), 0.99)
                                        : minCells(0.34 * i, 0.32));
        storeCells(whiteMixes + c, w);
    }
}

void dotStyleStepsTwoCells(WaveformDotStyleLanes& lanes, std::size_t count, bool isActive, VoiceWaveformPalette palette) {
    dotStyleSteps<CellPair>(lanes, count, isActive, palette);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] void dotStyleStepsFourCells(WaveformDotStyleLanes& lanes, std::size_t count, bool isActive,
                                                    VoiceWaveformPalette palette) {
    dotStyleSteps<CellQuad>(lanes, count, isActive, palette);
}
#endif

} // namespace

WaveformGridSteps waveformGridSteps(VoiceWaveformGridInstructions instructions) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call, and the answer is kept for all threads.
    static const bool hasWideSteps = __builtin_cpu_supports("avx2");
    // Asking for the widest is a wish, not a demand: without AVX2 the two-cell set is returned and
    // the caller is not told.
    if (instructions == VoiceWaveformGridInstructions::widest && hasWideSteps) {
        // Steps and array maths are chosen together. The step arithmetic gives the same bits at
        // either width, but the four-lane sines and powers may differ in the last places, so one
        // set should serve a whole frame.
        return {textureStepsFourCells, intensityStepsFourCells, dotStyleStepsFourCells,
                waveform_maths::fourLaneArrayMaths()};
    }
    return {textureStepsTwoCells, intensityStepsTwoCells, dotStyleStepsTwoCells, waveform_maths::twoLaneArrayMaths()};
#else
    (void)instructions;
    // On other processors the compiler maps the two-cell vectors to whatever the machine offers,
    // and the sines and powers are taken one value at a time.
    return {textureStepsTwoCells, intensityStepsTwoCells, dotStyleStepsTwoCells, waveform_maths::oneByOneArrayMaths()};
#endif
}
} // namespace kestrova::waveform_grid
