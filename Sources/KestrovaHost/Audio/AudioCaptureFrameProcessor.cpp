/*
 * Sizes a sample buffer for the largest expected conversion, cuts it to what the converter
 * produced, applies gain in place and serialises the result low byte first. Statistics come from
 * those bytes, and their RMS drives the detector, so both see the signal after gain. Buffers must
 * arrive in capture order, because converter and detector persist between calls.
 */
#include "KestrovaHost/Audio/AudioCaptureFrameProcessor.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

AudioCaptureFrameProcessor::AudioCaptureFrameProcessor(const AudioCaptureConfiguration& configuration,
                                                       std::unique_ptr<AudioConverter> converter)
    : configuration_(configuration), converter_(std::move(converter)) {
    if (configuration.enableVoiceActivityDetection) detector_.emplace(configuration);
}

std::size_t AudioCaptureFrameProcessor::outputCapacity(std::size_t inputFrames, double inputRate, double outputRate) {
    // Written as !(x > 0) so that NaN is caught along with zero and negative rates, before the
    // division below.
    if (inputFrames == 0 || !(inputRate > 0) || !(outputRate > 0)) return 1;
    // 160 frames from 16 kHz to 48 kHz give 480 + 1 = 481. 1,920 frames from 48 kHz to 16 kHz give
    // 641, so the input count of 1,920 wins.
    const double scaled = std::ceil(static_cast<double>(inputFrames) * outputRate / inputRate) + 1;
    return std::max(inputFrames, static_cast<std::size_t>(scaled));
}

void AudioCaptureFrameProcessor::applyGain(std::vector<std::int16_t>& samples, double gain) {
    if (gain == 1.0) return;
    for (auto& sample : samples) {
        const double scaled = static_cast<double>(sample) * gain;
        if (std::isnan(scaled)) {
            sample = 0; // only a NaN gain gets here; silence instead of an undefined conversion
        } else {
            // Clamping precedes the cast because converting an out-of-range double is undefined.
            // 30000 at gain 2 becomes 32767; -3 at gain 0.5 becomes -1.
            sample = static_cast<std::int16_t>(std::trunc(std::clamp(scaled, -32768.0, 32767.0)));
        }
    }
}

std::optional<AudioCaptureFrameProcessor::Output> AudioCaptureFrameProcessor::process(const AudioPCMBuffer& buffer) {
    const auto& output = converter_->outputFormat();
    const std::size_t capacity = outputCapacity(buffer.frameLength, buffer.format.sampleRate, output.sampleRate);
    std::vector<std::int16_t> samples(capacity * output.channelCount);
    const auto frames = converter_->convert(buffer, samples);
    // Leaving here means the detector is not advanced by a buffer that yielded nothing.
    if (!frames || *frames == 0) return std::nullopt;
    // Drops the unused tail, whose zeros would otherwise lengthen the frame and lower its RMS.
    samples.resize(*frames * output.channelCount);
    applyGain(samples, configuration_.postProcessingGain);

    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through unsigned makes the split plain: -2 is 0xFFFE, stored as FE, FF.
        const auto bits = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    // The frame is labelled from the configuration, while the samples follow the converter's
    // output format, so the converter passed in must have been made for the same rate and channel
    // count.
    Output result{AudioPCMFrame(std::move(bytes), configuration_.targetSampleRate, configuration_.channelCount), {},
                  VoiceActivityDetector::FrameDecision::speech};
    result.statistics = VoicePCM16Statistics::calculate(result.frame.pcm16LittleEndian);
    if (detector_) result.decision = detector_->evaluate(result.statistics.rms);
    return result;
}

} // namespace kestrova
