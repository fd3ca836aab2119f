/*
 * Turns interleaved float audio into 16-bit samples in two stages: channels are mapped first, then
 * the rate is changed, or left alone when both rates match. A factory checks the pair of formats
 * and sets up the speexdsp state, so conversion itself only has to check each buffer. Mapped
 * frames are appended to a backlog carried between calls, and what the output has no room for
 * waits there. Buffers must therefore be passed in capture order, with one converter per stream.
 */
#include "KestrovaPlatform/Audio/AudioConverter.h"

#include <cmath>
#include <limits>

#include <speex/speex_resampler.h>

namespace kestrova {
namespace {

// NaN fails the first comparison, so it is refused along with zero and negative rates.
bool isWholeHertz(double rate) {
    return rate >= 1 && rate <= std::numeric_limits<std::uint32_t>::max() && std::floor(rate) == rate;
}

bool channelsSupported(std::uint32_t input, std::uint32_t output) {
    return input == output || output == 1 || input == 1;
}

std::int16_t quantized(float value) {
    // Full scale is 32768: 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would be 32768,
    // one past the largest value, and is clamped to 32767.
    const float scaled = value * 32768.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    if (!(scaled == scaled)) return 0; // NaN
    // Round half away from zero; the range checks above keep the conversion defined.
    return static_cast<std::int16_t>(scaled < 0 ? scaled - 0.5f : scaled + 0.5f);
}

} // namespace

struct AudioConverter::Resampler {
    SpeexResamplerState* state = nullptr;
    ~Resampler() {
        if (state != nullptr) speex_resampler_destroy(state);
    }
};

AudioConverter::AudioConverter(AudioStreamFormat input, AudioStreamFormat output,
                               std::unique_ptr<Resampler> resampler)
    : input_(input), output_(output), resampler_(std::move(resampler)) {}

// Defined here because unique_ptr can only delete a Resampler where its type is complete; the
// header just declares it.
AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioStreamFormat& input, const AudioStreamFormat& output) {
    if (input.sampleFormat != AudioSampleFormat::float32 || output.sampleFormat != AudioSampleFormat::int16) {
        return nullptr;
    }
    // This has to pass before the casts below, which would otherwise drop a fraction or overflow.
    if (!isWholeHertz(input.sampleRate) || !isWholeHertz(output.sampleRate)) return nullptr;
    if (input.channelCount < 1 || output.channelCount < 1) return nullptr;
    if (!channelsSupported(input.channelCount, output.channelCount)) return nullptr;
    // Stays null for equal rates, which convert() takes as the sign to pass frames straight
    // through.
    std::unique_ptr<Resampler> resampler;
    if (input.sampleRate != output.sampleRate) {
        int error = RESAMPLER_ERR_SUCCESS;
        resampler = std::make_unique<Resampler>();
        resampler->state = speex_resampler_init(output.channelCount, static_cast<spx_uint32_t>(input.sampleRate),
                                                static_cast<spx_uint32_t>(output.sampleRate), kResamplerQuality,
                                                &error);
        if (resampler->state == nullptr || error != RESAMPLER_ERR_SUCCESS) return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(input, output, std::move(resampler)));
}

std::optional<std::size_t> AudioConverter::convert(const AudioPCMBuffer& buffer, std::span<std::int16_t> output) {
    const std::uint32_t inChannels = input_.channelCount;
    const std::uint32_t outChannels = output_.channelCount;
    if (buffer.format != input_) return std::nullopt;
    const std::size_t frames = buffer.frameLength;
    if (buffer.samples.size() < frames * inChannels) return std::nullopt;

    // Map the channels first, so the resampler only filters the channels that are kept.
    const std::size_t pendingBefore = pending_.size();
    pending_.resize(pendingBefore + frames * outChannels);
    // Taken after the resize, which may move the storage; the new frames go behind those left from
    // earlier calls.
    float* mixed = pending_.data() + pendingBefore;
    const float* in = buffer.samples.data();
    if (inChannels == outChannels) {
        std::copy(in, in + frames * inChannels, mixed);
    } else if (outChannels == 1 && inChannels == 2) { // the common stereo microphone, kept simple for speed
        for (std::size_t frame = 0; frame < frames; ++frame) mixed[frame] = (in[2 * frame] + in[2 * frame + 1]) * 0.5f;
    } else if (outChannels == 1) {
        const float scale = 1.0f / static_cast<float>(inChannels);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            float sum = 0;
            for (std::uint32_t channel = 0; channel < inChannels; ++channel) sum += in[frame * inChannels + channel];
            mixed[frame] = sum * scale;
        }
    } else { // mono input spread to every output channel
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t channel = 0; channel < outChannels; ++channel)
                mixed[frame * outChannels + channel] = in[frame];
        }
    }

    const std::size_t capacity = output.size() / outChannels;
    const std::size_t pendingFrames = pending_.size() / outChannels;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const float* converted = pending_.data();
    if (resampler_) {
        resampled_.resize(capacity * outChannels);
        // Both lengths count frames per channel, not samples; speex overwrites them with the
        // frames it took and the frames it wrote.
        spx_uint32_t inLength = static_cast<spx_uint32_t>(std::min<std::size_t>(pendingFrames, UINT32_MAX));
        spx_uint32_t outLength = static_cast<spx_uint32_t>(std::min<std::size_t>(capacity, UINT32_MAX));
        const int status = speex_resampler_process_interleaved_float(resampler_->state, pending_.data(), &inLength,
                                                                     resampled_.data(), &outLength);
        if (status != RESAMPLER_ERR_SUCCESS) {
            // Drops only this call's frames, so the backlog is as long as it was before the call.
            pending_.resize(pendingBefore);
            return std::nullopt;
        }
        consumed = inLength;
        produced = outLength;
        converted = resampled_.data();
    } else {
        consumed = std::min(pendingFrames, capacity);
        produced = consumed;
    }
    for (std::size_t i = 0; i < produced * outChannels; ++i) output[i] = quantized(converted[i]);
    // With equal rates, 480 pending frames and room for 320, the first 320 leave and 160 stay at
    // the front for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * outChannels));
    return produced;
}

} // namespace kestrova
