#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <thread>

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
