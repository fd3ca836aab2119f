#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"

namespace kestrova {
namespace {

using Policy = VoiceWaveformDisplayPolicy;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

TEST(VoiceWaveformDisplayPolicy, PanelGeometry) {
    struct Case {
        const char* name;
        double actual;
        double expected;
    };
    const std::vector<Case> cases{
        {"status width -5", Policy::statusPanelWidth(-5), 112},
        {"status width 100", Policy::statusPanelWidth(100), 156},
        {"status width 1000", Policy::statusPanelWidth(1000), 420},
        {"status width NaN", Policy::statusPanelWidth(notANumber), 112},
        {"corner 48", Policy::panelCornerRadius(48), 24},
        {"corner 48.5", Policy::panelCornerRadius(48.5), 24.25},
        {"corner 49", Policy::panelCornerRadius(49), 26},
        {"expanded 10", Policy::expandedPanelHeight(10), 102},
        {"expanded 105", Policy::expandedPanelHeight(105), 179},
        {"expanded 106", Policy::expandedPanelHeight(106), 180},
        {"result 237", Policy::resultPanelHeight(237), 299},
        {"result 238", Policy::resultPanelHeight(238), 300},
        {"result infinite", Policy::resultPanelHeight(std::numeric_limits<double>::infinity()), 90},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.actual, c.expected) << c.name;
}

TEST(VoiceWaveformDisplayPolicy, LevelMappings) {
    EXPECT_EQ(Policy::displayInputLevel(0.0009), 0);
    EXPECT_GT(Policy::displayInputLevel(0.001), 0);
    EXPECT_LT(Policy::displayInputLevel(0.001), 0.05);
    EXPECT_EQ(Policy::displayInputLevel(1), 1);
    EXPECT_EQ(Policy::displayInputLevel(7), 1);
    EXPECT_EQ(Policy::displayInputLevel(-1), 0);
    EXPECT_EQ(Policy::displayInputLevel(notANumber), 0);
    EXPECT_DOUBLE_EQ(Policy::phaseIncrement(0), 0.088);
    EXPECT_DOUBLE_EQ(Policy::textureMotionScale(0, false), 1.06);
    EXPECT_DOUBLE_EQ(Policy::textureMotionScale(0, true), 1.24);
    EXPECT_DOUBLE_EQ(Policy::voiceResponseLevel(1), 1);
    EXPECT_DOUBLE_EQ(Policy::voiceMotionLevel(0), 0);
}

TEST(VoiceWaveformDisplayPolicy, GridSizes) {
    struct Case {
        double width, height;
        int columns, rows;
    };
    const std::vector<Case> cases{{236, 28, 44, 5}, {118, 18, 24, 4}, {100, 10, 20, 3}, {300, 28, 56, 5},
                                  {388, 28, 74, 5}, {notANumber, notANumber, 20, 3}};
    for (const auto& c : cases) {
        const auto cells = Policy::waveformGridCells({0, 0, c.width, c.height}, 0.5, 1, true);
        EXPECT_EQ(cells.size(), static_cast<std::size_t>(c.columns * c.rows)) << c.width << "x" << c.height;
        EXPECT_EQ(Policy::gridColumns(c.width), c.columns) << c.width;
        EXPECT_EQ(Policy::gridRows(c.height), c.rows) << c.height;
    }
}

TEST(VoiceWaveformDisplayPolicy, GridLayoutAndIntensity) {
    const ScreenRect rect{10, 20, 236, 28};
    const auto cells = Policy::waveformGridCells(rect, 0.6, 2.5, true);
    ASSERT_EQ(cells.size(), 220u);
    // Centred block of 2.4-point dots, 5 points apart, row by row.
    const double left = rect.midX() - (44 * 2.4 + 43 * 2.6) / 2;
    const double bottom = rect.midY() - (5 * 2.4 + 4 * 2.6) / 2;
    EXPECT_DOUBLE_EQ(cells[0].rect.x, left);
    EXPECT_DOUBLE_EQ(cells[0].rect.y, bottom);
    EXPECT_DOUBLE_EQ(cells[1].rect.x, left + 5);
    EXPECT_DOUBLE_EQ(cells[44].rect.y, bottom + 5);
    EXPECT_DOUBLE_EQ(cells[0].distanceFromCenter, 1);
    double middle = 0;
    double edge = 0;
    for (const auto& cell : cells) {
        EXPECT_GE(cell.intensity, 0);
        EXPECT_LE(cell.intensity, 1);
        (cell.distanceFromCenter < 0.2 ? middle : edge) += cell.intensity;
    }
    EXPECT_GT(middle, 0);
    // Speech lights the middle columns more than silence does; an inactive grid is dimmer than an active one.
    auto total = [](const std::vector<VoiceWaveformGridCell>& grid) {
        double sum = 0;
        for (const auto& cell : grid) sum += cell.intensity;
        return sum;
    };
    EXPECT_GT(total(cells), total(Policy::waveformGridCells(rect, 0, 2.5, true)));
    EXPECT_GT(total(Policy::waveformGridCells(rect, 0, 2.5, true)), total(Policy::waveformGridCells(rect, 0, 2.5, false)));
    // A narrower grid keeps the middle columns' pattern of the full one.
    const auto narrow = Policy::waveformGridCells({10, 20, 118, 28}, 0.6, 2.5, true);
    ASSERT_EQ(narrow.size(), 24u * 5);
    EXPECT_NE(narrow[12].intensity, 0);
}

// What a grid's cells share frame after frame is kept per grid shape; cells asked for after grids of other shapes
// (the same columns with fewer rows, fewer columns) are those a thread that drew no grid before computes.
TEST(VoiceWaveformDisplayPolicy, GridCellsDoNotDependOnTheGridsDrawnBefore) {
    const std::vector<ScreenRect> shapes{{10, 20, 236, 28}, {10, 20, 236, 18}, {0, 0, 118, 28}, {0, 0, 100, 10},
                                         {3, 4, 300, 28}, {10, 20, 236, 28}};
    const auto expectSameAsFresh = [](const ScreenRect& rect, double amplitude, double phase, bool active) {
        const std::vector<VoiceWaveformGridCell> afterOthers = Policy::waveformGridCells(rect, amplitude, phase, active);
        std::vector<VoiceWaveformGridCell> fresh;
        std::thread([&] { fresh = Policy::waveformGridCells(rect, amplitude, phase, active); }).join();
        ASSERT_EQ(afterOthers.size(), fresh.size());
        for (std::size_t c = 0; c < fresh.size(); ++c) {
            EXPECT_EQ(afterOthers[c].rect.x, fresh[c].rect.x) << "cell " << c;
            EXPECT_EQ(afterOthers[c].rect.y, fresh[c].rect.y) << "cell " << c;
            EXPECT_EQ(afterOthers[c].intensity, fresh[c].intensity) << "cell " << c;
            EXPECT_EQ(afterOthers[c].distanceFromCenter, fresh[c].distanceFromCenter) << "cell " << c;
        }
    };
    for (int frame = 0; frame < 4; ++frame) {
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            SCOPED_TRACE("shape " + std::to_string(i) + ", frame " + std::to_string(frame));
            expectSameAsFresh(shapes[i], 0.1 * (frame % 8), 0.37 * frame, frame % 3 != 0);
        }
    }
    // A panel widening to far more columns than the overlay's and narrowing back, a shape a frame: more shapes than
    // a thread keeps the grids of, so the widest are let go while the narrow ones are asked for again, with
    // another loudness (and so another exponent of the bodies) than when they were last drawn.
    std::vector<double> widths;
    for (double width = 100; width <= 1600; width += 5) widths.push_back(width);
    for (double width = 1600; width >= 100; width -= 15) widths.push_back(width);
    for (std::size_t frame = 0; frame < widths.size(); ++frame) {
        SCOPED_TRACE("width " + std::to_string(widths[frame]) + ", frame " + std::to_string(frame));
        expectSameAsFresh({0, 0, widths[frame], 56}, 0.05 * static_cast<double>(frame % 7), 0.29 * frame, true);
    }
    // One shape frame after frame, as the overlay draws it: silence, speech, loud speech (where the loudness's
    // effect saturates, frame after frame), speech and silence again, into the same buffer of cells.
    const double levels[] = {0, 0, 0.05, 0.1, 0.3, 0.9, 0.9, 0.12, 0.02, 0, 0};
    std::vector<VoiceWaveformGridCell> kept;
    for (std::size_t frame = 0; frame < std::size(levels); ++frame) {
        SCOPED_TRACE("level " + std::to_string(levels[frame]) + ", frame " + std::to_string(frame));
        const ScreenRect rect{0, 0, 388, 56};
        const double phase = 0.29 * static_cast<double>(frame);
        expectSameAsFresh(rect, levels[frame], phase, true);
        Policy::waveformGridCells(rect, levels[frame], phase, true, kept);
        EXPECT_EQ(kept, Policy::waveformGridCells(rect, levels[frame], phase, true)) << "the buffer holds the same cells";
    }
    // The same frame on the instructions every x86-64 processor has, whose powers are not the widest's to the last
    // bit, and then on the widest again: the cells are those of a thread that only ever drew on the widest.
    for (const double level : {0.0, 0.3, 0.9}) {
        SCOPED_TRACE("level " + std::to_string(level) + " after the baseline instructions");
        const ScreenRect rect{0, 0, 388, 56};
        Policy::waveformGridCells(rect, level, 1.7, true, kept, VoiceWaveformGridInstructions::baseline);
        expectSameAsFresh(rect, level, 1.7, true);
    }
}

// The intensity of one cell worked out straight from the formula, term by term, with nothing kept between cells or
// calls: the grid keeps what does not change from frame to frame and must give these very bits.
double plainIntensity(int cols, int rows, int c, int r, double amplitude, double phi, bool isActive) {
    const auto clamp01 = [](double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); };
    const auto smooth = [&](double v) {
        const double x = clamp01(v);
        return x * x * (3 - 2 * x);
    };
    const auto ramp = [&](double v, double a, double b) {
        return a == b ? (v >= b ? 1.0 : 0.0) : smooth((v - a) / (b - a));
    };
    const auto hash = [](std::int64_t a, std::int64_t b) { return static_cast<double>((a ^ b) % 10000) / 10000; };
    const double l = clamp01(amplitude);
    const double t = std::pow(smooth((l - 0.003) / 0.217), 0.74);
    const double m = smooth((l - 0.001) / 0.139);
    const double q = std::max(0.0, 1 - 0.94 * smooth((l - 0.001) / 0.179));
    const double w = isActive ? q : 0.1;
    const double e = isActive ? 0.05 * smooth((l - 0.06) / 0.11) + 0.03 * q + 0.048 : 0.006;
    const double z = isActive ? 1 : 0.56;
    const double halfCols = (cols - 1) / 2.0;
    const double halfRows = (rows - 1) / 2.0;
    const std::int64_t a = c + (Policy::gridColumnCount - cols) / 2;
    const double ad = static_cast<double>(a);
    const double rd = r;
    const double dx = std::abs(c - halfCols) / std::max(halfCols, 1.0);
    const double dy = std::abs(r - halfRows) / std::max(halfRows, 1.0);
    const double k1 = hash(a * 73856093, r * std::int64_t{19349663});
    const double k2 = hash((a + 53) * 73856093, r * std::int64_t{19349663} + 0x66A57747);
    const double k3 = hash((a + 17) * 19349663, r * std::int64_t{73856093} + 0x88779743);
    const double sx = std::max(0.0, 1 - dx);
    const double hx = std::pow(sx, 0.72);
    const double hx2 = std::pow(sx, 0.92);
    const double cy = 1 - 0.72 * dy;
    const double rowEnv = std::exp(-std::pow(dy / std::max(0.78 * hx + 0.22, 0.18), 2.2));
    const double colEnv = std::exp(-std::pow(dx / std::max(0.58 * cy + 0.18, 0.12), 2.35));
    const double body = std::pow(cy * colEnv, 1.25 - 0.45 * t);
    const double core = std::exp(-std::pow(dx / 0.18, 2.1));
    const double f1 = std::sin(6.2 * k1 + (0.04 * k2 + 0.06) * rd + (0.24 * k1 + 0.54) * phi + (0.03 * k3 + 0.1) * ad);
    const double f2 = std::sin(5.1 * k3 + (0.03 * k1 + 0.11) * rd + (0.2 * k3 + 0.62) * phi - (0.02 * k2 + 0.07) * ad);
    const double f3 = std::sin(8.4 * k2 + 0.04 * ad + (0.18 * k2 + 0.46) * phi - (0.03 * k3 + 0.08) * rd);
    const double sh = (std::sin(0.44 * phi + 2.6 * dx - 1.7 * dy + 3.8 * k1) + 1) / 2;
    const double tex = clamp01(0.34 * (f1 + 1) / 2 + 0.3 * (f2 + 1) / 2 + 0.22 * (f3 + 1) / 2 + 0.14 * sh);
    const double n = ramp(tex, 0.61 - 0.31 * t + 0.1 * dx - 0.15 * cy * colEnv, 0.96);
    const double r1 = smooth(2 * (0.08 * cy + 0.1 * (1 - dx) + k2 + 0.12 * k3 + 0.24 * tex - 0.22));
    const double r2 = smooth((0.28 * k1 + 0.18 * k3 + 0.34 * tex + 0.2 * r1 - 0.22) / 0.68);
    const double x = std::clamp(1 - (0.86 + 0.12 * r2) * std::pow(dx, 1.28), 0.02, 1.0);
    const double d = clamp01(1 - (0.78 + 0.16 * (1 - r2)) * std::pow(dx, 1.05));
    const double p = std::pow(1 - dx, 1.26);
    const double g = smooth((0.08 * cy + 0.18 * sh + r1 + 0.24 * p - 0.22) / 0.54);
    const double u = smooth((0.32 * sh + 0.5 * tex + 0.18 * r1 - 0.22) / 0.54);
    const double y = ramp(0.1 * k1 + 0.24 * r1 + 0.5 * u + 0.16 * p, 0.3 + 0.4 * dx + 0.12 * dy, 0.84);
    const double b2 = (0.9 * hx + 0.1) * rowEnv;
    const double cw = (0.45 * cy + 0.55) * core;
    const double aa = clamp01((0.5 * hx2 + 0.5) * b2 * (0.14 * u + 0.56 * y + 0.3));
    const double b4 = (0.78 * hx2 + 0.22) * b2 * std::pow(y, 1.28);
    const double o = ramp(0.74 * tex + 0.26 * u, 0.3 - 0.08 * p, 0.8);
    double intensity = 0;
    intensity += 0.11 * (0.65 * tex + 0.35) * (1 - cw) * t * n * d;
    intensity += (0.08 * m + 0.22 * t + 0.52 + 0.92 * tex) * (0.05 * m + t) * body * n * x;
    intensity += (1.28 * tex + 0.54) * t * cw;
    intensity += (0.05 * cy + 0.08 * tex + 0.09) * m * body * x;
    intensity += z * x * (0.018 * cy + 0.042 * u + 0.018) * w * b4;
    intensity += z * d * (1 - 0.2 * t) * (0.074 * m + 0.018 * w + 0.01 + 0.026 * p) * u * g * y;
    intensity += z * x * (0.06 * cy + 0.048 + 0.036 * u) * w * body * (0.52 * y + 0.3) * aa;
    intensity += z * d * y * (0.046 * p + 0.024 + 0.056 * b4) * w * body * o;
    intensity += z * x * (1 - 0.22 * t) * aa * (0.42 * cy + 0.58) * (0.92 * u + 0.52) *
                 (0.18 * (1 - dx) + 0.72 + 0.1 * cy) * p * g * e;
    return clamp01(intensity);
}

