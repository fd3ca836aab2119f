/*
 * Maps a voice level of 0 to 1 to what the waveform panel shows: panel sizes, the grid of dots,
 * their colour and alpha, their glow, and the flash of a palette switch. A frame first builds
 * cells from amplitude and phase; dotStyles and glowAlphas then read the cells' intensity and
 * distance from the centre. The grid's body powers and the style lanes' storage outlive a call, so
 * later frames can reuse them.
 */
#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"

#include "KestrovaCore/Overlay/Internal/WaveformArrayMaths.h"
#include "KestrovaCore/Overlay/Internal/WaveformGridSteps.h"

#include <algorithm>
#include <cmath>

namespace kestrova {
namespace {

// std::clamp would pass a NaN through, so it becomes 0 first; infinities end at 0 or 1.
double clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }
// Callers pass (x - low) / width, so the curve is 0 up to low and 1 from low + width on: (l -
// 0.003) / 0.217 rises between 0.003 and 0.22.
double smoothstep(double v) {
    const double c = clamp01(v);
    return c * c * (3 - 2 * c);
}

using waveform_maths::unitPower;
using waveform_grid::WaveformDotStyleLanes;
using waveform_grid::WaveformGrid;
using waveform_grid::WaveformGridSteps;
using waveform_grid::frameSteps;
using waveform_grid::waveformGrid;
using waveform_grid::waveformGridSteps;

constexpr double dotSize = 2.4;
constexpr double dotGap = 2.6;
constexpr double dotPitch = dotSize + dotGap;

} // namespace

VoiceWaveformLevelSmoother::VoiceWaveformLevelSmoother(double attackBlend, double releaseBlend,
                                                       double displayedLevel)
    : attackBlend(attackBlend), releaseBlend(releaseBlend), displayedLevel(clamp01(displayedLevel)) {}

// Moves a fixed share of the remaining distance on each call, so the speed depends on how often it
// is called. From 0.2 towards 0.8, a blend of 0.5 gives 0.5.
double VoiceWaveformLevelSmoother::process(double targetLevel) {
    const double target = clamp01(targetLevel);
    const double blend = target > displayedLevel ? attackBlend : releaseBlend;
    double next = displayedLevel + (target - displayedLevel) * blend;
    // Ends the decay, which would otherwise only approach 0, and lets the level restart from 0
    // after a non-finite blend.
    if (!std::isfinite(next) || next < 0.002) next = 0;
    displayedLevel = next;
    return next;
}

VoiceWaveformPalette VoiceWaveformDisplayPolicy::palette(VoiceOutputLanguage language) {
    return language == VoiceOutputLanguage::english ? VoiceWaveformPalette::english : VoiceWaveformPalette::chinese;
}

// Adds 74 around the text, which counts as at least 28 high, so a text of 10 gives 102. From
// maximumTextHeight on, the height is fixed and no longer follows the text.
double VoiceWaveformDisplayPolicy::expandedPanelHeight(double h) {
    if (!std::isfinite(h)) h = 0;
    return h < maximumTextHeight ? std::max(h, 28.0) + 16 + 20 + 28 + 10 : maximumPanelHeight;
}

double VoiceWaveformDisplayPolicy::resultPanelHeight(double h) {
    if (!std::isfinite(h)) h = 0;
    return h < maximumResultTextHeight ? std::max(h, 28.0) + 16 + 8 + 22 + 16 : maximumResultPanelHeight;
}

double VoiceWaveformDisplayPolicy::statusPanelWidth(double w) {
    if (!std::isfinite(w)) w = 0;
    return std::clamp(std::ceil(std::max(w, 0.0) + statusPanelHorizontalPadding), statusPanelMinimumWidth,
                      statusPanelMaximumWidth);
}

double VoiceWaveformDisplayPolicy::panelCornerRadius(double h) {
    if (!std::isfinite(h)) h = 0;
    return h <= 48.5 ? h / 2 : expandedPanelCornerRadius;
}

// Lifts quiet input with a power below 1: 0.05 becomes about 0.21. Levels under 0.001 are held at
// 0, and the first level past that already shows as about 0.012. Dividing by 0.9992 makes the
// curve meet 1 at 1.
double VoiceWaveformDisplayPolicy::displayInputLevel(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 1) return 1;
    if (x < 0.001) return 0;
    const double v = std::clamp((x - 0.0008) / 0.9992, 0.0, 1.0);
    return std::pow(v, 0.52);
}

