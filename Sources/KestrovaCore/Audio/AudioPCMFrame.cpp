/*
 * Derives a frame's length from its byte count: 3200 bytes of mono at 16000 Hz give 0.1 s.
 */
#include "KestrovaCore/Audio/AudioPCMFrame.h"

namespace kestrova {

double AudioPCMFrame::durationSeconds() const {
    if (!(sampleRate > 0) || channelCount < 1 || pcm16LittleEndian.empty()) return 0;
    return static_cast<double>(pcm16LittleEndian.size()) / (2.0 * static_cast<double>(channelCount)) / sampleRate;
}

} // namespace kestrova
