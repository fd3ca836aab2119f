// The sound server's recording sources as audio devices (PulseAudio, or PipeWire through pipewire-pulse): a device
// is a source, its UID the source's name, its name the source's description, its one input buffer the source's
// channels. Reads answer from a copy the server keeps current, so they never wait on it. With no server running every
// read answers none; a server that starts later is found on a later read (tried at most every few seconds).
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KestrovaPlatform/Audio/AudioHardware.h"

namespace kestrova {

namespace linuxdesktop {
class PulseAudioConnection;
struct PulseAudioSnapshot;
} // namespace linuxdesktop

class PulseAudioHardware final : public AudioHardware {
public:
    // Connects on the first read (start-up never waits for the server); `connectSeconds` bounds every attempt.
    explicit PulseAudioHardware(double connectSeconds = 2.0);
    ~PulseAudioHardware() override;
    PulseAudioHardware(const PulseAudioHardware&) = delete;
    PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

    // Device ids are the server's source indexes plus one, since 0 means "no device".
    static AudioDeviceID deviceID(std::uint32_t sourceIndex) { return sourceIndex + 1; }
    static std::uint32_t sourceIndex(AudioDeviceID device) { return device - 1; }

    // The live connection, reconnecting when one is due; none when no server answers (`error` says why).
    std::shared_ptr<linuxdesktop::PulseAudioConnection> connection(std::string* error = nullptr) const;

    // AudioHardware
    std::optional<std::vector<AudioDeviceID>> deviceIDs() const override;
    std::optional<AudioDeviceID> defaultInputDeviceID() const override;
    std::optional<std::vector<std::uint32_t>> inputStreamChannelCounts(AudioDeviceID device) const override;
    std::optional<std::string> deviceUID(AudioDeviceID device) const override;
    std::optional<std::string> deviceName(AudioDeviceID device) const override;

private:
    std::optional<linuxdesktop::PulseAudioSnapshot> snapshot() const;

    double connectSeconds_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<linuxdesktop::PulseAudioConnection> connection_;
    mutable std::string lastError_;
    mutable std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
};

} // namespace kestrova