// How far a cell's intensity or a dot's style may lie from its formula worked out with std::sin and std::pow: the
// grid's sines and powers come from glibc's vector maths library, within a few units in the last place of the
// scalar calls, and the steps after them (a ramp divides by as little as 0.02) grow that to some 1e-14 at most. An
// 8-bit colour changes with 0.002; a slip in any coefficient of the formulas moves some cells by far more than this.
constexpr double formulaTolerance = 1e-12;

// Frame after frame of one shape and across shapes, every cell's intensity is the formula's on the widest
// instructions and on those every x86-64 processor has, and the two agree (grids whose cells fill the widest steps
// and grids that leave the last step's last two lanes to no cell).
TEST(VoiceWaveformDisplayPolicy, GridCellsAreTheFormulas) {
    struct Shape {
        double width, height;
    };
    const Shape shapes[] = {{388, 56}, {118, 56}, {236, 28}, {100, 10}, {146, 18}, {108, 10}};
    // Levels at and between the ends of the loudness's ramps, and phases from the start to long after it.
    const double amplitudes[] = {0, 0.001, 0.003, 0.004, 0.05, 0.06, 0.14, 0.17, 0.22, 0.3, 0.71, 1};
    const double phases[] = {0, 0.35, 2.9, 7.77, 61.25, 250.5, 1733.8, 98765.4};
    std::vector<VoiceWaveformGridCell> widest;
    std::vector<VoiceWaveformGridCell> baseline;
    for (const Shape& shape : shapes) {
        const int cols = Policy::gridColumns(shape.width);
        const int rows = Policy::gridRows(shape.height);
        for (const bool active : {true, false}) {
            for (const double amplitude : amplitudes) {
                for (const double phase : phases) {
                    SCOPED_TRACE(std::to_string(shape.width) + " wide, amplitude " + std::to_string(amplitude) +
                                 ", phase " + std::to_string(phase) + (active ? ", active" : ", inactive"));
                    const ScreenRect rect{0, 0, shape.width, shape.height};
                    Policy::waveformGridCells(rect, amplitude, phase, active, widest,
                                              VoiceWaveformGridInstructions::widest);
                    Policy::waveformGridCells(rect, amplitude, phase, active, baseline,
                                              VoiceWaveformGridInstructions::baseline);
                    ASSERT_EQ(widest.size(), static_cast<std::size_t>(cols * rows));
                    ASSERT_EQ(baseline.size(), widest.size());
                    int differing = 0;
                    for (int r = 0; r < rows; ++r) {
                        for (int c = 0; c < cols; ++c) {
                            const auto index = static_cast<std::size_t>(r * cols + c);
                            const double expected = plainIntensity(cols, rows, c, r, amplitude, phase, active);
                            const bool apart = !(std::abs(widest[index].intensity - expected) <= formulaTolerance) ||
                                               !(std::abs(baseline[index].intensity - expected) <= formulaTolerance) ||
                                               !(std::abs(widest[index].intensity - baseline[index].intensity) <=
                                                 formulaTolerance);
                            if (apart && differing++ == 0) {
                                ADD_FAILURE() << "cell " << c << ", " << r << ": widest " << widest[index].intensity
                                              << ", baseline " << baseline[index].intensity << ", formula " << expected;
                            }
                        }
                    }
                    EXPECT_EQ(differing, 0);
                }
            }
        }
    }
}

