// The per-frame motion of the overlay's dot-grid waveform. Once per drawn frame it turns the latest waveform
// snapshot into a smoothed brightness, a texture phase, a reveal progress and a palette-switch flash, keeping its
// smoothing state between frames. The overlay creates one and hands it to its root view; every call advances it,
// so the engine's frame rate is the number of calls it gets. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"

namespace kestrova {

class WaveformAnimationEngine {
public:
    using ReduceMotionProvider = std::function<bool()>;

    struct Frame {
        double displayedAmplitude = 0;    // 0...1
        double phase = 0;                 // 0 while motion is reduced
        double revealProgress = 0;        // 0...1 of the width shown; 0 while the snapshot is inactive
        double paletteFlashIntensity = 0; // 0...1
        bool operator==(const Frame&) const = default;
    };

    // Amplitude smoother 0.48 / 0.028, motion smoother 0.3 / 0.4; without a provider motion is never reduced.
    explicit WaveformAnimationEngine(ReduceMotionProvider reduceMotionProvider = {});

    // `now` in seconds on the clock of the snapshot's `lastAudioLevelAt` (the main queue's).
    Frame resolveFrame(double now, const WaveformSignalSnapshot& snapshot);

    const VoiceWaveformAmplitudeSmoother& amplitudeSmoother() const { return amplitudeSmoother_; }
    const VoiceWaveformMotionSmoother& motionSmoother() const { return motionSmoother_; }
    bool reducesMotion() const { return reduceMotionProvider_ && reduceMotionProvider_(); }
    double phase() const { return phase_; }
    double lastTickAt() const { return lastTickAt_; }
    // The frame scale the last frame used (0.5 for an engine's first frame, else reference frames elapsed).
    double lastFrameScale() const { return lastFrameScale_; }

    static constexpr double referenceFramesPerSecond = 30;
    static constexpr double maximumFrameGap = 0.05;
    static constexpr double firstFrameScale = 0.5;
    static constexpr double freshAudioWindow = 0.14;
    static constexpr double silenceDecayPerReferenceFrame = 0.9;
    static constexpr double zeroAmplitude = 0.002;
    static constexpr double revealDuration = 0.22;
    static constexpr double flashDuration = 0.22;
    static constexpr double reducedMotionFlashDuration = 0.16;
    static constexpr double silentTextureCeiling = 0.018;
    static constexpr double staleTextureLevel = 0.006;

private:
    VoiceWaveformAmplitudeSmoother amplitudeSmoother_;
    VoiceWaveformMotionSmoother motionSmoother_;
    ReduceMotionProvider reduceMotionProvider_;
    double phase_ = 0;
    double revealStartedAt_ = 0;
    double lastTickAt_ = 0;
    std::string lastSessionID_;
    std::string lastPaletteFlashToken_;
    double paletteFlashStartedAt_ = 0;
    double lastAudioLevelAt_ = 0;
    double lastFrameScale_ = 0;
};

} // namespace kestrova
