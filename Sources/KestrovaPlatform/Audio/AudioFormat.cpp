/*
 * Builds a stream format only after its rate and channel count have passed range checks.
 */
#include "KestrovaPlatform/Audio/AudioFormat.h"

#include <cmath>

namespace kestrova {

std::optional<AudioStreamFormat> AudioStreamFormat::make(AudioSampleFormat sampleFormat, double sampleRate,
                                                         std::int64_t channelCount) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return std::nullopt;
    // Checked while still 64-bit and signed, so a negative or huge count cannot wrap into range.
    if (channelCount < 1 || channelCount > kMaximumChannelCount) return std::nullopt;
    return AudioStreamFormat{sampleFormat, sampleRate, static_cast<std::uint32_t>(channelCount)};
}

} // namespace kestrova
