// The audio profile of a recogniser session and the capture configuration it asks for.
#pragma once

#include <array>
#include <cstdint>

#include "KestrovaCore/Audio/AudioCaptureConfiguration.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Written to the recogniser diagnostics as `audioPipelineProfile`.
enum class VoiceAudioPipelineProfile {
    legacyEnergyVAD, // energy voice-activity detection drops silent frames
    fidelityRawPCM,  // every converted frame is forwarded
};

template <>
struct RawValues<VoiceAudioPipelineProfile> {
    static constexpr std::array<RawValueCase<VoiceAudioPipelineProfile>, 2> cases{{
        {VoiceAudioPipelineProfile::legacyEnergyVAD, "legacyEnergyVAD"},
        {VoiceAudioPipelineProfile::fidelityRawPCM, "fidelityRawPCM"},
    }};
};

struct VoiceAudioPipelinePolicy {
    static VoiceAudioPipelineProfile profile(bool v2Enabled);
    // 16 kHz mono, no voice processing, threshold 0.0035, hangover 400 ms, gain 1.0; detection on unless v2 is on.
    // The frame duration is passed through unchecked.
    static AudioCaptureConfiguration configuration(std::int64_t frameDurationMilliseconds, bool v2Enabled);
};

} // namespace kestrova
