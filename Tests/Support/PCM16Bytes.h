// Builds and reads signed 16-bit little-endian PCM byte strings in tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova::testing {

inline std::vector<std::uint8_t> pcm16Bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const std::int16_t sample : samples) {
        // The unsigned copy keeps the two's-complement bits, so the shift below brings in no sign
        // bits: -2 becomes 0xFFFE and is written as FE FF.
        const auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

inline std::vector<std::uint8_t> pcm16Bytes(std::initializer_list<std::int16_t> samples) {
    return pcm16Bytes(std::span<const std::int16_t>(samples.begin(), samples.size()));
}

inline std::vector<std::int16_t> pcm16Samples(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> samples;
    samples.reserve(bytes.size() / 2);
    // An odd last byte is dropped: 5 bytes give 2 samples. Comparing `i + 1` with the size also
    // handles empty input, where `size() - 1` would wrap around.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    }
    return samples;
}

} // namespace kestrova::testing
