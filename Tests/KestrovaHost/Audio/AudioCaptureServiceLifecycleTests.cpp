/*
 * Exercises starting, stopping and destroying the capture service on a simulated engine, checking
 * the state, the tap and the voice-processing switch each path leaves behind. A test adds a device
 * and starts the service; the engine then pushes the device's signal through the tap, while the
 * callbacks run on a separate serial queue. Exact counts are therefore read in two steps: first
 * the engine finishes the signal or stop() ends the run, then the queue drains. Counts follow from
 * signal length and buffer size, so a lost or doubled buffer shows up as a wrong number.
 */
#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "AudioCaptureServiceTestSupport.h"

namespace kestrova {
namespace {

using Segment = SimulatedAudioSignal::Segment;
using ServiceError = AudioCaptureServiceError;

class AudioCaptureServiceLifecycleTest : public testing::AudioCaptureServiceFixture {
protected:
    // The raw PCM profile with 40 ms frames: no frame is held back as silence, so the number of
    // frames equals the number of buffers the tap received. The exact counts below rest on this.
    AudioCaptureConfiguration session = VoiceAudioPipelinePolicy::configuration(40, true);

    // At the default 0.05 s and 48 kHz the signal has 2,400 frames, which the fixture's 480-frame
    // buffers split into five.
    std::shared_ptr<const SimulatedAudioSignal> tone(double rate, std::uint32_t channels, double seconds = 0.05) {
        return SimulatedAudioSignal::generated(rate, channels, {{seconds, 440, 0.3}});
    }

    // Turns the outcome of start() into a value that table cases can compare. An empty result
    // means start() succeeded and the service is now running. An AudioEngineError is not caught
    // here, so a test that expects one needs its own try block.
    std::optional<ServiceError> startError(const AudioCaptureConfiguration& configuration) {
        try {
            service->start(configuration, recorder.frameHandler(), recorder.metricsHandler());
            return std::nullopt;
        } catch (const AudioCaptureServiceException& error) {
            return error.error();
        }
    }
};

// Builds a service without the fixture's parts to check what the default constructor supplies. The
// label is spelled out instead of taken from kFramesQueueLabel, so a change to the constant fails
// here.
TEST_F(AudioCaptureServiceLifecycleTest, DefaultServiceUsesTheFramesQueue) {
    AudioCaptureService defaultService;
    EXPECT_EQ(defaultService.callbackQueue()->label(), "com.kestrova.audio-capture.frames");
    EXPECT_EQ(defaultService.state(), AudioCaptureService::State::idle);
}

TEST_F(AudioCaptureServiceLifecycleTest, StartRunsTheEngineAndStopReturnsToIdle) {
    addDevice(1, "builtin", tone(48000, 2));
    service->start(session, recorder.frameHandler());
    EXPECT_EQ(service->state(), AudioCaptureService::State::running);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(engine->hasTap());
    // Stopping before the whole signal is through would cut the run short and make the count of
    // five below depend on timing.
    ASSERT_TRUE(engine->waitUntilSignalDelivered(testing::kWaitSeconds));
    service->stop();
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->hasTap());
    queue->waitUntilIdle();
    EXPECT_EQ(recorder.frameCount(), 5u); // without onMetrics every frame still arrives
}

TEST_F(AudioCaptureServiceLifecycleTest, StopWhileIdleChangesNothing) {
    service->stop();
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle);
    // The input node must not come into being just because an idle service was stopped.
    EXPECT_FALSE(engine->hasInputNode());
}

// 0.2 s at 48 kHz is 9,600 frames, or 20 buffers of 480. Getting exactly 20 shows that the refused
// start neither interrupted the first run nor added a second tap that would deliver buffers twice.
TEST_F(AudioCaptureServiceLifecycleTest, SecondStartIsRefusedAndTheFirstRunKeepsDelivering) {
    addDevice(1, "builtin", tone(48000, 1, 0.2));
    service->start(session, recorder.frameHandler(), recorder.metricsHandler());
    EXPECT_EQ(startError(session), ServiceError::alreadyRunning);
    EXPECT_EQ(service->state(), AudioCaptureService::State::running);
    ASSERT_TRUE(engine->waitUntilSignalDelivered(testing::kWaitSeconds));
    queue->waitUntilIdle();
    EXPECT_EQ(recorder.frameCount(), 20u);
}