double VoiceWaveformDisplayPolicy::voiceResponseLevel(double x) { return smoothstep((clamp01(x) - 0.003) / 0.217); }
double VoiceWaveformDisplayPolicy::voiceMotionLevel(double x) { return smoothstep((clamp01(x) - 0.002) / 0.138); }

double VoiceWaveformDisplayPolicy::phaseIncrement(double x) {
    const double l = clamp01(x);
    return smoothstep((l - 0.002) / 0.138) * (std::min(0.32 * l, 0.2) + 0.15 + 0.32 * std::pow(l, 1.55)) + 0.088;
}

double VoiceWaveformDisplayPolicy::textureMotionScale(double x, bool isActive) {
    const double s = smoothstep((std::isnan(x) ? 0 : x - 0.001) / 0.179);
    if (isActive) return 0.34 * s + 0.2 * std::max(0.0, 1 - 0.94 * s) + 1.04;
    return 0.34 * s + 1.06;
}

// A row of n dots needs 5n - 2.6 of width, so 120, if below the full width, holds floor(122.6 / 5)
// = 24. The count is even, which puts the centre between two dots, and at least 20, so the grid
// overhangs a rectangle narrower than 97.4 on both sides.
int VoiceWaveformDisplayPolicy::gridColumns(double w) {
    if (!std::isfinite(w)) w = 0;
    const double fullWidth = gridColumnCount * dotSize + (gridColumnCount - 1) * dotGap;
    double n;
    if (w < fullWidth) {
        n = std::floor((w + dotGap) / dotPitch);
        if (n <= 20) n = 20;
        n = std::min(n, static_cast<double>(gridColumnCount));
    } else {
        n = gridColumnCount + std::max(0.0, std::floor((w - waveformSize.width) / dotPitch));
    }
    // The cap must come before the cast, since converting a double too large for an int is
    // undefined; it also bounds the grid's size.
    const auto columns = static_cast<int>(std::min(n, 10000.0));
    return std::max(20, columns - columns % 2);
}

int VoiceWaveformDisplayPolicy::gridRows(double h) {
    if (!std::isfinite(h)) h = 0;
    if (h < gridRowCount * dotSize + (gridRowCount - 1) * dotGap) {
        return static_cast<int>(std::clamp(std::floor((h + dotGap) / dotPitch), 3.0, 5.0));
    }
    return gridRowCount;
}

std::vector<VoiceWaveformGridCell> VoiceWaveformDisplayPolicy::waveformGridCells(const ScreenRect& rect,
                                                                                 double amplitude, double phase,
                                                                                 bool isActive) {
    std::vector<VoiceWaveformGridCell> cells;
    waveformGridCells(rect, amplitude, phase, isActive, cells);
    return cells;
}

