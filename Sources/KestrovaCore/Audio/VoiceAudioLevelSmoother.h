// A gate with attack and release smoothing of 0...1 audio levels, for waveform drawing. Has no built-in
// parameters: every user passes all five. Not thread-safe (each overlay keeps its own, on the main thread).
#pragma once

#include <cstdint>

namespace kestrova {

struct VoiceAudioLevelSmoother {
    double openThreshold;      // input level that opens the gate
    double closeThreshold;     // input level below which a step counts as quiet
    double attackRate;         // share of the distance covered per step while rising
    double releaseRate;        // share of the level kept per step while falling
    std::int64_t quietFramesToClose;
    bool isOpen = false;
    std::int64_t quietFrameCount = 0;
    double displayedLevel = 0;

    VoiceAudioLevelSmoother(double openThreshold, double closeThreshold, double attackRate, double releaseRate,
                            std::int64_t quietFramesToClose)
        : openThreshold(openThreshold), closeThreshold(closeThreshold), attackRate(attackRate),
          releaseRate(releaseRate), quietFramesToClose(quietFramesToClose) {}

    // One step; returns the displayed level, 0...1.
    double process(double rawLevel);
    // Closed, silent, no quiet steps counted.
    void reset();

    bool operator==(const VoiceAudioLevelSmoother&) const = default;
};

} // namespace kestrova
