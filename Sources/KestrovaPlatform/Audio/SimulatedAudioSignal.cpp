#include "KestrovaPlatform/Audio/SimulatedAudioSignal.h"

#include <cmath>
#include <numbers>

#include <sndfile.h>

namespace kestrova {

SimulatedAudioSignal::SimulatedAudioSignal(double sampleRate, std::uint32_t channelCount,
                                           std::vector<float> interleavedSamples)
    : sampleRate_(sampleRate), channelCount_(channelCount), samples_(std::move(interleavedSamples)) {
    if (!(sampleRate_ > 0) || !std::isfinite(sampleRate_)) throw std::invalid_argument("sample rate must be positive");
    if (channelCount_ < 1) throw std::invalid_argument("a signal needs at least one channel");
    samples_.resize(samples_.size() - samples_.size() % channelCount_); // whole frames only
}

std::shared_ptr<const SimulatedAudioSignal> SimulatedAudioSignal::fromWAVFile(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr) throw LoadError("cannot open " + file.string() + ": " + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* handle;
        ~Closer() { sf_close(handle); }
    } closer{handle};
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) throw LoadError("no audio in " + file.string());
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(handle, samples.data(), info.frames);
    if (read < 0) throw LoadError("cannot decode " + file.string());
    samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));
    return std::make_shared<const SimulatedAudioSignal>(info.samplerate, static_cast<std::uint32_t>(info.channels),
                                                        std::move(samples));
}

std::shared_ptr<const SimulatedAudioSignal> SimulatedAudioSignal::generated(double sampleRate,
                                                                            std::uint32_t channelCount,
                                                                            const std::vector<Segment>& segments) {
    std::vector<float> samples;
    double phase = 0;
    for (const auto& segment : segments) {
        const auto frames = static_cast<std::size_t>(std::llround(segment.seconds * sampleRate));
        const double step = 2 * std::numbers::pi * segment.frequency / sampleRate;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const auto value = static_cast<float>(segment.amplitude * std::sin(phase));
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
            for (std::uint32_t channel = 0; channel < channelCount; ++channel) samples.push_back(value);
        }
    }
    return std::make_shared<const SimulatedAudioSignal>(sampleRate, channelCount, std::move(samples));
}

} // namespace kestrova
