// The overlay's geometry and timing and the look of its dot-grid waveform: panel sizes, the grid and the intensity
// of each dot for a loudness and phase, dot colours of the two palettes, the glow and the palette-switch flash, and
// the meter-to-display level mapping. Pure functions and constants, except the two small level smoothers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Display/TimingCurve.h"

namespace kestrova {

enum class VoiceWaveformPalette { chinese, english };

struct VoiceWaveformGridCell {
    ScreenRect rect;                // the dot's square in the drawing rectangle's coordinates
    double intensity = 0;           // 0...1
    double distanceFromCenter = 0;  // 0 at the middle column, 1 at the outer ones
    bool operator==(const VoiceWaveformGridCell&) const = default;
};

// The instructions a frame's grid is worked out on. Their sines and powers may differ in the last few places of a
// double (glibc's vector maths on the widest); no drawn dot differs.
enum class VoiceWaveformGridInstructions { widest, baseline };

struct VoiceWaveformDotStyle {
    double red = 0, green = 0, blue = 0, alpha = 0;
    double whiteMix = 0; // 0...0.99
    bool operator==(const VoiceWaveformDotStyle&) const = default;
};

struct VoiceWaveformColor {
    double red = 0, green = 0, blue = 0;
    bool operator==(const VoiceWaveformColor&) const = default;
};

struct VoiceWaveformFlashGlowProfile {
    double outerRadiusScale = 0;
    double peakAlpha = 0;
    bool operator==(const VoiceWaveformFlashGlowProfile&) const = default;
};

// Moves a displayed level towards each target by the attack share (rising) or the release share (falling).
struct VoiceWaveformLevelSmoother {
    double attackBlend;
    double releaseBlend;
    double displayedLevel;

