// PCM stream formats and buffers as the audio platform hands them over: the input node delivers 32-bit float
// buffers in the device's format; the converter produces 16-bit integer samples.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrova {

enum class AudioSampleFormat { float32, int16 };

// Always interleaved.
struct AudioStreamFormat {
    // The platform carries at most this many channels in one stream.
    static constexpr std::uint32_t kMaximumChannelCount = 64;

    AudioSampleFormat sampleFormat = AudioSampleFormat::float32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;

    // None when the platform refuses the format: a rate that is not a positive finite number, no channels or more
    // than kMaximumChannelCount.
    static std::optional<AudioStreamFormat> make(AudioSampleFormat sampleFormat, double sampleRate,
                                                 std::int64_t channelCount);

    bool operator==(const AudioStreamFormat&) const = default;
};

// One captured buffer: frameLength frames of interleaved float samples in `format`.
struct AudioPCMBuffer {
    AudioStreamFormat format;
    std::uint32_t frameLength = 0;
    std::vector<float> samples; // frameLength * format.channelCount values
};

} // namespace kestrova