void VoiceWaveformDisplayPolicy::waveformGridCells(const ScreenRect& rawRect, double amplitude, double phase,
                                                   bool isActive, std::vector<VoiceWaveformGridCell>& cells,
                                                   VoiceWaveformGridInstructions instructions) {
    const ScreenRect rect = finiteRect(rawRect);
    const double phi = finiteOrZero(phase);
    const int cols = gridColumns(rect.width);
    const int rows = gridRows(rect.height);
    const double left = rect.midX() - (cols * dotSize + (cols - 1) * dotGap) / 2;
    const double bottom = rect.midY() - (rows * dotSize + (rows - 1) * dotGap) / 2;

    const double l = clamp01(amplitude);
    // The level feeds several curves that level off at different points: t reaches 1 at 0.22, m at
    // 0.14, and q falls from 1 to 0.06 at 0.18. When inactive, w, e and z are constants, but t and
    // m still follow the level.
    const double t = std::pow(smoothstep((l - 0.003) / 0.217), 0.74);
    const double m = smoothstep((l - 0.001) / 0.139);
    const double q = std::max(0.0, 1 - 0.94 * smoothstep((l - 0.001) / 0.179));
    const double w = isActive ? q : 0.1;
    const double e = isActive ? 0.05 * smoothstep((l - 0.06) / 0.11) + 0.03 * q + 0.048 : 0.006;
    const double z = isActive ? 1 : 0.56;

    WaveformGrid& grid = waveformGrid(cols, rows);
    const WaveformGridSteps steps = waveformGridSteps(instructions);
    const double bodyExponent = 1.25 - 0.45 * t;
    // Powers stay in the grid and are redone only when the exponent, 1.25 in silence and 0.8 when
    // loud, or the function that computes them changes; so results of two different functions are
    // not mixed. Each cell finds its power through bodyFrom, which lets cells share one.
    if (!(bodyExponent == grid.bodyExponent) || steps.maths.unitPowers != grid.bodyPowersBy) {
        steps.maths.unitPowers(grid.bodyBases.data(), grid.bodyPowers.data(), grid.bodyBases.size(), bodyExponent);
        grid.body.resize(grid.laneLength);
        for (std::size_t index = 0; index < grid.cellCount; ++index) {
            grid.body[index] = grid.bodyPowers[grid.bodyFrom[index]];
        }
        grid.bodyExponent = bodyExponent;
        grid.bodyPowersBy = steps.maths.unitPowers;
    }
    // Each step below goes through every cell before the next, the library's sines and powers an array at a time;
    // the arrays a step reads and writes are apart (`ivdep` tells the compiler, which cannot see it through the
    // grid's buffers), so the angles' loop runs two cells at a time; the texture's and the intensity's steps are
    // written a few cells at a time.
    const std::size_t count = grid.cellCount;
    frameSteps(grid);
    using Lane = WaveformGrid::Lane;
    using Step = WaveformGrid::Step;
    {
        const double* f1Start = grid.lane(Lane::f1Start);
        const double* f1Speed = grid.lane(Lane::f1Speed);
        const double* f1End = grid.lane(Lane::f1End);
        const double* f2Start = grid.lane(Lane::f2Start);
        const double* f2Speed = grid.lane(Lane::f2Speed);
        const double* f2End = grid.lane(Lane::f2End);
        const double* f3Start = grid.lane(Lane::f3Start);
        const double* f3Speed = grid.lane(Lane::f3Speed);
        const double* f3End = grid.lane(Lane::f3End);
        const double* shDx = grid.lane(Lane::shDx);
        const double* shDy = grid.lane(Lane::shDy);
        const double* shK1 = grid.lane(Lane::shK1);
        double* angle1 = grid.step(Step::angle1);
        double* angle2 = grid.step(Step::angle2);
        double* angle3 = grid.step(Step::angle3);
        double* angle4 = grid.step(Step::angle4);
#pragma GCC ivdep
        for (std::size_t i = 0; i < count; ++i) {
            angle1[i] = f1Start[i] + f1Speed[i] * phi + f1End[i];
            angle2[i] = f2Start[i] + f2Speed[i] * phi - f2End[i];
            angle3[i] = f3Start[i] + f3Speed[i] * phi - f3End[i];
            angle4[i] = 0.44 * phi + shDx[i] - shDy[i] + shK1[i];
        }
        for (double* angles : {angle1, angle2, angle3, angle4}) steps.maths.sines(angles, count);
    }
    // The texture and what follows from it, a few cells at a time.
    steps.texture(grid, count, t);
    steps.maths.unitPowers(grid.step(Step::y), grid.step(Step::yPower), count, 1.28);
    steps.intensity(grid, count, {t, m, w, e, z});
    const double* intensities = grid.step(Step::intensity);
    const double* dxs = grid.lane(Lane::dx);
    // Clearing keeps the caller's storage. The index below must follow the row-by-row order of the
    // grid's lanes, or intensities would land on the wrong dots.
    cells.clear();
    cells.reserve(count);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const auto index = static_cast<std::size_t>(r * cols + c);
            VoiceWaveformGridCell cell;
            cell.rect = {left + dotPitch * c, bottom + dotPitch * r, dotSize, dotSize};
            cell.intensity = intensities[index];
            cell.distanceFromCenter = dxs[index];
            cells.push_back(cell);
        }
    }
}

