/*
 * Decides whether a device can capture: an unreadable stream configuration, an empty one and one
 * with only zero-channel buffers all count as no.
 */
#include "KestrovaPlatform/Audio/AudioHardware.h"

#include <algorithm>

namespace kestrova {

bool hasInputChannels(const AudioHardware& hardware, AudioDeviceID device) {
    const auto channels = hardware.inputStreamChannelCounts(device);
    return channels && std::any_of(channels->begin(), channels->end(), [](std::uint32_t n) { return n >= 1; });
}

} // namespace kestrova