    VoiceWaveformLevelSmoother(double attackBlend, double releaseBlend, double displayedLevel = 0);
    double process(double targetLevel);
    void reset() { displayedLevel = 0; }
};

struct VoiceWaveformAmplitudeSmoother : VoiceWaveformLevelSmoother {
    using VoiceWaveformLevelSmoother::VoiceWaveformLevelSmoother;
};
struct VoiceWaveformMotionSmoother : VoiceWaveformLevelSmoother {
    using VoiceWaveformLevelSmoother::VoiceWaveformLevelSmoother;
};

// Named tuning constants of the waveform's motion; the formulas of VoiceWaveformDisplayPolicy agree with them.
struct VoiceWaveformAnimationTuning {
    struct Frame {
        static constexpr double framesPerSecond = 60;
        static constexpr double referenceFramesPerSecond = 30;
        static constexpr double maximumDelta = 0.05;
    };
    struct Motion {
        static constexpr double attackBlend = 0.3;
        static constexpr double releaseBlend = 0.4;
        static constexpr double recentAudioWindow = 0.14;
        static constexpr double hangoverDriveCeiling = 0.018;
        static constexpr double idleDrive = 0.006;
    };
    struct Brightness {
        static constexpr double attackBlend = 0.48;
        static constexpr double releaseBlend = 0.028;
        static constexpr double silenceDecayBaseAtReferenceFPS = 0.9;
        static constexpr double zeroThreshold = 0.002;
        static constexpr double softResponseStart = 0.001;
        static constexpr double softResponseFull = 0.14;
        static constexpr double responseStart = 0.003;
        static constexpr double responseFull = 0.22;
        static constexpr double meterGate = 0.001;
        static constexpr double meterNoiseFloor = 0.0008;
        static constexpr double meterNormalizationRange = 0.9992;
        static constexpr double meterGamma = 0.52;
    };
    struct Phase {
        static constexpr double responseStart = 0.002;
        static constexpr double responseFull = 0.14;
        static constexpr double idleIncrement = 0.088;
        static constexpr double voiceBaseBoost = 0.15;
        static constexpr double mediumEnergyBoostMaximum = 0.2;
        static constexpr double mediumEnergyInputScale = 0.32;
        static constexpr double highEnergyExponent = 1.55;
        static constexpr double highEnergyBoost = 0.32;
    };
    struct Texture {
        static constexpr double responseStart = 0.001;
        static constexpr double responseFull = 0.18;
        static constexpr double activeIdleSuppression = 0.94;
        static constexpr double baseMotionScale = 1.04;
        static constexpr double idleMotionContribution = 0.2;
        static constexpr double voiceMotionContribution = 0.34;
        static constexpr double fieldABaseFrequency = 0.54, fieldARandomFrequency = 0.24;
        static constexpr double fieldBBaseFrequency = 0.62, fieldBRandomFrequency = 0.2;
        static constexpr double fieldCBaseFrequency = 0.46, fieldCRandomFrequency = 0.18;
        static constexpr double shimmerFrequency = 0.44;
        static constexpr double fieldAWeight = 0.34, fieldBWeight = 0.3, fieldCWeight = 0.22, shimmerWeight = 0.14;
    };
};

struct VoiceWaveformDisplayPolicy {
    // Geometry (points).
    static constexpr ScreenSize waveformSize{236, 28};
    static constexpr ScreenSize miniWaveformSize{118, 18};
    static constexpr double waveformGlowVerticalBleed = 14;
    static constexpr double miniWaveformGlowVerticalBleed = 10;
    static constexpr ScreenSize compactPanelSize{146, 48};
    static constexpr ScreenSize miniPanelSize{146, 48};
    static constexpr ScreenSize panelSize{146, 48};
    static constexpr double compactWaveformPanelWidth = 146;
    static constexpr double compactWaveformViewportWidth = 118;
    static constexpr double compactBarHorizontalPadding = 14;
    static constexpr double compactBarVerticalPadding = 10;
    static constexpr double miniVerticalPadding = 15;
    static constexpr double waveformCenterYFromBottom = 24;
    static constexpr double miniWaveformCenterYFromBottom = 24;
    static constexpr ScreenSize loadingPanelSize{112, 48};
    static constexpr ScreenSize statusPanelSize{112, 48};
    static constexpr double statusPanelHorizontalPadding = 56;
    static constexpr double statusPanelMinimumWidth = 112;
    static constexpr double statusPanelMaximumWidth = 420;
    static constexpr double expandedPanelWidth = 420;
    static constexpr ScreenSize stageSize{420, 300};
    static constexpr double maximumPanelHeight = 180;
    static constexpr double maximumResultPanelHeight = 300;
    static constexpr double textContentWidth = 388;
    static constexpr double expandedWaveformWidth = 388;
    static constexpr double standardWaveformCanvasWidth = 388;
    static constexpr double transcriptLayoutWidth = 376;
    static constexpr double maximumTextHeight = 106;
    static constexpr double maximumResultTextHeight = 238;
    static constexpr double horizontalPadding = 16;
    static constexpr double transcriptTextInset = 6;
    static constexpr double topPadding = 16;
    static constexpr double bottomPadding = 10;
    static constexpr double resultBottomPadding = 16;
    static constexpr double textWaveformSpacing = 20;
    static constexpr double contextualResultActionHeight = 22;
    static constexpr double contextualResultActionSpacing = 8;
    static constexpr double transcriptTopFadeHeight = 56;
    static constexpr double transcriptFontSize = 13;
    static constexpr double expandedPanelCornerRadius = 26;
    static constexpr double bottomOffset = 8;
    static constexpr double screenEdgeInset = 8;
    static constexpr int gridColumnCount = 44;
    static constexpr int gridRowCount = 5;
    static constexpr double glowShoulderAlphaRatio = 0.42;
    static constexpr double baseGlowOuterRadiusScale = 4.4;

    // Timing (seconds).
    static constexpr double panelStateTransitionDuration = 0.28;
    static constexpr double panelTransitionDuration = 0.28;
    // The curve of an animated move of the overlay's window.
    static constexpr TimingCurve panelTransitionCurve{0.2, 0.82, 0.24, 1.0};
    static constexpr double panelLineWrapGrowthDuration = 0.28;
    static constexpr double contentCrossfadeDuration = 0.28;
    static constexpr double transcriptTopFadeRevealDuration = 0.28;
    static constexpr double panelRevealDuration = 0.3;
    static constexpr double textFadeDuration = 0.2;
    static constexpr double transcriptScrollAnimationDuration = 0.22;
    static constexpr double insertedTextHideDelay = 0;
    static constexpr double endedWithoutInsertionHideDelay = 0;