TEST_F(AudioCaptureServiceLifecycleTest, StartFailuresLeaveTheServiceIdle) {
    struct Case {
        const char* name;
        double deviceRate;
        std::uint32_t deviceChannels;
        double targetRate;
        std::int64_t targetChannels;
        std::optional<ServiceError> expected;
    };
    // Each row breaks one step of the setup: reading the device's format, building the target
    // format, or creating a converter between the two. A rate of 16000.5 passes as a format and is
    // turned down only by the converter, hence the different error.
    const Case cases[] = {
        {"device format unreadable", 0, 1, 16000, 1, ServiceError::inputFormatUnavailable},
        {"no channels asked for", 48000, 1, 16000, 0, ServiceError::outputFormatUnavailable},
        {"more channels than a stream carries", 48000, 1, 16000, 65, ServiceError::outputFormatUnavailable},
        {"NaN rate", 48000, 1, std::numeric_limits<double>::quiet_NaN(), 1, ServiceError::outputFormatUnavailable},
        {"three channels cannot become two", 48000, 3, 16000, 2, ServiceError::converterUnavailable},
        {"fractional rate", 48000, 1, 16000.5, 1, ServiceError::converterUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedAudioDevice device;
        device.id = 1;
        device.uid = "device";
        device.sampleRate = c.deviceRate;
        device.channelCount = c.deviceChannels;
        device.inputStreamChannels = std::vector<std::uint32_t>{c.deviceChannels};
        // Reuses id 1 in each round, counting on the new device to take the place of the previous
        // one.
        hardware->addDevice(device);
        hardware->setDefaultInputDevice(1);
        auto configuration = session;
        configuration.targetSampleRate = c.targetRate;
        configuration.channelCount = c.targetChannels;
        // Voice processing is requested so that a failing start has something to undo; the last
        // check of the loop looks for that.
        configuration.enableVoiceProcessing = true;
        EXPECT_EQ(startError(configuration), c.expected);
        EXPECT_EQ(service->state(), AudioCaptureService::State::idle);
        EXPECT_FALSE(engine->hasTap());
        EXPECT_FALSE(engine->isRunning());
        EXPECT_FALSE(engine->inputNode().isVoiceProcessingEnabled()); // switched back off
    }
    hardware->removeDevice(1);
    EXPECT_EQ(startError(session), ServiceError::inputFormatUnavailable); // no device at all
}

TEST_F(AudioCaptureServiceLifecycleTest, EngineStartFailureCleansUpAndRethrows) {
    auto device = SimulatedAudioDevice::playing(1, "builtin", "Built-in", tone(48000, 1));
    // The same number is expected in the caught exception: the engine's own status has to reach
    // the caller unchanged, not as a ServiceError.
    device.startFailureStatus = 561015905;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    auto configuration = session;
    configuration.enableVoiceProcessing = true;
    try {
        service->start(configuration, recorder.frameHandler());
        FAIL() << "started although the engine failed";
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.status(), 561015905);
    }
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle);
    EXPECT_FALSE(engine->hasTap());
    EXPECT_FALSE(engine->inputNode().isVoiceProcessingEnabled());

    // Once the device works, the same service starts normally.
    device.startFailureStatus.reset();
    hardware->addDevice(device);
    service->start(session, recorder.frameHandler());
    EXPECT_EQ(service->state(), AudioCaptureService::State::running);
}

TEST_F(AudioCaptureServiceLifecycleTest, VoiceProcessingIsOnForTheRunAndOffAfterIt) {
    auto device = SimulatedAudioDevice::playing(1, "builtin", "Built-in", tone(48000, 2));
    device.voiceProcessingChannelCount = 1; // the format changes when the switch is on
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    auto configuration = session;
    configuration.enableVoiceProcessing = true;
    // captureAll leaves the service running, so the switch can be checked during the run and again
    // after stop().
    captureAll(configuration);
    EXPECT_TRUE(engine->inputNode().isVoiceProcessingEnabled());
    EXPECT_EQ(recorder.frameCount(), 5u); // read after the switch, so the converter matches the buffers
    service->stop();
    EXPECT_FALSE(engine->inputNode().isVoiceProcessingEnabled());

    // A device without voice processing still captures, silently without it.
    device.supportsVoiceProcessing = false;
    hardware->addDevice(device);
    recorder.clear();
    captureAll(configuration);
    EXPECT_FALSE(engine->inputNode().isVoiceProcessingEnabled());
    EXPECT_EQ(recorder.frameCount(), 5u);
}

