// Converts captured float buffers to 16-bit interleaved PCM at another rate and channel count. The resampler is
// speexdsp's: its filter state carries over from one buffer to the next, so a run of buffers converts as one
// continuous signal. One converter serves one capture run; it is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "KestrovaPlatform/Audio/AudioFormat.h"

namespace kestrova {

class AudioConverter {
public:
    // Speex quality 2: flat to 6.5 kHz and aliases at least 74 dB down when going from 48 to 16 kHz, below a
    // microphone's own noise; quality 3 adds rejection nobody hears at about 1.5 times the cost per buffer.
    static constexpr int kResamplerQuality = 2;

    // None when the conversion is not supported: the input must be float32 and the output int16, both rates whole
    // numbers of hertz up to 2^32 - 1, and the channels equal, or mixed down to mono, or mono spread to all.
    static std::unique_ptr<AudioConverter> make(const AudioStreamFormat& input, const AudioStreamFormat& output);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioStreamFormat& inputFormat() const { return input_; }
    const AudioStreamFormat& outputFormat() const { return output_; }

    // Converts one buffer into `output` (interleaved, room for output.size() / channels frames). Returns the frames
    // written, or none when the buffer is not in the input format or the resampler fails. Input that does not fit
    // is not lost: it stays in the resampler and comes out with the next call.
    std::optional<std::size_t> convert(const AudioPCMBuffer& buffer, std::span<std::int16_t> output);

private:
    struct Resampler;
    AudioConverter(AudioStreamFormat input, AudioStreamFormat output, std::unique_ptr<Resampler> resampler);

    AudioStreamFormat input_;
    AudioStreamFormat output_;
    std::unique_ptr<Resampler> resampler_; // none when the rates are equal
    std::vector<float> mixed_;             // input mapped to the output channels
    std::vector<float> resampled_;
    std::vector<float> pending_;           // mixed input the resampler has not taken yet
};

} // namespace kestrova
