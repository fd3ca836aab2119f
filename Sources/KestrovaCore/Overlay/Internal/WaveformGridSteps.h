// The waveform grid's work of a frame: what each shape of grid keeps from frame to frame (every cell's terms that
// do not move), and the steps a frame takes through all of its cells a few at a time, on the instructions asked for.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "KestrovaCore/Overlay/Internal/WaveformArrayMaths.h"
#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"

namespace kestrova::waveform_grid {

// What depends on the column alone, on the row alone, and on the cell's place alone: the same for every frame of
// a grid, and most of a frame's cost (powers, exponentials, hashes) if computed again each time.
struct WaveformGridColumn {
    double dx = 0;
    double hx = 0;
    double hx2 = 0;
    double core = 0;
    double dxPow128 = 0;
    double dxPow105 = 0;
    double p = 0;
};
struct WaveformGridRow {
    double dy = 0;
    double cy = 0;
};
struct WaveformGrid {
    int cols = -1;
    int rows = -1;
    std::vector<WaveformGridColumn> columns;
    std::vector<WaveformGridRow> rowTerms;
    std::size_t cellCount = 0;
    // The bases of the cells' bodies (a row's cy times its column envelope), each once: the grid is symmetric about
    // its middle column and row, so most cells raise the same base as a cell before them. Their powers for the last
    // exponent they were raised to, and by which of the array maths (the exponent moves only with the loudness, and
    // stays put through silence and through loud speech, where it reaches its ends).
    std::vector<double> bodyBases;
    std::vector<double> bodyPowers;
    double bodyExponent = std::numeric_limits<double>::quiet_NaN();
    decltype(waveform_maths::ArrayMaths::unitPowers) bodyPowersBy = nullptr;
    // Each cell's base among them, and its body (as long as a step's array).
    std::vector<std::size_t> bodyFrom;
    std::vector<double> body;
    // What a frame reads of each cell, term by term (one array per term, over the cells row by row), so that a
    // frame takes each of its steps through all the cells in a loop the compiler runs two cells at a time.
    enum Lane : std::size_t {
        f1Start, f1Speed, f1End, f2Start, f2Speed, f2End, f3Start, f3Speed, f3End, shDx, shDy, shK1, nDx,
        nCyColEnv, r1Start, r2Start, gCy, yK1, yFrom, cw, aaWeight, b4Weight, cy, dx, dxPow128, dxPow105, p,
        laneCount
    };
    std::vector<double> lanes;
    std::size_t laneLength = 0;  // the cells, and up to three more, so that steps of four cells fill each array
    const double* lane(Lane which) const { return lanes.data() + which * laneLength; }
    // A frame's values for every cell, step after step, in arrays of the thread's (one frame's grid at a time
    // uses them, `frameSteps`): the four angles (then their sines), the texture and what follows from it, and the
    // intensities.
    enum Step : std::size_t {
        angle1, angle2, angle3, angle4, texture, n, x, d, g, u, y, aa, o, yPower, intensity, stepCount
    };
    double* steps = nullptr;
    double* step(Step which) { return steps + which * laneLength; }
};

// The grid of a shape on this thread: the overlay draws one shape frame after frame, and as its panel widens or
// narrows, each shape between the narrow and the wide one a frame or two, the same shapes at every dictation, so
// the grids of the shapes last asked for are kept (the most recent first), the oldest let go beyond a bound of cells.
WaveformGrid& waveformGrid(int cols, int rows);

// The arrays of a frame's steps for `grid`, the thread's, as long as the largest grid's asked for.
void frameSteps(WaveformGrid& grid);

// The loudness's terms of a frame, the same for every cell.
struct WaveformLevelTerms {
    double t, m, w, e, z;
};

// A frame's dot styles, term by term: each cell's clamped intensity, its distance from the middle and the two
// powers of the intensity in, the style's parts out (one array each, as long as the cells and up to three more).
struct WaveformDotStyleLanes {
    enum Lane : std::size_t { intensity, distance, whitePower, alphaPower, red, green, blue, alpha, whiteMix, laneCount };
    std::vector<double> lanes;
    std::size_t laneLength = 0;
    double* lane(Lane which) { return lanes.data() + which * laneLength; }
};

// The steps a frame's grid runs: four cells at a time where asked for the widest instructions and the processor has
// AVX2, else two; and the sines and powers of their arrays on the same instructions.
struct WaveformGridSteps {
    void (*texture)(WaveformGrid&, std::size_t, double);
    void (*intensity)(WaveformGrid&, std::size_t, WaveformLevelTerms);
    void (*dotStyle)(WaveformDotStyleLanes&, std::size_t, bool, VoiceWaveformPalette);
    waveform_maths::ArrayMaths maths;
};
WaveformGridSteps waveformGridSteps(VoiceWaveformGridInstructions instructions);

} // namespace kestrova::waveform_grid