TEST_F(AudioCaptureServiceLifecycleTest, AppliesTheStoredInputDevice) {
    addDevice(1, "builtin", tone(48000, 1, 0.05));
    // 44.1 kHz in 441-frame buffers gives 10 ms each, so 0.03 s makes three frames against five
    // from the built-in device. The frame count thus tells which device was really captured. It is
    // not made the default, which stays with device 1.
    addDevice(2, "usb", tone(44100, 1, 0.03), 441, false);
    auto refusing = SimulatedAudioDevice::playing(3, "refusing", "Refusing", tone(16000, 1));
    // Makes selecting this device fail with the status that the expected console line quotes.
    refusing.selectionStatus = -10851;
    hardware->addDevice(refusing);

    struct Case {
        const char* name;
        std::optional<std::string> storedUID;
        bool hasAudioUnit;
        std::optional<AudioDeviceID> selected;
        std::size_t frames;
        std::vector<std::string> consoleLines;
    };
    const Case cases[] = {
        {"no choice: system default", std::nullopt, true, std::nullopt, 5, {}},
        {"chosen device", std::string("usb"), true, 2u, 3, {}},
        {"vanished device is ignored", std::string("gone"), true, std::nullopt, 5, {}},
        {"no input unit: device unchanged", std::string("usb"), false, std::nullopt, 5, {}},
        {"refused device: console line, default kept", std::string("refusing"), true, std::nullopt, 5,
         {"[AudioCapture] selected input device was rejected; using the system default (OSStatus -10851)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine has no selected device and a fresh console no lines, so nothing carries
        // over from the previous case. Both must be replaced before the service, which is
        // constructed from them.
        engine = std::make_shared<SimulatedAudioEngine>(hardware);
        console = std::make_shared<CapturingConsole>();
        service = std::make_unique<AudioCaptureService>(engine, queue, hardware, defaults, console);
        hardware->setInputNodeHasAudioUnit(c.hasAudioUnit);
        // Stored before captureAll, because the choice has to be in place when the service starts.
        AudioInputDeviceStore::setSelectedDeviceUID(c.storedUID, *defaults);
        recorder.clear();
        captureAll(session);
        EXPECT_EQ(engine->selectedDevice(), c.selected);
        EXPECT_EQ(recorder.frameCount(), c.frames);
        EXPECT_EQ(console->outputLines(), c.consoleLines);
        service->stop();
    }
}

// The first callback blocks the serial queue, so all ten buffers of the 0.1 s signal are taken
// while none is counted. stop() must return without waiting for the queue: the callbacks are
// released only after it, so waiting would deadlock.
TEST_F(AudioCaptureServiceLifecycleTest, FramesQueuedBeforeStopAreStillDeliveredAfterIt) {
    addDevice(1, "builtin", tone(48000, 1, 0.1));
    std::promise<void> releaseCallbacks;
    std::shared_future<void> released = releaseCallbacks.get_future().share();
    std::atomic<std::size_t> delivered{0};
    service->start(
        session,
        [&](const AudioPCMFrame&) {
            released.wait(); // hold the queue so frames pile up behind this one
            ++delivered;
        },
        nullptr);
    ASSERT_TRUE(engine->waitUntilSignalDelivered(testing::kWaitSeconds));
    service->stop();
    const std::size_t atStop = delivered.load();
    // Still zero, since the first callback is held before its increment and the others are queued
    // behind it.
    EXPECT_EQ(atStop, 0u);
    releaseCallbacks.set_value();
    queue->waitUntilIdle();
    EXPECT_EQ(delivered.load(), 10u);
    EXPECT_EQ(engine->deliveredBufferCount(), 10u);
}

// stop() racing buffers in flight: every buffer the tap took is delivered exactly once, nothing arrives after the
// queue drains, and a service destroyed right after stop() leaves no dangling tap (ASan watches the memory).
TEST_F(AudioCaptureServiceLifecycleTest, StopRacingTheTapNeverLosesOrInventsFrames) {
    auto device = SimulatedAudioDevice::playing(1, "builtin", "Built-in", tone(48000, 2, 30));
    // 96 frames at 48 kHz last 2 ms, so the 30 s signal holds 15,000 buffers. A round waits for
    // seven at most, which leaves the signal still playing when stop() is called.
    device.bufferFrameCount = 96;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    // The engine's count keeps growing over the rounds, so each round works with the difference
    // from this value.
    std::size_t buffersBefore = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::atomic<std::size_t> metrics{0};
        std::atomic<std::size_t> frames{0};
        service->start(
            session, [&](const AudioPCMFrame&) { ++frames; },
            [&](const AudioCaptureService::FrameMetrics&) { ++metrics; });
        // Varies the moment of stopping: round 0 waits for one buffer, round 6 for seven, round 7
        // for one again.
        const std::size_t wanted = static_cast<std::size_t>(1 + round % 7);
        while (engine->deliveredBufferCount() < buffersBefore + wanted) std::this_thread::yield();
        service->stop();
        // True in rounds 3, 7 and so on up to 39, ten of the 40. The replacement is constructed
        // before the assignment destroys the old service, so both briefly share the engine and the
        // queue.
        if (round % 4 == 3) {
            // Destroy the service (and its run) at once, with callbacks possibly still queued.
            service = std::make_unique<AudioCaptureService>(engine, queue, hardware, defaults, console);
        }
        // The handlers write to counters local to this round, so the queue has to be empty before
        // the counters are compared and before they go out of scope.
        queue->waitUntilIdle();
        const std::size_t buffers = engine->deliveredBufferCount() - buffersBefore;
        EXPECT_EQ(metrics.load(), buffers);
        EXPECT_EQ(frames.load(), buffers);
        buffersBefore = engine->deliveredBufferCount();
        // Gives a late buffer time to reach the queue; the second wait then runs its callback, so
        // that it would show in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue->waitUntilIdle();
        EXPECT_EQ(metrics.load(), buffers); // nothing after the drain
    }
}

TEST_F(AudioCaptureServiceLifecycleTest, DestroyingARunningServiceStopsCapture) {
    // 30 s of signal keeps the engine busy when the service is destroyed. Without a call to
    // stop(), the destructor alone has to halt the engine and remove the tap.
    addDevice(1, "builtin", tone(48000, 1, 30));
    service->start(session, recorder.frameHandler());
    service.reset();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->hasTap());
}

} // namespace
} // namespace kestrova
