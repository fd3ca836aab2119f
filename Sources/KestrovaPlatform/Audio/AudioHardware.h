// The system's audio devices as properties read one at a time: the device list, the default input device, and
// per device its input stream configuration, UID and name. Every read may fail; a failed read answers none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

using AudioDeviceID = std::uint32_t;

// Platform statuses that capture reports or scripts.
inline constexpr std::int32_t kAudioStatusSuccess = 0;
inline constexpr std::int32_t kAudioStatusInvalidPropertyValue = -10851;
inline constexpr std::int32_t kAudioStatusDeviceUnavailable = -66680;

class AudioHardware {
public:
    virtual ~AudioHardware() = default;
    // Device ids in the system's order.
    virtual std::optional<std::vector<AudioDeviceID>> deviceIDs() const = 0;
    // The default input device as the system reports it (0 when there is none).
    virtual std::optional<AudioDeviceID> defaultInputDeviceID() const = 0;
    // Channel count of each buffer of the device's input stream configuration (empty: no input streams).
    virtual std::optional<std::vector<std::uint32_t>> inputStreamChannelCounts(AudioDeviceID device) const = 0;
    virtual std::optional<std::string> deviceUID(AudioDeviceID device) const = 0;
    virtual std::optional<std::string> deviceName(AudioDeviceID device) const = 0;
};

// True when the device's input stream configuration can be read and a buffer of it has a channel.
bool hasInputChannels(const AudioHardware& hardware, AudioDeviceID device);

} // namespace kestrova
