// Shared pieces of the capture-service tests: a recorder of what reaches the callback queue, and a fixture with a
// simulated engine, devices, user defaults and console.
#pragma once

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/AudioWaveFileWriter.h"
#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

constexpr double kWaitSeconds = 30.0; // a bound for a loaded machine, never reached when things work

using Decision = VoiceActivityDetector::FrameDecision;

// One callback as the recorder saw it. isFrame tells which of metrics and frame was filled in; the
// other keeps its default value.
struct CaptureEvent {
    bool isFrame = false;
    AudioCaptureService::FrameMetrics metrics;
    AudioPCMFrame frame;
    // Whether the handler ran on the recorder's queue, noted during the call because it can't be
    // found out later.
    bool onCallbackQueue = false;
};

// Keeps metrics and frames in a single list in order of arrival, so a test can check which metrics
// record came before which frame. The handlers hold a plain pointer to the recorder, which must
// therefore outlive callbacks still waiting in the queue. The mutex lets a test read while the
// queue is appending.
class CaptureRecorder {
public:
    explicit CaptureRecorder(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    AudioCaptureService::FrameHandler frameHandler() {
        return [this](const AudioPCMFrame& frame) {
            CaptureEvent event;
            event.isFrame = true;
            event.frame = frame;
            event.onCallbackQueue = queue_->isCurrent();
            append(std::move(event));
        };
    }
    AudioCaptureService::MetricsHandler metricsHandler() {
        return [this](const AudioCaptureService::FrameMetrics& metrics) {
            CaptureEvent event;
            event.metrics = metrics;
            event.onCallbackQueue = queue_->isCurrent();
            append(std::move(event));
        };
    }

    // Returns a copy taken under the lock. metrics(), frames() and frameCount() all build on it,
    // so each call is a snapshot of its own, and two calls can differ while capture is running.
    std::vector<CaptureEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<AudioCaptureService::FrameMetrics> metrics() const {
        std::vector<AudioCaptureService::FrameMetrics> result;
        for (const auto& event : events()) {
            if (!event.isFrame) result.push_back(event.metrics);
        }
        return result;
    }
    std::vector<AudioPCMFrame> frames() const {
        std::vector<AudioPCMFrame> result;
        for (const auto& event : events()) {
            if (event.isFrame) result.push_back(event.frame);
        }
        return result;
    }
    std::size_t frameCount() const { return frames().size(); }
    // Call it between runs once the queue is idle; a callback still waiting would otherwise land
    // in the next run's list.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void append(CaptureEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    std::shared_ptr<SerialQueue> queue_;
    mutable std::mutex mutex_;
    std::vector<CaptureEvent> events_;
};

class AudioCaptureServiceFixture : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the engine needs the hardware, the
    // service needs the five objects above it, and the recorder needs the queue. Keep that order
    // when adding members.
    std::shared_ptr<SimulatedAudioHardware> hardware = std::make_shared<SimulatedAudioHardware>();
    std::shared_ptr<SimulatedAudioEngine> engine = std::make_shared<SimulatedAudioEngine>(hardware);
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel);
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingConsole> console = std::make_shared<CapturingConsole>();
    std::unique_ptr<AudioCaptureService> service =
        std::make_unique<AudioCaptureService>(engine, queue, hardware, defaults, console);
    CaptureRecorder recorder{queue};
    TemporaryDirectory folder;

    // Callbacks still queued must not outlive the recorder they write to.
    void TearDown() override {
        // The service goes first so that it can't queue more callbacks after the drain.
        service.reset();
        queue->waitUntilIdle();
    }

    // A device that plays `signal` in buffers of `bufferFrames`, made the system default when `makeDefault`.
    void addDevice(AudioDeviceID id, const std::string& uid, std::shared_ptr<const SimulatedAudioSignal> signal,
                   std::uint32_t bufferFrames = 480, bool makeDefault = true) {
        auto device = SimulatedAudioDevice::playing(id, uid, uid, std::move(signal));
        // The default of 480 frames is 10 ms at 48 kHz. With 0 the device has no size of its own
        // and delivers what the tap asks for.
        device.bufferFrameCount = bufferFrames;
        hardware->addDevice(device);
        if (makeDefault) hardware->setDefaultInputDevice(id);
    }

    // The signal written as a 16-bit WAV file and read back, as a recording would reach the device.
    std::shared_ptr<const SimulatedAudioSignal> throughWAVFile(const SimulatedAudioSignal& signal) {
        std::vector<std::uint8_t> pcm;
        for (const float sample : signal.samples()) {
            // Clamping comes before scaling so that the result fits 16 bits; it stays within
            // -32767 and 32767. A sample of 0.3 becomes 9830, or 0x2666, and is stored low byte
            // first as 0x66, 0x26.
            const auto value = static_cast<std::int16_t>(std::lrint(std::clamp(sample, -1.0f, 1.0f) * 32767));
            pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
        }
        // The cast drops any fraction of the rate, so use signals with whole-number rates here.
        const auto wav = AudioWaveFileWriter::wavData(pcm, static_cast<std::int64_t>(signal.sampleRate()),
                                                      signal.channelCount());
        const auto file = folder / "capture.wav";
        filesystem::writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        return SimulatedAudioSignal::fromWAVFile(file);
    }

    // Starts, waits until the device has played everything and every callback has run.
    void captureAll(const AudioCaptureConfiguration& configuration) {
        // The order of the waits matters: the queue can be idle for a moment while the engine
        // still has buffers to deliver. The service is left running, so the caller must stop it
        // before starting another run.
        service->start(configuration, recorder.frameHandler(), recorder.metricsHandler());
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(engine->waitUntilSignalDelivered(kWaitSeconds));
        queue->waitUntilIdle();
    }
};

// Consecutive equal decisions, e.g. {silence, 30}, {speechStart, 1}, ...
inline std::vector<std::pair<Decision, std::size_t>>
runs(const std::vector<AudioCaptureService::FrameMetrics>& metrics) {
    std::vector<std::pair<Decision, std::size_t>> result;
    for (const auto& m : metrics) {
        // Compares with the last run only, so a decision that returns later opens a new entry: A,
        // A, B, A gives {A, 2}, {B, 1}, {A, 1}. No metrics give an empty list.
        if (!result.empty() && result.back().first == m.vadDecision) {
            ++result.back().second;
        } else {
            result.push_back({m.vadDecision, 1});
        }
    }
    return result;
}

// Puts the runs on one line for SCOPED_TRACE, so a failed check shows the whole sequence of
// decisions.
inline std::string describe(const std::vector<std::pair<Decision, std::size_t>>& decisionRuns) {
    std::string text;
    for (const auto& [decision, count] : decisionRuns)
        text += std::string(toString(decision)) + "x" + std::to_string(count) + " ";
    return text;
}

} // namespace kestrova::testing
