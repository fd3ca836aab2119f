// The per-buffer work of one capture run, on the capture thread: convert one captured buffer to a PCM16 frame in
// the configured format, apply the gain, measure it and ask the voice-activity detector about it. Not
// thread-safe: the converter's and the detector's state carry from buffer to buffer of one run.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "KestrovaCore/Audio/AudioCaptureConfiguration.h"
#include "KestrovaCore/Audio/AudioPCMFrame.h"
#include "KestrovaCore/Audio/VoiceActivityDetector.h"
#include "KestrovaCore/Audio/VoicePCM16Statistics.h"
#include "KestrovaPlatform/Audio/AudioConverter.h"

namespace kestrova {

class AudioCaptureFrameProcessor {
public:
    struct Output {
        AudioPCMFrame frame; // after gain
        VoicePCM16Statistics statistics;
        VoiceActivityDetector::FrameDecision decision;
    };

    // Detection runs only when the configuration enables it; otherwise every frame is `speech`.
    AudioCaptureFrameProcessor(const AudioCaptureConfiguration& configuration,
                               std::unique_ptr<AudioConverter> converter);

    // None when the buffer cannot be converted or converts to no frames.
    std::optional<Output> process(const AudioPCMBuffer& buffer);

    // Output frames the converter may produce for a buffer: at least the input frames, else the rate-scaled count
    // plus one.
    static std::size_t outputCapacity(std::size_t inputFrames, double inputRate, double outputRate);
    // sample × gain, clamped to the 16-bit range and truncated toward zero. A gain of exactly 1 changes nothing.
    static void applyGain(std::vector<std::int16_t>& samples, double gain);

private:
    AudioCaptureConfiguration configuration_;
    std::unique_ptr<AudioConverter> converter_;
    std::optional<VoiceActivityDetector> detector_;
};

} // namespace kestrova
