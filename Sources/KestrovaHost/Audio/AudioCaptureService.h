// Microphone capture through the audio engine's input tap. Every captured buffer becomes one 16-bit PCM frame in
// the configured rate and channels (no re-cutting to a fixed size), with gain, per-frame measurements and, when
// enabled, energy voice-activity detection that drops silent frames. Frames and measurements are delivered on the
// serial callback queue, never on the caller's thread; frames already queued are still delivered after stop().
// start() and stop() take no lock: callers must not run them concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "KestrovaCore/Audio/AudioCaptureConfiguration.h"
#include "KestrovaCore/Audio/AudioPCMFrame.h"
#include "KestrovaCore/Audio/VoiceActivityDetector.h"
#include "KestrovaPlatform/Audio/AudioEngine.h"
#include "KestrovaPlatform/Audio/AudioHardware.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

enum class AudioCaptureServiceError {
    alreadyRunning,
    inputFormatUnavailable,
    outputFormatUnavailable,
    converterUnavailable
};

const char* toString(AudioCaptureServiceError error);

class AudioCaptureServiceException : public std::runtime_error {
public:
    explicit AudioCaptureServiceException(AudioCaptureServiceError error);
    AudioCaptureServiceError error() const { return error_; }

private:
    AudioCaptureServiceError error_;
};

class AudioCaptureService final {
public:
    static constexpr const char* kFramesQueueLabel = "com.kestrova.audio-capture.frames";

    enum class State { idle, running };

    // One per converted frame, forwarded or not; the first four fields measure the frame after gain.
    struct FrameMetrics {
        std::int64_t sampleCount = 0; // all channels
        double rms = 0;
        double peak = 0;
        std::int64_t clippedSampleCount = 0;
        bool isSpeech = false;
        VoiceActivityDetector::FrameDecision vadDecision = VoiceActivityDetector::FrameDecision::speech;
        bool operator==(const FrameMetrics&) const = default;
    };

    using FrameHandler = std::function<void(const AudioPCMFrame&)>;
    using MetricsHandler = std::function<void(const FrameMetrics&)>;

    // `defaults` none: the standard user defaults, read at every start; `console` none: the process console.
    explicit AudioCaptureService(std::shared_ptr<AudioEngine> engine = makeProcessAudioEngine(),
                                 std::shared_ptr<SerialQueue> callbackQueue =
                                     std::make_shared<SerialQueue>(kFramesQueueLabel),
                                 std::shared_ptr<const AudioHardware> hardware = systemAudioHardware(),
                                 std::shared_ptr<const UserDefaults> defaults = nullptr,
                                 std::shared_ptr<ConsoleSink> console = nullptr);
    ~AudioCaptureService(); // stops a running capture
    AudioCaptureService(const AudioCaptureService&) = delete;
    AudioCaptureService& operator=(const AudioCaptureService&) = delete;

    State state() const { return state_.load(); }

    // Returns with the engine running, or throws (AudioCaptureServiceException or the engine's AudioEngineError)
    // and leaves the service idle with voice processing as it was. `onMetrics` gets every converted frame's
    // measurements before the same frame's `onFrame`; `onFrame` gets only frames the detector does not call silence.
    void start(const AudioCaptureConfiguration& configuration, FrameHandler onFrame,
               MetricsHandler onMetrics = nullptr);
    // Ends capture: no buffer is processed after this returns. Does nothing unless running.
    void stop();

    const std::shared_ptr<SerialQueue>& callbackQueue() const { return callbackQueue_; }

private:
    struct Run;
    void applySelectedInputDevice(AudioInputNode& node);
    void turnOffVoiceProcessingIfEnabledHere(AudioInputNode& node);

    std::shared_ptr<AudioEngine> engine_;
    std::shared_ptr<SerialQueue> callbackQueue_;
    std::shared_ptr<const AudioHardware> hardware_;
    std::shared_ptr<const UserDefaults> defaults_;
    std::shared_ptr<ConsoleSink> console_;
    std::shared_ptr<Run> run_; // converter, output format and detector of the current run; none while idle
    std::atomic<State> state_{State::idle};
    bool voiceProcessingWasEnabled_ = false;
};

} // namespace kestrova
