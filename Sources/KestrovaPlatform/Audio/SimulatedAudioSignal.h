// What a simulated microphone hears: interleaved float samples at a fixed rate and channel count, loaded from a
// WAV file (any format libsndfile reads; test programs and benchmarks only, which link kestrova_platform_AudioFiles)
// or generated from tone and silence segments. Immutable once built, so one signal can be shared by several devices
// and threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kestrova {

class SimulatedAudioSignal {
public:
    // A stretch of a sine tone; amplitude 0 (or frequency 0) is silence. Amplitude is a fraction of full scale.
    struct Segment {
        double seconds = 0;
        double frequency = 0;
        double amplitude = 0;
    };

    class LoadError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    SimulatedAudioSignal(double sampleRate, std::uint32_t channelCount, std::vector<float> interleavedSamples);

    // Throws LoadError when the file cannot be opened or decoded.
    static std::shared_ptr<const SimulatedAudioSignal> fromWAVFile(const std::filesystem::path& file);
    // The same tone on every channel; phase runs on across segments so joins do not click.
    static std::shared_ptr<const SimulatedAudioSignal> generated(double sampleRate, std::uint32_t channelCount,
                                                                 const std::vector<Segment>& segments);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    std::size_t frameCount() const { return samples_.size() / channelCount_; }
    double durationSeconds() const { return static_cast<double>(frameCount()) / sampleRate_; }
    const std::vector<float>& samples() const { return samples_; }

private:
    double sampleRate_;
    std::uint32_t channelCount_;
    std::vector<float> samples_;
};

} // namespace kestrova
