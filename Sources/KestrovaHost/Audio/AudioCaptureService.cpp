#include "KestrovaHost/Audio/AudioCaptureService.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "KestrovaHost/Audio/AudioCaptureFrameProcessor.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"

namespace kestrova {

const char* toString(AudioCaptureServiceError error) {
    switch (error) {
    case AudioCaptureServiceError::alreadyRunning: return "alreadyRunning";
    case AudioCaptureServiceError::inputFormatUnavailable: return "inputFormatUnavailable";
    case AudioCaptureServiceError::outputFormatUnavailable: return "outputFormatUnavailable";
    case AudioCaptureServiceError::converterUnavailable: return "converterUnavailable";
    }
    return "unknown";
}

AudioCaptureServiceException::AudioCaptureServiceException(AudioCaptureServiceError error)
    : std::runtime_error(std::string("AudioCaptureServiceError.") + toString(error)), error_(error) {}

// Everything a tap call uses lives here, owned jointly by the service and the tap, so a buffer still in the tap
// when stop() drops the run never touches freed state. `active` is cleared by stop() under the mutex: a call that
// sees it cleared does nothing, and a call already inside finishes (and queues its frame) before stop() returns.
struct AudioCaptureService::Run {
    struct Callbacks {
        FrameHandler onFrame;
        MetricsHandler onMetrics;
    };

    Run(const AudioCaptureConfiguration& configuration, std::unique_ptr<AudioConverter> converter,
        std::shared_ptr<SerialQueue> queue, FrameHandler onFrame, MetricsHandler onMetrics)
        : processor(configuration, std::move(converter)), queue(std::move(queue)),
          callbacks(std::make_shared<const Callbacks>(Callbacks{std::move(onFrame), std::move(onMetrics)})) {}

    void handle(const AudioPCMBuffer& buffer) {
        std::lock_guard lock(mutex);
        if (!active) return;
        auto output = processor.process(buffer);
        if (!output) return;
        queue->async([callbacks = callbacks, output = std::move(*output)] {
            if (callbacks->onMetrics) {
                const auto& s = output.statistics;
                callbacks->onMetrics(FrameMetrics{s.sampleCount, s.rms, s.peak, s.clippedSampleCount,
                                                  VoiceActivityDetector::isSpeech(output.decision), output.decision});
            }
            if (VoiceActivityDetector::shouldForward(output.decision) && callbacks->onFrame) {
                callbacks->onFrame(output.frame);
            }
        });
    }

    void deactivate() {
        std::lock_guard lock(mutex);
        active = false;
    }

    std::mutex mutex;
    bool active = true;
    AudioCaptureFrameProcessor processor;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<const Callbacks> callbacks;
};

AudioCaptureService::AudioCaptureService(std::shared_ptr<AudioEngine> engine,
                                         std::shared_ptr<SerialQueue> callbackQueue,
                                         std::shared_ptr<const AudioHardware> hardware,
                                         std::shared_ptr<const UserDefaults> defaults,
                                         std::shared_ptr<ConsoleSink> console)
    : engine_(std::move(engine)), callbackQueue_(std::move(callbackQueue)), hardware_(std::move(hardware)),
      defaults_(std::move(defaults)), console_(std::move(console)) {}

AudioCaptureService::~AudioCaptureService() { stop(); }

void AudioCaptureService::start(const AudioCaptureConfiguration& configuration, FrameHandler onFrame,
                                MetricsHandler onMetrics) {
    if (state_.load() == State::running) throw AudioCaptureServiceException(AudioCaptureServiceError::alreadyRunning);
    AudioInputNode& node = engine_->inputNode();
    applySelectedInputDevice(node);

    voiceProcessingWasEnabled_ = false;
    if (configuration.enableVoiceProcessing && node.setVoiceProcessingEnabled(true)) voiceProcessingWasEnabled_ = true;

    auto fail = [&](AudioCaptureServiceError error) {
        turnOffVoiceProcessingIfEnabledHere(node);
        throw AudioCaptureServiceException(error);
    };
    // Read after the voice-processing switch, which can change the format.
    const AudioStreamFormat inputFormat = node.inputFormat();
    if (!(inputFormat.sampleRate > 0) || inputFormat.channelCount == 0) {
        fail(AudioCaptureServiceError::inputFormatUnavailable);
    }
    const auto outputFormat =
        AudioStreamFormat::make(AudioSampleFormat::int16, configuration.targetSampleRate, configuration.channelCount);
    if (!outputFormat) fail(AudioCaptureServiceError::outputFormatUnavailable);
    auto converter = AudioConverter::make(inputFormat, *outputFormat);
    if (!converter) fail(AudioCaptureServiceError::converterUnavailable);

    auto run = std::make_shared<Run>(configuration, std::move(converter), callbackQueue_, std::move(onFrame),
                                     std::move(onMetrics));
    // The tap's size counts frames of the input format: one buffer of the configured duration at the input's rate
    // (40 ms of a 48 kHz source is 1,920 frames, not the 640 of the 16 kHz frames it becomes), so frames last what
    // the configuration says and the detector's hangover, counted in frames, lasts its milliseconds.
    const std::int64_t requested = std::clamp<std::int64_t>(configuration.frameSampleCount(inputFormat.sampleRate), 0,
                                                             std::numeric_limits<std::uint32_t>::max());
    try {
        node.removeTap();
        node.installTap(static_cast<std::uint32_t>(requested), inputFormat,
                        [run](const AudioPCMBuffer& buffer) { run->handle(buffer); });
        engine_->prepare();
        engine_->start();
    } catch (...) {
        node.removeTap();
        run->deactivate();
        turnOffVoiceProcessingIfEnabledHere(node);
        throw;
    }
    run_ = std::move(run);
    state_.store(State::running);
}

void AudioCaptureService::stop() {
    if (state_.load() != State::running) return;
    AudioInputNode& node = engine_->inputNode();
    node.removeTap();
    engine_->stop();
    run_->deactivate();
    turnOffVoiceProcessingIfEnabledHere(node);
    run_.reset();
    state_.store(State::idle);
}

void AudioCaptureService::applySelectedInputDevice(AudioInputNode& node) {
    const auto defaults = defaults_ ? defaults_ : standardUserDefaults();
    const auto uid = AudioInputDeviceStore::selectedDeviceUID(*defaults);
    if (!uid) return;
    const auto device = AudioInputDeviceStore::deviceID(uid, *hardware_);
    if (!device) return;
    const auto status = node.setCurrentDevice(*device);
    if (!status || *status == kAudioStatusSuccess) return;
    (console_ ? console_ : console())
        ->writeOutputLine("[AudioCapture] selected input device was rejected; using the system default (OSStatus " +
                          std::to_string(*status) + ")");
}

void AudioCaptureService::turnOffVoiceProcessingIfEnabledHere(AudioInputNode& node) {
    if (!voiceProcessingWasEnabled_) return;
    (void)node.setVoiceProcessingEnabled(false); // failure to switch back is ignored
    voiceProcessingWasEnabled_ = false;
}

} // namespace kestrova
