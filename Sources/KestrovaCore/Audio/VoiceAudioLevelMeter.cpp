/*
 * Reduces float or 16-bit input to a sum of squares and a sample count, which one shared function
 * turns into the level. Floats are taken as already scaled to 1.
 */
#include "KestrovaCore/Audio/VoiceAudioLevelMeter.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Audio/Internal/PCM16Samples.h"

namespace kestrova {
namespace {

constexpr double kSilentRMS = 0.0012;
// Width of the rising range, so the full level begins at 0.0012 + 0.0328 = 0.034.
constexpr double kRMSSpan = 0.0328;

} // namespace

double VoiceAudioLevelMeter::normalizedLevel(double sumOfSquares, std::int64_t sampleCount) {
    // Written as a negation so that a NaN sum also gives 0.
    if (!(sampleCount > 0 && sumOfSquares > 0)) return 0;
    const double r = std::sqrt(sumOfSquares / static_cast<double>(sampleCount));
    double x = (r - kSilentRMS) / kRMSSpan;
    if (std::isnan(x)) return 0;
    x = std::clamp(x, 0.0, 1.0);
    // An RMS of 0.0094 gives x = 0.25 and a level of 0.0625 * 2.5 = 0.156.
    return x * x * (3 - 2 * x);
}

double VoiceAudioLevelMeter::normalizedLevel(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float sample : samples) {
        const float square = sample * sample; // squared in single precision, summed in double
        sum += square;
    }
    return normalizedLevel(sum, static_cast<std::int64_t>(samples.size()));
}

double VoiceAudioLevelMeter::normalizedLevel(std::span<const std::uint8_t> pcm16LittleEndian) {
    return normalizedLevel(audio_internal::pcm16SumOfSquares(pcm16LittleEndian),
                           static_cast<std::int64_t>(audio_internal::pcm16SampleCount(pcm16LittleEndian)));
}

} // namespace kestrova