TEST(VoiceWaveformDisplayPolicy, DotStylesAndGlow) {
    VoiceWaveformGridCell bright;
    bright.intensity = 1;
    const auto chinese = Policy::dotStyle(bright, true, VoiceWaveformPalette::chinese);
    EXPECT_NEAR(chinese.whiteMix, 0.99, 1e-12);
    EXPECT_NEAR(chinese.blue, 1, 1e-12);
    EXPECT_NEAR(chinese.alpha, 0.99, 1e-12);
    VoiceWaveformGridCell dim;
    dim.intensity = 0.5;
    EXPECT_NEAR(Policy::dotStyle(dim, false, VoiceWaveformPalette::english).alpha, 0.17, 1e-12);
    EXPECT_LE(Policy::glowAlpha(bright, 1), 0.34);
    EXPECT_EQ(Policy::glowColorComponents(VoiceWaveformPalette::chinese).green, 0);
    EXPECT_NEAR(Policy::glowColorComponents(VoiceWaveformPalette::chinese).red, 0.2, 1e-9);
    EXPECT_NEAR(Policy::glowColorComponents(VoiceWaveformPalette::english).blue, 0.28, 1e-9);
    EXPECT_EQ(Policy::glowOuterRadiusScale(VoiceWaveformPalette::english), 3.08);
    EXPECT_EQ(Policy::palette(VoiceOutputLanguage::english), VoiceWaveformPalette::english);
    EXPECT_EQ(Policy::palette(VoiceOutputLanguage::simplifiedChinese), VoiceWaveformPalette::chinese);
}

