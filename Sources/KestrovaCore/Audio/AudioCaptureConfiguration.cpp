/*
 * Checks the settings for audio capture and works out how many samples one frame holds. The
 * factory tests each numeric argument and throws an exception carrying the error code at the first
 * bad one, so the configuration it returns has passed every check. The frame size is derived on
 * demand from the stored duration, for the target rate or for another rate the caller gives.
 */
#include "KestrovaCore/Audio/AudioCaptureConfiguration.h"

#include <cmath>
#include <limits>

namespace kestrova {

AudioCaptureConfiguration::ValidationException::ValidationException(ValidationError error)
    : std::runtime_error(std::string("AudioCaptureConfiguration.") + toString(error)), error_(error) {}

const char* toString(AudioCaptureConfiguration::ValidationError error) {
    using E = AudioCaptureConfiguration::ValidationError;
    switch (error) {
    case E::invalidSampleRate: return "invalidSampleRate";
    case E::invalidChannelCount: return "invalidChannelCount";
    case E::invalidFrameDuration: return "invalidFrameDuration";
    case E::invalidRMSThreshold: return "invalidRMSThreshold";
    case E::invalidHangover: return "invalidHangover";
    case E::invalidGain: return "invalidGain";
    }
    // Reached only by a value that matches none of the cases.
    return "unknown";
}

// The order of the checks decides the error: a rate of 0 with 0 channels reports
// invalidSampleRate.
AudioCaptureConfiguration AudioCaptureConfiguration::validated(
    double targetSampleRate, std::int64_t channelCount, std::int64_t frameDurationMilliseconds,
    bool enableVoiceProcessing, bool enableVoiceActivityDetection, double voiceActivityRMSThreshold,
    std::int64_t voiceActivityHangoverMilliseconds, double postProcessingGain) {
    // Comparisons are written so that NaN fails each check.
    if (!(targetSampleRate > 0)) throw ValidationException(ValidationError::invalidSampleRate);
    if (channelCount < 1) throw ValidationException(ValidationError::invalidChannelCount);
    if (frameDurationMilliseconds < 1) throw ValidationException(ValidationError::invalidFrameDuration);
    // Both ends are allowed, so 0 and 1 pass.
    if (!(voiceActivityRMSThreshold >= 0 && voiceActivityRMSThreshold <= 1)) {
        throw ValidationException(ValidationError::invalidRMSThreshold);
    }
    if (voiceActivityHangoverMilliseconds < 0) throw ValidationException(ValidationError::invalidHangover);
    if (!(postProcessingGain > 0)) throw ValidationException(ValidationError::invalidGain);
    return AudioCaptureConfiguration{targetSampleRate,
                                     channelCount,
                                     frameDurationMilliseconds,
                                     enableVoiceProcessing,
                                     enableVoiceActivityDetection,
                                     voiceActivityRMSThreshold,
                                     voiceActivityHangoverMilliseconds,
                                     postProcessingGain};
}

std::int64_t AudioCaptureConfiguration::targetFrameSampleCount() const { return frameSampleCount(targetSampleRate); }

// At 16000 Hz a 20 ms frame has 320 samples; at 44100 Hz a 25 ms frame comes to 1102.5 and is
// rounded to 1103.
std::int64_t AudioCaptureConfiguration::frameSampleCount(double sampleRate) const {
    // std::round rounds halves away from zero. Values no integer can hold lie outside the configuration's domain;
    // they saturate instead of overflowing.
    const double count = std::round(sampleRate * static_cast<double>(frameDurationMilliseconds) / 1000.0);
    // NaN would pass both comparisons below and reach the cast, which is undefined for it.
    if (std::isnan(count)) return 0;
    // The limit lies just under 2^63, about 9.223e18, so whatever passes both tests fits the
    // integer type.
    if (count >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (count <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(count);
}

} // namespace kestrova
