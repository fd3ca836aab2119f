// Maps a frame's RMS to a 0...1 display level: 0 at or below 0.0012 of full scale, 1 at or above 0.034, a
// smoothstep between. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace kestrova {

struct VoiceAudioLevelMeter {
    static double normalizedLevel(std::span<const std::uint8_t> pcm16LittleEndian);
    static double normalizedLevel(std::span<const float> samples);
    static double normalizedLevel(double sumOfSquares, std::int64_t sampleCount);
};

} // namespace kestrova