// A dot's style and glow are their formulas bit for bit at every intensity, the clamped ends 0 and 1 included
// (and a negative zero, which clamping keeps), whose powers are taken without the library.
TEST(VoiceWaveformDisplayPolicy, DotStylesAndGlowsAreTheFormulasBitForBit) {
    const auto clamp01 = [](double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); };
    const double intensities[] = {0, -0.0, 1, 1.7, -0.2, 1e-300, 0.0021, 0.004, 0.3, 0.72, 0.86, 0.9999999999999999};
    const double distances[] = {0, 0.31, 1};
    for (const double intensity : intensities) {
        for (const double distance : distances) {
            for (const bool active : {true, false}) {
                for (const auto palette : {VoiceWaveformPalette::chinese, VoiceWaveformPalette::english}) {
                    SCOPED_TRACE("intensity " + std::to_string(intensity) + ", distance " + std::to_string(distance) +
                                 (active ? ", active" : ", inactive"));
                    VoiceWaveformGridCell cell;
                    cell.intensity = intensity;
                    cell.distanceFromCenter = distance;
                    const double i = clamp01(intensity);
                    const double g = clamp01(1 - distance / 0.54);
                    const double c = clamp01((i - 0.0035) / 0.0865);
                    const double s = c * c * (3 - 2 * c);
                    const double whiteMix =
                        std::min(1.18 * std::pow(i, 0.86) + (active ? (0.034 * g + 0.026) * s : 0), 0.99);
                    const double alpha = active ? std::min((0.026 * g + 0.03) * s + 1.22 * std::pow(i, 0.68), 0.99)
                                                : std::min(0.34 * i, 0.32);
                    const VoiceWaveformDotStyle style = Policy::dotStyle(cell, active, palette);
                    EXPECT_EQ(style.whiteMix, whiteMix);
                    EXPECT_EQ(style.alpha, alpha);
                    const double weight = std::pow(clamp01(1 - distance), 1.6);
                    EXPECT_EQ(Policy::glowAlpha(cell, 0.4),
                              std::min((1 + 0.18 * 0.4) * 0.18 * std::pow(i, 0.96) * (0.58 * weight + 0.42), 0.34));
                }
            }
        }
    }
}

