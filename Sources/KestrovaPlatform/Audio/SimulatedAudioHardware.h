// A scripted set of audio devices: what the device list, the default input device and each device's properties
// answer (including failed reads), and what each device hears. The simulated engine plays the signal of the device
// its input node is set to. Thread-safe: tests change it while capture runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Audio/AudioFormat.h"
#include "KestrovaPlatform/Audio/AudioHardware.h"
#include "KestrovaPlatform/Audio/SimulatedAudioSignal.h"

namespace kestrova {

enum class SimulatedAudioPacing {
    realTime,         // buffers arrive at the pace of the device's clock
    asFastAsPossible, // buffers follow each other at once, in the same sizes and order
};

struct SimulatedAudioDevice {
    AudioDeviceID id = 0;
    std::optional<std::string> uid;  // none: the UID cannot be read
    std::optional<std::string> name; // none: the name cannot be read
    // Channels of each buffer of the input stream configuration; empty: an output-only device; none: unreadable.
    std::optional<std::vector<std::uint32_t>> inputStreamChannels = std::vector<std::uint32_t>{1};

    // The float format the device delivers; a rate of 0 stands for a device whose format cannot be read.
    double sampleRate = 48000;
    std::uint32_t channelCount = 1;
    // What the device hears; it must have the device's rate and channel count. None: no buffers arrive.
    std::shared_ptr<const SimulatedAudioSignal> signal;
    // Frames per delivered buffer whatever size the tap asked for (real devices choose their own); 0 follows the
    // tap's request. The last buffer of a signal may be shorter.
    std::uint32_t bufferFrameCount = 480;
    SimulatedAudioPacing pacing = SimulatedAudioPacing::asFastAsPossible;

    bool supportsVoiceProcessing = true;
    // With voice processing on the device delivers this many channels (the first ones of its signal).
    std::optional<std::uint32_t> voiceProcessingChannelCount;
    // Status the input unit answers when this device is selected (success when none).
    std::optional<std::int32_t> selectionStatus;
    // Status with which the engine fails to start on this device (starts when none).
    std::optional<std::int32_t> startFailureStatus;

    // A device with a signal; format taken from the signal.
    static SimulatedAudioDevice playing(AudioDeviceID id, std::string uid, std::string name,
                                        std::shared_ptr<const SimulatedAudioSignal> signal);
};

class SimulatedAudioHardware final : public AudioHardware {
public:
    // Adds or replaces the device with the same id, keeping its place in the system order. Throws
    // std::invalid_argument when the signal does not match the device's format.
    void addDevice(SimulatedAudioDevice device);
    void removeDevice(AudioDeviceID device);
    std::optional<SimulatedAudioDevice> device(AudioDeviceID device) const;
    // 0 means no default input device.
    void setDefaultInputDevice(AudioDeviceID device);
    void setDeviceListReadable(bool readable);
    void setDefaultInputDeviceReadable(bool readable);
    // Whether the engine's input node has an input unit to select devices on.
    void setInputNodeHasAudioUnit(bool hasAudioUnit);
    bool inputNodeHasAudioUnit() const;

    // AudioHardware
    std::optional<std::vector<AudioDeviceID>> deviceIDs() const override;
    std::optional<AudioDeviceID> defaultInputDeviceID() const override;
    std::optional<std::vector<std::uint32_t>> inputStreamChannelCounts(AudioDeviceID device) const override;
    std::optional<std::string> deviceUID(AudioDeviceID device) const override;
    std::optional<std::string> deviceName(AudioDeviceID device) const override;

private:
    const SimulatedAudioDevice* find(AudioDeviceID device) const;
    template <typename T>
    std::optional<T> property(AudioDeviceID device, std::optional<T> SimulatedAudioDevice::*field) const;

    mutable std::mutex mutex_;
    std::vector<SimulatedAudioDevice> devices_;
    AudioDeviceID defaultInput_ = 0;
    bool listReadable_ = true;
    bool defaultReadable_ = true;
    bool inputNodeHasAudioUnit_ = true;
};

} // namespace kestrova
