/*
 * Derives both the profile and the capture settings from one flag, so they agree only if callers
 * pass the same value to both functions.
 */
#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"

namespace kestrova {

VoiceAudioPipelineProfile VoiceAudioPipelinePolicy::profile(bool v2Enabled) {
    return v2Enabled ? VoiceAudioPipelineProfile::fidelityRawPCM : VoiceAudioPipelineProfile::legacyEnergyVAD;
}

AudioCaptureConfiguration VoiceAudioPipelinePolicy::configuration(std::int64_t frameDurationMilliseconds,
                                                                  bool v2Enabled) {
    // Filled in directly instead of through validated(), so nothing here throws; threshold and
    // hangover are set even when detection is off.
    return AudioCaptureConfiguration{
        .targetSampleRate = 16000,
        .channelCount = 1,
        .frameDurationMilliseconds = frameDurationMilliseconds,
        .enableVoiceProcessing = false,
        .enableVoiceActivityDetection = !v2Enabled,
        .voiceActivityRMSThreshold = 0.0035,
        .voiceActivityHangoverMilliseconds = 400,
        .postProcessingGain = 1.0,
    };
}

} // namespace kestrova
