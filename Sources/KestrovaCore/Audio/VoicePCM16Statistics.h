// Sample count, RMS, peak and clipping of one 16-bit PCM frame, measured in one pass. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace kestrova {

struct VoicePCM16Statistics {
    // Magnitude at or above which an integer sample counts as clipped.
    static constexpr int kClippingMagnitude = 32600;

    std::int64_t sampleCount = 0; // all channels together
    double rms = 0;               // samples divided by 32767
    double peak = 0;              // largest |sample| / 32767 (slightly above 1 for -32768)
    std::int64_t clippedSampleCount = 0;

    double clippedSampleRatio() const;

    // All-zero statistics for fewer than 2 bytes; an odd last byte is ignored.
    static VoicePCM16Statistics calculate(std::span<const std::uint8_t> pcm16LittleEndian);

    bool operator==(const VoicePCM16Statistics&) const = default;
};

} // namespace kestrova
