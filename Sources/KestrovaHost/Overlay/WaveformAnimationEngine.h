// The per-frame waveform motion of the overlay's view tree: amplitude and motion smoothing and the reduce-motion
// setting. The overlay creates one with the default settings and hands it to its root view; drawing lives with
// the overlay scenes.
#pragma once

#include <functional>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"

namespace kestrova {

class WaveformAnimationEngine {
public:
    using ReduceMotionProvider = std::function<bool()>;

    // Amplitude smoother 0.48 / 0.028, motion smoother 0.3 / 0.4; without a provider motion is never reduced.
    explicit WaveformAnimationEngine(ReduceMotionProvider reduceMotionProvider = {});

    const VoiceWaveformAmplitudeSmoother& amplitudeSmoother() const { return amplitudeSmoother_; }
    const VoiceWaveformMotionSmoother& motionSmoother() const { return motionSmoother_; }
    bool reducesMotion() const { return reduceMotionProvider_ && reduceMotionProvider_(); }

private:
    VoiceWaveformAmplitudeSmoother amplitudeSmoother_;
    VoiceWaveformMotionSmoother motionSmoother_;
    ReduceMotionProvider reduceMotionProvider_;
};

} // namespace kestrova
