// One unit of captured audio: signed 16-bit little-endian samples, channels interleaved. A plain value.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrova {

struct AudioPCMFrame {
    std::vector<std::uint8_t> pcm16LittleEndian;
    double sampleRate = 0;
    std::int64_t channelCount = 0;

    AudioPCMFrame() = default;
    AudioPCMFrame(std::vector<std::uint8_t> pcm16LittleEndian, double sampleRate, std::int64_t channelCount)
        : pcm16LittleEndian(std::move(pcm16LittleEndian)), sampleRate(sampleRate), channelCount(channelCount) {}

    bool isEmpty() const { return pcm16LittleEndian.empty(); }
    // Seconds of audio; 0 for a rate that is not positive, no channels or no bytes. An odd last byte counts as
    // half a sample.
    double durationSeconds() const;

    bool operator==(const AudioPCMFrame&) const = default;
};

} // namespace kestrova
