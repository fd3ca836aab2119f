/*
 * Turns the RMS of successive frames into decisions, using two pieces of state: the hangover
 * frames left and whether speech is running. A loud frame refills the hangover, and quiet frames
 * then use it up one at a time. Byte input is reduced to its RMS and takes the same path. Frames
 * must arrive in order, since a decision depends on those before it.
 */
#include "KestrovaCore/Audio/VoiceActivityDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KestrovaCore/Audio/Internal/PCM16Samples.h"

namespace kestrova {
namespace {

// The comparison is false for NaN, so NaN becomes 0 just as a negative value does.
double sanitizedThreshold(double value) { return value >= 0 ? value : 0; }

std::int64_t budgetFrom(const AudioCaptureConfiguration& configuration) {
    // Rounded up so that the hangover is not cut short: 400 ms with 30 ms frames is 13.3, hence 14
    // frames.
    const double frames =
        std::ceil(static_cast<double>(configuration.voiceActivityHangoverMilliseconds) /
                  static_cast<double>(std::max<std::int64_t>(configuration.frameDurationMilliseconds, 1)));
    if (!(frames > 0)) return 0;
    // Saturate rather than overflow for hangovers no run could ever reach.
    if (frames >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(frames);
}

} // namespace

bool VoiceActivityDetector::isSpeech(FrameDecision decision) {
    return decision == FrameDecision::speechStart || decision == FrameDecision::speech;
}

// The frame that reports speechEnd is still forwarded; dropping starts with the next quiet one.
bool VoiceActivityDetector::shouldForward(FrameDecision decision) { return decision != FrameDecision::silence; }

VoiceActivityDetector::VoiceActivityDetector(double rmsThreshold, std::int64_t hangoverFrameBudget)
    : rmsThreshold_(sanitizedThreshold(rmsThreshold)),
      hangoverFrameBudget_(std::max<std::int64_t>(hangoverFrameBudget, 0)) {}

VoiceActivityDetector::VoiceActivityDetector(const AudioCaptureConfiguration& configuration)
    : rmsThreshold_(sanitizedThreshold(configuration.voiceActivityRMSThreshold)),
      hangoverFrameBudget_(budgetFrom(configuration)) {}

VoiceActivityDetector::FrameDecision VoiceActivityDetector::evaluate(double rmsValue) {
    if (rmsValue >= rmsThreshold_) { // NaN compares below
        remainingHangoverFrames_ = hangoverFrameBudget_;
        // The flag stays set during the hangover, so a loud frame there continues the speech
        // instead of starting it again.
        const FrameDecision decision = wasSpeech_ ? FrameDecision::speech : FrameDecision::speechStart;
        wasSpeech_ = true;
        return decision;
    }
    // With a budget of 0 the first quiet frame after speech ends up here, so speechEnd is not
    // reported.
    if (remainingHangoverFrames_ <= 0) {
        wasSpeech_ = false;
        return FrameDecision::silence;
    }
    // With a budget of 3, the quiet frames after speech give hangover, hangover, speechEnd and
    // then silence.
    --remainingHangoverFrames_;
    if (remainingHangoverFrames_ == 0) {
        wasSpeech_ = false;
        return FrameDecision::speechEnd;
    }
    return FrameDecision::hangover;
}

VoiceActivityDetector::FrameDecision VoiceActivityDetector::evaluate(std::span<const std::uint8_t> pcm16LittleEndian) {
    return evaluate(rms(pcm16LittleEndian));
}

// Threshold and budget are kept; the next loud frame is a speechStart again.
void VoiceActivityDetector::reset() {
    remainingHangoverFrames_ = 0;
    wasSpeech_ = false;
}

double VoiceActivityDetector::rms(std::span<const std::uint8_t> pcm16LittleEndian) {
    const std::size_t count = audio_internal::pcm16SampleCount(pcm16LittleEndian);
    if (count == 0) return 0;
    return std::sqrt(audio_internal::pcm16SumOfSquares(pcm16LittleEndian) / static_cast<double>(count));
}

const char* toString(VoiceActivityDetector::FrameDecision decision) {
    using D = VoiceActivityDetector::FrameDecision;
    switch (decision) {
    case D::silence: return "silence";
    case D::speechStart: return "speechStart";
    case D::speech: return "speech";
    case D::hangover: return "hangover";
    case D::speechEnd: return "speechEnd";
    }
    return "unknown";
}

} // namespace kestrova
