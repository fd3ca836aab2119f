// The audio engine and its input node, with exactly the calls capture needs: the input format, a tap that
// receives every captured buffer on the engine's own thread, the voice-processing switch and the input device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "KestrovaPlatform/Audio/AudioFormat.h"
#include "KestrovaPlatform/Audio/AudioHardware.h"

namespace kestrova {

// The engine's own start error, with the platform status.
class AudioEngineError : public std::runtime_error {
public:
    AudioEngineError(std::int32_t status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

// Called on the engine's capture thread, one call per delivered buffer, never two at once. An engine that gathers
// what the device hands over into buffers of the requested size hands the last, shorter one over when the tap is
// removed or the engine stops, on the thread doing so.
using AudioTapBlock = std::function<void(const AudioPCMBuffer& buffer)>;

class AudioInputNode {
public:
    virtual ~AudioInputNode() = default;

    // The format the node delivers (of its one bus). A sample rate of 0 or no channels means no usable input.
    virtual AudioStreamFormat inputFormat() const = 0;

    // Returns whether the switch took effect; the delivered format may change with it.
    virtual bool setVoiceProcessingEnabled(bool enabled) = 0;
    virtual bool isVoiceProcessingEnabled() const = 0;

    // `bufferSize` is a request: the device may deliver buffers of other sizes. `format` must be inputFormat().
    // Throws std::logic_error when a tap is already installed and std::invalid_argument for another format.
    virtual void installTap(std::uint32_t bufferSize, const AudioStreamFormat& format, AudioTapBlock block) = 0;
    // No new call of the block starts after this returns; a call already running may still finish.
    virtual void removeTap() = 0;

    // Sets the input unit's current device. None when the node has no input unit; otherwise the platform status,
    // 0 on success.
    virtual std::optional<std::int32_t> setCurrentDevice(AudioDeviceID device) = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    // The input node, created on first use; it lives as long as the engine.
    virtual AudioInputNode& inputNode() = 0;
    virtual void prepare() = 0;
    // Throws AudioEngineError when the engine cannot start.
    virtual void start() = 0;
    // Stops capture; no tap call starts after this returns.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

} // namespace kestrova