VoiceWaveformDotStyle VoiceWaveformDisplayPolicy::dotStyle(const VoiceWaveformGridCell& cell, bool isActive,
                                                           VoiceWaveformPalette palette) {
    const double i = clamp01(cell.intensity);
    // g falls from 1 at the centre to 0 at a distance of 0.54, s rises over intensities from
    // 0.0035 to 0.09, and h adds a highlight from 0.72 up.
    const double g = clamp01(1 - finiteOrZero(cell.distanceFromCenter) / 0.54);
    const double s = smoothstep((i - 0.0035) / 0.0865);
    VoiceWaveformDotStyle style;
    style.whiteMix = std::min(1.18 * unitPower(i, 0.86) + (isActive ? (0.034 * g + 0.026) * s : 0), 0.99);
    const double w = style.whiteMix;
    const double h = i >= 0.72 ? std::min((i - 0.72) / 0.28, 1.0) : 0;
    // With w, h and k at 0 the colour is 0.32, 0.12, 0.98 here and 0.13, 0.42, 0.11 in the other
    // palette. With w at 0.99 and h at 1 the sums reach 1 and are capped, so both end in white.
    if (palette == VoiceWaveformPalette::chinese) {
        style.red = std::min(0.68 * w + 0.32 + 0.06 * h, 1.0);
        style.green = std::min(0.88 * w + 0.12 + 0.1 * h, 1.0);
        style.blue = std::min(0.02 * h + 0.98, 1.0);
    } else {
        const double k = 0.07 * s * (1 - h);
        style.red = std::min(0.66 * w + 0.13 + 0.94 * h - 0.35 * k, 1.0);
        style.green = std::min(0.58 * w + 0.42 + 0.96 * h + k, 1.0);
        style.blue = std::min(0.62 * w + 0.11 + 0.92 * h - 0.55 * k, 1.0);
    }
    style.alpha = isActive ? std::min((0.026 * g + 0.03) * s + 1.22 * unitPower(i, 0.68), 0.99)
                           : std::min(0.34 * i, 0.32);
    return style;
}

void VoiceWaveformDisplayPolicy::dotStyles(std::span<const VoiceWaveformGridCell> cells, bool isActive,
                                           VoiceWaveformPalette palette, std::vector<VoiceWaveformDotStyle>& styles,
                                           VoiceWaveformGridInstructions instructions) {
    using Lane = WaveformDotStyleLanes::Lane;
    // Each thread has its own lanes: the storage is reused between calls, and threads do not write
    // into each other's values.
    thread_local WaveformDotStyleLanes lanes;
    const std::size_t count = cells.size();
    // Rounds up to a multiple of four, so five cells take eight entries and a step working four at
    // a time stays inside the lane.
    lanes.laneLength = (count + 3) / 4 * 4;
    lanes.lanes.resize(WaveformDotStyleLanes::laneCount * lanes.laneLength);
    double* is = lanes.lane(Lane::intensity);
    double* distances = lanes.lane(Lane::distance);
    double* whitePowers = lanes.lane(Lane::whitePower);
    double* alphaPowers = lanes.lane(Lane::alphaPower);
    // The lanes past the last cell are no cell's, and are given zeros.
    for (std::size_t c = 0; c < lanes.laneLength; ++c) {
        is[c] = c < count ? clamp01(cells[c].intensity) : 0;
        distances[c] = c < count ? finiteOrZero(cells[c].distanceFromCenter) : 0;
    }
    const WaveformGridSteps steps = waveformGridSteps(instructions);
    // The library's powers an array at a time (none of the inactive style's alpha).
    steps.maths.unitPowers(is, whitePowers, lanes.laneLength, 0.86);
    if (isActive) {
        steps.maths.unitPowers(is, alphaPowers, lanes.laneLength, 0.68);
    } else {
        // The lanes are reused, so without this an inactive call could leave an earlier call's
        // powers in place.
        std::fill_n(alphaPowers, lanes.laneLength, 0.0);
    }
    steps.dotStyle(lanes, count, isActive, palette);
    const double* reds = lanes.lane(Lane::red);
    const double* greens = lanes.lane(Lane::green);
    const double* blues = lanes.lane(Lane::blue);
    const double* alphas = lanes.lane(Lane::alpha);
    const double* whiteMixes = lanes.lane(Lane::whiteMix);
    styles.resize(count);
    for (std::size_t c = 0; c < count; ++c) styles[c] = {reds[c], greens[c], blues[c], alphas[c], whiteMixes[c]};
}

// Works out the centre weight on every call. The weight depends on the distance alone, so a caller
// drawing many frames can compute it once for each cell and use the overload that takes it.
double VoiceWaveformDisplayPolicy::glowAlpha(const VoiceWaveformGridCell& cell, double flash) {
    return glowAlpha(cell, flash, glowCenterWeight(cell.distanceFromCenter));
}

double VoiceWaveformDisplayPolicy::glowCenterWeight(double distanceFromCenter) {
    return std::pow(clamp01(1 - finiteOrZero(distanceFromCenter)), 1.6);
}

