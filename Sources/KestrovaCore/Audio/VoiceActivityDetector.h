// Energy voice-activity detector of one capture run: decides per frame whether it is speech, and keeps frames
// flowing for a hangover budget after speech. Not thread-safe: one thread (the capture tap) uses it at a time.
#pragma once

#include <cstdint>
#include <span>

#include "KestrovaCore/Audio/AudioCaptureConfiguration.h"

namespace kestrova {

class VoiceActivityDetector {
public:
    enum class FrameDecision { silence, speechStart, speech, hangover, speechEnd };

    static bool isSpeech(FrameDecision decision);
    static bool shouldForward(FrameDecision decision);

    // A negative or NaN threshold becomes 0; a negative budget becomes 0.
    VoiceActivityDetector(double rmsThreshold, std::int64_t hangoverFrameBudget);
    // Budget = ceil(hangover ms / max(frame ms, 1)), at least 0.
    explicit VoiceActivityDetector(const AudioCaptureConfiguration& configuration);

    FrameDecision evaluate(double rms);
    FrameDecision evaluate(std::span<const std::uint8_t> pcm16LittleEndian);
    void reset();

    static double rms(std::span<const std::uint8_t> pcm16LittleEndian);

    double rmsThreshold() const { return rmsThreshold_; }
    std::int64_t hangoverFrameBudget() const { return hangoverFrameBudget_; }
    std::int64_t remainingHangoverFrames() const { return remainingHangoverFrames_; }
    bool wasSpeech() const { return wasSpeech_; }

private:
    double rmsThreshold_;
    std::int64_t hangoverFrameBudget_;
    std::int64_t remainingHangoverFrames_ = 0;
    bool wasSpeech_ = false;
};

const char* toString(VoiceActivityDetector::FrameDecision decision);

} // namespace kestrova