    static VoiceWaveformPalette palette(VoiceOutputLanguage language);

    static double expandedPanelHeight(double textHeight);
    static double resultPanelHeight(double textHeight);
    static double statusPanelWidth(double contentWidth);
    static double panelCornerRadius(double height);

    static double displayInputLevel(double meterLevel);
    static double voiceResponseLevel(double level);
    static double voiceMotionLevel(double level);
    static double phaseIncrement(double level);
    static double textureMotionScale(double level, bool isActive);

    static int gridColumns(double width);
    static int gridRows(double height);
    static std::vector<VoiceWaveformGridCell> waveformGridCells(const ScreenRect& rect, double amplitude, double phase,
                                                                bool isActive);
    // The same cells into `cells` (cleared first), so a caller drawing frame after frame keeps one buffer. The
    // steps run on the widest instructions the processor has, or on those every x86-64 processor has.
    static void waveformGridCells(const ScreenRect& rect, double amplitude, double phase, bool isActive,
                                  std::vector<VoiceWaveformGridCell>& cells,
                                  VoiceWaveformGridInstructions instructions = VoiceWaveformGridInstructions::widest);
    static VoiceWaveformDotStyle dotStyle(const VoiceWaveformGridCell& cell, bool isActive,
                                          VoiceWaveformPalette palette);
    // The style of each of `cells` into `styles` (resized to them), as `dotStyle` gives it (to the last few places
    // of a double: the powers are the vector maths library's on the widest instructions): a frame's dots are styled
    // together, a few at a time, on the instructions asked for. A dot's style is the same whichever cells it is
    // styled with.
    static void dotStyles(std::span<const VoiceWaveformGridCell> cells, bool isActive, VoiceWaveformPalette palette,
                          std::vector<VoiceWaveformDotStyle>& styles,
                          VoiceWaveformGridInstructions instructions = VoiceWaveformGridInstructions::widest);

    static double glowAlpha(const VoiceWaveformGridCell& cell, double paletteFlashIntensity);
    // A glow whose alpha (times its palette's intensity scale) is not above this is not drawn.
    static constexpr double faintestDrawnGlowAlpha = 0.003;
    // Below this intensity no cell's glow is drawn, whatever the flash, the centre weight and the palette: its
    // alpha is at most 1.18 · 0.18 · 0.0115^0.96 < 0.00293. Most of a frame's cells lie below it.
    static constexpr double faintestGlowingIntensity = 0.0115;
    // The glow's weight towards the middle for a cell's distance from it; the same for a whole column, so a
    // caller going through the grid works it out once per column and passes it to the second form.
    static double glowCenterWeight(double distanceFromCenter);
    static double glowAlpha(const VoiceWaveformGridCell& cell, double paletteFlashIntensity, double centerWeight);
    // The glow alpha of each of `cells` with its centre weight in `centerWeights` into `alphas` (resized to them),
    // as that `glowAlpha` gives it (to the last few places of a double, as `dotStyles`), all of a frame's together.
    static void glowAlphas(std::span<const VoiceWaveformGridCell> cells, double paletteFlashIntensity,
                           std::span<const double> centerWeights, std::vector<double>& alphas,
                           VoiceWaveformGridInstructions instructions = VoiceWaveformGridInstructions::widest);
    static double glowIntensityScale(VoiceWaveformPalette palette);
    static double glowOuterRadiusScale(VoiceWaveformPalette palette);
    static double glowHue(VoiceWaveformPalette palette);
    static double glowSaturation(VoiceWaveformPalette palette);
    static VoiceWaveformColor glowColorComponents(VoiceWaveformPalette palette);
    static double waveformRenderAlphaScale(double width);

    static double paletteSwitchFlashStrength(double elapsedSeconds, double peakHoldSeconds,
                                             double totalDurationSeconds);
    static VoiceWaveformFlashGlowProfile paletteSwitchFlashGlowProfile(double dotFlash);
    static double paletteSwitchFlashDotStrength(double flash, double dotAlpha, double whiteMix);
};

} // namespace kestrova