// A frame's dots styled together, and their glows worked out together, are each dot's style and glow one by one, on
// either instructions, whatever the number of cells (the last step's lanes past them are no cell's) and wherever the
// intensities fall: both ends and beyond, the shoulder where the style's smoothing ends and where its highlight
// starts, and the distances from the middle to the edge and beyond. One by one means bit for bit where the powers are
// the scalar calls' (the baseline instructions), and at the clamped ends 0 and 1, which are their own powers (a dark
// dot stays exactly dark); elsewhere within the formulas' tolerance. A dot's style and glow are the same bits whichever
// cells it is worked out with.
TEST(VoiceWaveformDisplayPolicy, DotStylesAndGlowsTogetherAreEachDots) {
    std::vector<VoiceWaveformGridCell> cells;
    const double intensities[] = {0, -0.0, 1, 1.7, -0.2, std::nan(""), 1e-300, 0.0021, 0.0035, 0.004, 0.09, 0.3,
                                  0.72, std::nextafter(0.72, 0.0), 0.86, 0.9999999999999999};
    const double distances[] = {0, 0.31, 0.54, 0.7, 1, 1.4, -0.5, std::numeric_limits<double>::infinity(), std::nan("")};
    for (const double distance : distances) {
        for (const double intensity : intensities) {
            VoiceWaveformGridCell cell;
            cell.intensity = intensity;
            cell.distanceFromCenter = distance;
            cells.push_back(cell);
        }
    }
    // And a frame's grid, as the canvas styles it.
    const auto grid = Policy::waveformGridCells({0, 0, 388, 56}, 0.3, 4.2, true);
    cells.insert(cells.end(), grid.begin(), grid.end());
    std::vector<double> centerWeights;
    for (const VoiceWaveformGridCell& cell : cells) {
        centerWeights.push_back(Policy::glowCenterWeight(cell.distanceFromCenter));
    }
    const auto sameBits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    std::vector<VoiceWaveformDotStyle> styles;
    std::vector<VoiceWaveformDotStyle> alone;
    std::vector<double> glows;
    std::vector<double> aloneGlow;
    const double flash = 0.4;
    for (const auto instructions : {VoiceWaveformGridInstructions::widest, VoiceWaveformGridInstructions::baseline}) {
        const bool baseline = instructions == VoiceWaveformGridInstructions::baseline;
        for (const bool active : {true, false}) {
            for (const auto palette : {VoiceWaveformPalette::chinese, VoiceWaveformPalette::english}) {
                for (const std::size_t count : {cells.size(), std::size_t{1}, std::size_t{2}, std::size_t{3},
                                                std::size_t{6}, std::size_t{45}, std::size_t{0}}) {
                    SCOPED_TRACE(std::to_string(count) + " cells" + (active ? ", active" : ", inactive") +
                                 (palette == VoiceWaveformPalette::chinese ? ", chinese" : ", english") +
                                 (baseline ? ", baseline" : ", widest"));
                    // From the end of the cells, so that each count styles other cells.
                    const std::size_t from = cells.size() - count;
                    const std::span<const VoiceWaveformGridCell> some(cells.data() + from, count);
                    const std::span<const double> someWeights(centerWeights.data() + from, count);
                    Policy::dotStyles(some, active, palette, styles, instructions);
                    Policy::glowAlphas(some, flash, someWeights, glows, instructions);
                    ASSERT_EQ(styles.size(), count);
                    ASSERT_EQ(glows.size(), count);
                    int differing = 0;
                    for (std::size_t c = 0; c < count; ++c) {
                        const double i = some[c].intensity;
                        const bool exact = baseline || !(i > 0 && i < 1);
                        const auto matches = [&](double together, double one) {
                            return exact ? sameBits(together, one) : std::abs(together - one) <= formulaTolerance;
                        };
                        const VoiceWaveformDotStyle one = Policy::dotStyle(some[c], active, palette);
                        const double oneGlow = Policy::glowAlpha(some[c], flash, someWeights[c]);
                        Policy::dotStyles(some.subspan(c, 1), active, palette, alone, instructions);
                        Policy::glowAlphas(some.subspan(c, 1), flash, someWeights.subspan(c, 1), aloneGlow,
                                           instructions);
                        const bool same = matches(styles[c].red, one.red) && matches(styles[c].green, one.green) &&
                                          matches(styles[c].blue, one.blue) && matches(styles[c].alpha, one.alpha) &&
                                          matches(styles[c].whiteMix, one.whiteMix) && matches(glows[c], oneGlow) &&
                                          alone.front() == styles[c] && sameBits(aloneGlow.front(), glows[c]);
                        if (!same) ADD_FAILURE() << "cell " << c << ": intensity " << i << ", distance "
                                                 << some[c].distanceFromCenter;
                        differing += same ? 0 : 1;
                    }
                    EXPECT_EQ(differing, 0);
                }
            }
        }
    }
}