namespace {
// A glow's alpha from its clamped intensity's power of 0.96.
double glowAlphaOfPower(double intensityPower, double flash, double centerWeight) {
    // A weight of 0 still leaves 42 percent, so dots far from the centre keep some glow. Full
    // intensity, flash and weight give 1.18 x 0.18, about 0.212.
    return std::min((1 + 0.18 * clamp01(flash)) * 0.18 * intensityPower * (0.58 * centerWeight + 0.42), 0.34);
}
} // namespace

double VoiceWaveformDisplayPolicy::glowAlpha(const VoiceWaveformGridCell& cell, double flash, double centerWeight) {
    return glowAlphaOfPower(unitPower(clamp01(cell.intensity), 0.96), flash, centerWeight);
}

void VoiceWaveformDisplayPolicy::glowAlphas(std::span<const VoiceWaveformGridCell> cells, double flash,
                                            std::span<const double> centerWeights, std::vector<double>& alphas,
                                            VoiceWaveformGridInstructions instructions) {
    const std::size_t count = std::min(cells.size(), centerWeights.size());
    alphas.resize(count);
    // The output array doubles as scratch space: clamped intensities, then their powers in place,
    // then the alphas. Cells beyond the shorter of the two inputs get no alpha.
    for (std::size_t c = 0; c < count; ++c) alphas[c] = clamp01(cells[c].intensity);
    waveformGridSteps(instructions).maths.unitPowers(alphas.data(), alphas.data(), count, 0.96);
    for (std::size_t c = 0; c < count; ++c) alphas[c] = glowAlphaOfPower(alphas[c], flash, centerWeights[c]);
}

double VoiceWaveformDisplayPolicy::glowIntensityScale(VoiceWaveformPalette p) {
    return p == VoiceWaveformPalette::chinese ? 1 : 0.7;
}
double VoiceWaveformDisplayPolicy::glowOuterRadiusScale(VoiceWaveformPalette p) {
    return p == VoiceWaveformPalette::chinese ? baseGlowOuterRadiusScale : 3.08;
}
double VoiceWaveformDisplayPolicy::glowHue(VoiceWaveformPalette p) {
    return p == VoiceWaveformPalette::chinese ? 0.7 : 0.38;
}
double VoiceWaveformDisplayPolicy::glowSaturation(VoiceWaveformPalette) { return 1; }

// Converts the hue at full saturation and brightness, so one channel is 1, one is 0 and the third
// is x. Hue 0.7 gives u = 4.2, sector 4 and x = 0.2, hence 0.2, 0, 1; hue 0.38 gives 0, 1, 0.28.
VoiceWaveformColor VoiceWaveformDisplayPolicy::glowColorComponents(VoiceWaveformPalette p) {
    const double hue = glowHue(p);
    const double u = 6 * (hue - std::floor(hue));
    const int sector = static_cast<int>(std::floor(u)) % 6;
    const double x = 1 - std::abs(std::fmod(u, 2.0) - 1);
    switch (sector) {
    case 0: return {1, x, 0};
    case 1: return {x, 1, 0};
    case 2: return {0, 1, x};
    case 3: return {0, x, 1};
    case 4: return {x, 0, 1};
    default: return {1, 0, x};
    }
}

double VoiceWaveformDisplayPolicy::waveformRenderAlphaScale(double) { return 1; }

// Full strength until e passes p, then a fade that reaches 0 at d: with p = 0.1, d = 0.5 and e =
// 0.3 it is 0.5 to the power 1.85, about 0.28. The least span of 0.001 avoids a division by zero
// when d equals p.
double VoiceWaveformDisplayPolicy::paletteSwitchFlashStrength(double e, double p, double d) {
    if (std::isnan(e) || e < 0) return 0;
    if (e <= p) return 1;
    const double span = d - p > 0.001 ? d - p : 0.001;
    return std::pow(1 - std::min((e - p) / span, 1.0), 1.85);
}

VoiceWaveformFlashGlowProfile VoiceWaveformDisplayPolicy::paletteSwitchFlashGlowProfile(double dotFlash) {
    const double f = clamp01(dotFlash);
    return {6.2 + 5.8 * f, 0.06 + 0.05 * f};
}

double VoiceWaveformDisplayPolicy::paletteSwitchFlashDotStrength(double f, double a, double w) {
    // The negated comparisons make a NaN in f or a return 0 as well. Past them the factor is
    // capped at 1, so the result does not exceed f.
    if (!(f > 0) || !(a > 0.05)) return 0;
    return std::min(1.15 * a + 0.35 * w, 1.0) * f;
}

} // namespace kestrova
