// An audio engine over SimulatedAudioHardware. Its input node plays the signal of its device (the one selected on
// its input unit, else the system default input) from its own capture thread, in buffers of the device's size and
// format, like a real input tap; each start plays the signal from the beginning.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Audio/AudioEngine.h"
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"

namespace kestrova {

class SimulatedAudioEngine final : public AudioEngine {
public:
    explicit SimulatedAudioEngine(std::shared_ptr<SimulatedAudioHardware> hardware);
    ~SimulatedAudioEngine() override; // stops the capture thread
    SimulatedAudioEngine(const SimulatedAudioEngine&) = delete;
    SimulatedAudioEngine& operator=(const SimulatedAudioEngine&) = delete;

    AudioInputNode& inputNode() override;
    void prepare() override;
    // Throws AudioEngineError when there is no input device or the device is scripted to fail.
    void start() override;
    // Joins the capture thread, so a tap call in progress has finished when this returns. Must not be called
    // from inside the tap.
    void stop() override;
    bool isRunning() const override;

    // Observation for tests.
    bool hasInputNode() const;
    bool hasTap() const;
    std::optional<std::uint32_t> requestedTapBufferSize() const;
    // The device selected on the input unit, if any.
    std::optional<AudioDeviceID> selectedDevice() const;
    // Waits until the running capture has delivered all of its device's signal (true), or until the timeout or a
    // stop (false). A device without a signal never finishes, so waiting on it lasts the whole timeout.
    bool waitUntilSignalDelivered(double timeoutSeconds) const;
    // Buffers delivered to a tap since construction.
    std::size_t deliveredBufferCount() const;

private:
    class InputNode;
    struct Playback;
    void capture(Playback playback);

    std::shared_ptr<SimulatedAudioHardware> hardware_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unique_ptr<InputNode> inputNode_;
    std::thread captureThread_;
    bool running_ = false;
    bool stopRequested_ = false;
    bool signalDelivered_ = false;
    std::size_t deliveredBuffers_ = 0;
};

} // namespace kestrova