// The canvas skips the glow of a cell below the faintest glowing intensity without working it out: no flash,
// centre weight or palette may bring such a glow above the faintest one drawn, up to the last double below the bound.
TEST(VoiceWaveformDisplayPolicy, NoGlowIsDrawnBelowTheFaintestGlowingIntensity) {
    const double bound = Policy::faintestGlowingIntensity;
    std::vector<double> intensities{-1, 0, std::nan(""), std::nextafter(bound, 0.0)};
    for (int step = 1; step < 4000; ++step) intensities.push_back(bound * step / 4000);
    int drawn = 0;
    for (const VoiceWaveformPalette palette : {VoiceWaveformPalette::chinese, VoiceWaveformPalette::english}) {
        for (const double flash : {0.0, 0.5, 1.0, 3.0}) {
            for (const double distance : {0.0, 0.2, 1.0}) {
                VoiceWaveformGridCell cell;
                cell.distanceFromCenter = distance;
                for (const double intensity : intensities) {
                    cell.intensity = intensity;
                    drawn += Policy::glowIntensityScale(palette) * Policy::glowAlpha(cell, flash) >
                                     Policy::faintestDrawnGlowAlpha
                                 ? 1
                                 : 0;
                }
            }
        }
    }
    EXPECT_EQ(drawn, 0);
    // Not far above the bound, the brightest glow is drawn.
    VoiceWaveformGridCell brighter;
    brighter.intensity = bound * 1.05;
    EXPECT_GT(Policy::glowAlpha(brighter, 1), Policy::faintestDrawnGlowAlpha);
}

