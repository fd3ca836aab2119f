// Turns the recogniser's raw audio meter levels into the waveform's brightness and motion levels, with a speech
// state (start, sustain, release hold) and a short activity latch for quiet but rising levels. Main thread only.
#pragma once

#include <optional>

#include "KestrovaCore/Audio/VoiceAudioLevelSmoother.h"

namespace kestrova {

struct WaveformInputConditioner {
    struct Output {
        double inputLevel = 0;
        double motionLevel = 0;
        bool isSpeaking = false;
        std::optional<double> lastAudioLevelAt; // seconds on the caller's clock
        bool operator==(const Output&) const = default;
    };

    static constexpr double speechStartLevel = 0.12;
    static constexpr double speechSustainLevel = 0.07;
    static constexpr double releaseHold = 0.22;
    static constexpr double activityFloor = 0.065;
    static constexpr double motionRampWidth = 0.055;
    static constexpr double motionBaseFactor = 0.52;
    static constexpr double motionRampFactor = 0.46;
    static constexpr double latchRefreshLevel = 0.075;
    static constexpr double latchRiseStep = 0.008;
    static constexpr double latchStrongLevel = 0.1056;
    static constexpr double activityLatchDuration = 0.36;
    static constexpr double quietOutputFloor = 0.05;

    VoiceAudioLevelSmoother levelSmoother{0.0015, 0.0008, 0.62, 0.5, 4};
    bool isSpeaking = false;
    std::optional<double> belowSustainStartedAt;
    double previousMeterLevel = 0;
    std::optional<double> quietActivityLatchedUntil;

    // `now` in seconds on a monotonic clock.
    Output process(double rawLevel, double now);
    void reset();

private:
    Output speakingOutput(double level, double now);
    Output quietOutput(double level, double previous, double now);
};

} // namespace kestrova
