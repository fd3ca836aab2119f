/*
 * Builds the interleaved samples that a simulated device plays, either from samples handed in or
 * from tone segments. generated() writes whole frames and passes them to the constructor, which is
 * where rate and channel count are checked and a partial last frame is cut.
 */
#include "KestrovaPlatform/Audio/SimulatedAudioSignal.h"

#include <cmath>
#include <numbers>

namespace kestrova {

SimulatedAudioSignal::SimulatedAudioSignal(double sampleRate, std::uint32_t channelCount,
                                           std::vector<float> interleavedSamples)
    : sampleRate_(sampleRate), channelCount_(channelCount), samples_(std::move(interleavedSamples)) {
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    if (!(sampleRate_ > 0) || !std::isfinite(sampleRate_)) throw std::invalid_argument("sample rate must be positive");
    if (channelCount_ < 1) throw std::invalid_argument("a signal needs at least one channel");
    // Seven samples on two channels become six. The channel check has to come first, since the
    // count is the divisor here.
    samples_.resize(samples_.size() - samples_.size() % channelCount_); // whole frames only
}

std::shared_ptr<const SimulatedAudioSignal> SimulatedAudioSignal::generated(double sampleRate,
                                                                            std::uint32_t channelCount,
                                                                            const std::vector<Segment>& segments) {
    std::vector<float> samples;
    double phase = 0;
    for (const auto& segment : segments) {
        // Rounded to the nearest frame: 0.01 seconds at 48000 gives 480 frames.
        const auto frames = static_cast<std::size_t>(std::llround(segment.seconds * sampleRate));
        const double step = 2 * std::numbers::pi * segment.frequency / sampleRate;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const auto value = static_cast<float>(segment.amplitude * std::sin(phase));
            // Wrapping at a full turn keeps the phase small, so the sine stays exact over long
            // signals.
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
            for (std::uint32_t channel = 0; channel < channelCount; ++channel) samples.push_back(value);
        }
    }
    return std::make_shared<const SimulatedAudioSignal>(sampleRate, channelCount, std::move(samples));
}

} // namespace kestrova