TEST(VoiceWaveformDisplayPolicy, PaletteFlash) {
    EXPECT_EQ(Policy::paletteSwitchFlashStrength(-0.1, 0.1, 0.5), 0);
    EXPECT_EQ(Policy::paletteSwitchFlashStrength(0.1, 0.1, 0.5), 1);
    EXPECT_NEAR(Policy::paletteSwitchFlashStrength(0.3, 0.1, 0.5), std::pow(0.5, 1.85), 1e-12);
    // Total equal to the hold: gone within a millisecond after it.
    EXPECT_GT(Policy::paletteSwitchFlashStrength(0.1005, 0.1, 0.1), 0);
    EXPECT_EQ(Policy::paletteSwitchFlashStrength(0.1011, 0.1, 0.1), 0);
    EXPECT_EQ(Policy::paletteSwitchFlashGlowProfile(2), (VoiceWaveformFlashGlowProfile{12, 0.11}));
    EXPECT_EQ(Policy::paletteSwitchFlashDotStrength(1, 0.05, 1), 0);
    EXPECT_NEAR(Policy::paletteSwitchFlashDotStrength(0.5, 0.4, 0.2), 0.5 * (0.46 + 0.07), 1e-12);
}

TEST(VoiceWaveformSmoothers, AttackReleaseAndFloor) {
    VoiceWaveformAmplitudeSmoother steady(0.48, 0.028, 0.5);
    EXPECT_EQ(steady.process(0.5), 0.5);
    VoiceWaveformMotionSmoother tiny(0.3, 0.4, 0.001);
    EXPECT_EQ(tiny.process(0), 0);
    VoiceWaveformAmplitudeSmoother rising(0.48, 0.028);
    EXPECT_NEAR(rising.process(1), 0.48, 1e-12);
    EXPECT_NEAR(rising.process(0), 0.48 - 0.48 * 0.028, 1e-12);
    VoiceWaveformAmplitudeSmoother fed(0.48, 0.028, 0.6);
    VoiceWaveformAmplitudeSmoother silent = fed;
    EXPECT_EQ(fed.process(notANumber), silent.process(0)); // not a number counts as silence
    VoiceWaveformAmplitudeSmoother clamped(0.5, 0.5, 3);
    EXPECT_EQ(clamped.displayedLevel, 1);
    clamped.reset();
    EXPECT_EQ(clamped.displayedLevel, 0);
}

} // namespace
} // namespace kestrova
