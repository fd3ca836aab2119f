/*
 * Measures a frame in a single loop that gathers the sum of squares, the largest magnitude and the
 * clipped count, then scales them once at the end.
 */
#include "KestrovaCore/Audio/VoicePCM16Statistics.h"

#include <cmath>
#include <cstdlib>

#include "KestrovaCore/Audio/Internal/PCM16Samples.h"

namespace kestrova {

using audio_internal::kPCM16FullScale;

double VoicePCM16Statistics::clippedSampleRatio() const {
    // A default-constructed result has no samples; this avoids dividing by zero.
    if (sampleCount <= 0) return 0;
    return static_cast<double>(clippedSampleCount) / static_cast<double>(sampleCount);
}

VoicePCM16Statistics VoicePCM16Statistics::calculate(std::span<const std::uint8_t> pcm16LittleEndian) {
    const std::size_t count = audio_internal::pcm16SampleCount(pcm16LittleEndian);
    if (count == 0) return {};
    double sumOfSquares = 0;
    int largestMagnitude = 0;
    std::int64_t clipped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Widened to int because the magnitude of -32768 does not fit 16 bits.
        const int sample = audio_internal::pcm16Sample(pcm16LittleEndian, i);
        const int magnitude = std::abs(sample);
        if (magnitude > largestMagnitude) largestMagnitude = magnitude;
        // Tested on the magnitude, so both signs count: -32700 is clipped, 32599 is not.
        if (magnitude >= kClippingMagnitude) ++clipped;
        const double v = sample / kPCM16FullScale;
        sumOfSquares += v * v;
    }
    VoicePCM16Statistics result;
    result.sampleCount = static_cast<std::int64_t>(count);
    result.peak = largestMagnitude / kPCM16FullScale;
    result.clippedSampleCount = clipped;
    result.rms = std::sqrt(sumOfSquares / static_cast<double>(count));
    return result;
}

} // namespace kestrova
