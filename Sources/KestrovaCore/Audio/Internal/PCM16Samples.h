// Reading 16-bit little-endian PCM in place, shared by the statistics, the detector and the level meter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrova::audio_internal {

constexpr double kPCM16FullScale = 32767.0;

// Number of whole samples in the bytes; fewer than 2 bytes hold none, an odd last byte is ignored.
inline std::size_t pcm16SampleCount(std::span<const std::uint8_t> bytes) { return bytes.size() / 2; }

inline std::int16_t pcm16Sample(std::span<const std::uint8_t> bytes, std::size_t index) {
    const auto low = static_cast<std::uint16_t>(bytes[2 * index]);
    const auto high = static_cast<std::uint16_t>(bytes[2 * index + 1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// Sum of (sample / 32767)^2 over all samples.
inline double pcm16SumOfSquares(std::span<const std::uint8_t> bytes) {
    double sum = 0;
    const std::size_t count = pcm16SampleCount(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = pcm16Sample(bytes, i) / kPCM16FullScale;
        sum += v * v;
    }
    return sum;
}

} // namespace kestrova::audio_internal
