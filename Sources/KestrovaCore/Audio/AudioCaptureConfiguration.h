// How one capture run converts and filters the microphone signal. A plain value, usable from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace kestrova {

struct AudioCaptureConfiguration {
    enum class ValidationError {
        invalidSampleRate,
        invalidChannelCount,
        invalidFrameDuration,
        invalidRMSThreshold,
        invalidHangover,
        invalidGain,
    };

    // Thrown by validated(); carries the first failing check.
    class ValidationException : public std::runtime_error {
    public:
        explicit ValidationException(ValidationError error);
        ValidationError error() const { return error_; }

    private:
        ValidationError error_;
    };

    double targetSampleRate;
    std::int64_t channelCount;
    std::int64_t frameDurationMilliseconds;
    bool enableVoiceProcessing;
    bool enableVoiceActivityDetection;
    double voiceActivityRMSThreshold;        // fraction of full scale
    std::int64_t voiceActivityHangoverMilliseconds;
    double postProcessingGain;

    // The configuration with exactly these values; throws ValidationException for the first check that fails
    // (rate > 0, channels >= 1, duration >= 1 ms, threshold in 0...1, hangover >= 0, gain > 0; NaN fails).
    static AudioCaptureConfiguration validated(double targetSampleRate, std::int64_t channelCount,
                                               std::int64_t frameDurationMilliseconds, bool enableVoiceProcessing,
                                               bool enableVoiceActivityDetection, double voiceActivityRMSThreshold,
                                               std::int64_t voiceActivityHangoverMilliseconds,
                                               double postProcessingGain);

    // Sample frames (per channel) in one buffer of frameDurationMilliseconds, rounded half away from zero.
    std::int64_t targetFrameSampleCount() const;
    // Sample frames in one buffer of frameDurationMilliseconds at `sampleRate`, rounded the same way: the size of
    // the input tap's buffers, which count frames of the input's own rate.
    std::int64_t frameSampleCount(double sampleRate) const;

    bool operator==(const AudioCaptureConfiguration&) const = default;
};

const char* toString(AudioCaptureConfiguration::ValidationError error);

} // namespace kestrova
