// Capture from the sound server: a record stream of 32-bit floats at the source's own rate and channel count, read
// on the server connection's thread into the input node's tap. The server's fragment is the tap's buffer size; the
// pieces it hands a fragment over in are gathered into one buffer. The device is the one selected on the input node,
// else the server's default source. There is no voice processing here (switching it on answers false).
// A device that disappears, a followed default that moves elsewhere or a server that goes away ends the running
// capture: the engine stops itself and calls the configuration-change handler, as the other platform's engine
// reports a configuration change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KestrovaPlatform/Audio/AudioEngine.h"
#include "KestrovaPlatform/Linux/PulseAudioHardware.h"

struct pa_stream;

namespace kestrova {

class PulseAudioEngine final : public AudioEngine {
public:
    explicit PulseAudioEngine(std::shared_ptr<PulseAudioHardware> hardware);
    ~PulseAudioEngine() override; // stops capture
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    AudioInputNode& inputNode() override;
    void prepare() override;
    // Throws AudioEngineError (kAudioStatusDeviceUnavailable) when no server answers, there is no input device or
    // the stream does not open within a few seconds; the message says which.
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // Called on the capture thread after the engine stopped itself because its configuration changed. It must not
    // start the engine on that thread (the start waits on it): post a restart elsewhere.
    void setConfigurationChangeHandler(std::function<void()> handler);

private:
    class InputNode;
    struct Stream;
    void configurationChanged(); // on the connection's thread, connection locked
    void closeStreamLocked();    // connection locked

    std::shared_ptr<PulseAudioHardware> hardware_;
    std::unique_ptr<InputNode> inputNode_;
    std::unique_ptr<Stream> stream_; // the running capture; touched with its connection locked
    mutable std::mutex mutex_;       // guards the three below
    std::shared_ptr<linuxdesktop::PulseAudioConnection> streamConnection_; // the connection stream_ lives on
    std::function<void()> configurationChangeHandler_;
    bool running_ = false;
};

} // namespace kestrova
