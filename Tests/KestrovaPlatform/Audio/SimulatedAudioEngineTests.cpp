/*
 * Plays generated tones and WAV files through the simulated engine and checks what a tap receives:
 * buffer sizes, format, thread and sample values. A test adds a device to the hardware and makes
 * it the default, builds the engine on that hardware, installs a tap in the input node's format,
 * starts, and waits until the signal has been delivered. Buffers arrive on the engine's own
 * thread, so whatever the tap records is shared with the test thread and needs a lock or an
 * atomic. Further tests cover device selection, voice processing, start failures, stop and
 * restart, and the hardware's device list.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <sndfile.h>

#include <gtest/gtest.h>

#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

constexpr double kWait = 30.0; // generous bound for a loaded machine; never reached when things work

using Segment = SimulatedAudioSignal::Segment;

// What a tap saw, recorded from the capture thread.
struct TapRecorder {
    std::mutex mutex;
    std::vector<AudioPCMBuffer> buffers;
    std::vector<std::thread::id> threads;

    // The block holds a bare pointer to the recorder, so no buffer may arrive once the recorder is
    // gone; playThrough waits for the full signal for that reason too.
    AudioTapBlock block() {
        return [this](const AudioPCMBuffer& buffer) {
            std::lock_guard lock(mutex);
            buffers.push_back(buffer);
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Takes the mutex itself, and std::mutex is not recursive, so it must not be called by a
    // thread already holding it.
    std::vector<std::uint32_t> sizes() {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> result;
        for (const auto& buffer : buffers) result.push_back(buffer.frameLength);
        return result;
    }
};

class SimulatedAudioEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<SimulatedAudioHardware> hardware = std::make_shared<SimulatedAudioHardware>();

    // A bufferFrames of 0 stands for a device without a buffer size of its own, which leaves the
    // choice to the tap's request.
    void addDefaultDevice(std::shared_ptr<const SimulatedAudioSignal> signal, std::uint32_t bufferFrames = 480) {
        auto device = SimulatedAudioDevice::playing(1, "builtin", "Built-in Microphone", std::move(signal));
        device.bufferFrameCount = bufferFrames;
        hardware->addDevice(device);
        hardware->setDefaultInputDevice(1);
    }

    // Starts with a tap and waits until the whole signal has been delivered.
    void playThrough(SimulatedAudioEngine& engine, TapRecorder& recorder, std::uint32_t requested = 640) {
        auto& node = engine.inputNode();
        // The tap goes in before the start so the first buffer is not missed, and in the node's
        // own format, since another one is refused.
        node.installTap(requested, node.inputFormat(), recorder.block());
        engine.prepare();
        engine.start();
        // A fatal assertion in a helper ends only the helper; the calling test carries on with
        // what was recorded.
        ASSERT_TRUE(engine.waitUntilSignalDelivered(kWait));
    }
};

TEST_F(SimulatedAudioEngineTest, DeliversTheDevicesBuffersInItsFormatFromItsOwnThread) {
    addDefaultDevice(SimulatedAudioSignal::generated(48000, 2, {{0.1, 440, 0.5}, {0.005, 0, 0}}));
    SimulatedAudioEngine engine(hardware);
    EXPECT_EQ(engine.inputNode().inputFormat(), (AudioStreamFormat{AudioSampleFormat::float32, 48000, 2}));
    TapRecorder recorder;
    playThrough(engine, recorder);
    // 0.105 s at 48 kHz = 5040 frames: ten 480-frame buffers and a last short one, whatever the tap asked for.
    std::vector<std::uint32_t> expected(10, 480);
    expected.push_back(240);
    EXPECT_EQ(recorder.sizes(), expected);
    EXPECT_EQ(engine.requestedTapBufferSize(), 640u);
    // Locked only now, because sizes() above takes the same mutex.
    std::lock_guard lock(recorder.mutex);
    for (const auto& id : recorder.threads) EXPECT_NE(id, std::this_thread::get_id());
    // 480 frames of two interleaved channels make 960 samples. The next check looks at frame 1,
    // since a sine starting at phase 0 is zero in frame 0 and would prove nothing.
    EXPECT_EQ(recorder.buffers[0].samples.size(), 960u);
    EXPECT_EQ(recorder.buffers[0].samples[2], recorder.buffers[0].samples[3]); // same tone on both channels
}

TEST_F(SimulatedAudioEngineTest, DeviceWithoutOwnBufferSizeFollowsTheTapRequest) {
    addDefaultDevice(SimulatedAudioSignal::generated(16000, 1, {{0.1, 440, 0.5}}), 0);
    SimulatedAudioEngine engine(hardware);
    TapRecorder recorder;
    playThrough(engine, recorder, 640);
    // 0.1 s at 16 kHz is 1600 frames: two full buffers of 640 and the remaining 320.
    EXPECT_EQ(recorder.sizes(), (std::vector<std::uint32_t>{640, 640, 320}));
}

TEST_F(SimulatedAudioEngineTest, PlaysAWAVFileInRealTime) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "tone.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(handle, nullptr);
    std::vector<float> samples(2205, 0.25f); // 50 ms
    ASSERT_EQ(sf_writef_float(handle, samples.data(), 2205), 2205);
    // Closing completes the file, so it must happen before the signal is loaded from it.
    sf_close(handle);

    auto device = SimulatedAudioDevice::playing(5, "usb", "USB", SimulatedAudioSignal::fromWAVFile(file));
    // 2205 frames / 441 = 5 full buffers of 10 ms, with no short one at the end.
    device.bufferFrameCount = 441;
    device.pacing = SimulatedAudioPacing::realTime;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(5);
    SimulatedAudioEngine engine(hardware);
    EXPECT_EQ(engine.inputNode().inputFormat(), (AudioStreamFormat{AudioSampleFormat::float32, 44100, 1}));
    TapRecorder recorder;
    playThrough(engine, recorder);
    EXPECT_EQ(recorder.sizes(), (std::vector<std::uint32_t>{441, 441, 441, 441, 441}));
    std::lock_guard lock(recorder.mutex);
    // Sample 440 of the fifth buffer is the very last frame of the file, so nothing was lost at
    // the end.
    EXPECT_FLOAT_EQ(recorder.buffers[4].samples[440], 0.25f);
}

TEST_F(SimulatedAudioEngineTest, UnreadableWAVFileIsALoadError) {
    testing::TemporaryDirectory folder;
    EXPECT_THROW(SimulatedAudioSignal::fromWAVFile(folder / "missing.wav"), SimulatedAudioSignal::LoadError);
    const auto garbage = folder / "garbage.wav";
    std::FILE* out = std::fopen(garbage.c_str(), "wb");
    // Begins with the tag of a real WAV file but has no valid header after it, so the failure
    // comes from the contents and not from a missing file.
    std::fputs("RIFF not really", out);
    std::fclose(out);
    EXPECT_THROW(SimulatedAudioSignal::fromWAVFile(garbage), SimulatedAudioSignal::LoadError);
}

TEST_F(SimulatedAudioEngineTest, DeviceSelectionOnTheInputUnit) {
    addDefaultDevice(SimulatedAudioSignal::generated(48000, 1, {{0.01, 0, 0}}));
    auto usb =
        SimulatedAudioDevice::playing(2, "usb", "USB Mic", SimulatedAudioSignal::generated(16000, 1, {{0.01, 0, 0}}));
    hardware->addDevice(usb);
    // The two variants copy the working USB device and change one property each besides the id, so
    // a refusal can have only that cause.
    auto rejecting = usb;
    rejecting.id = 3;
    rejecting.selectionStatus = -50;
    hardware->addDevice(rejecting);
    auto outputOnly = usb;
    outputOnly.id = 4;
    // An empty list of input streams marks a device that can only play.
    outputOnly.inputStreamChannels = std::vector<std::uint32_t>{};
    hardware->addDevice(outputOnly);

    SimulatedAudioEngine engine(hardware);
    auto& node = engine.inputNode();
    struct Case {
        const char* name;
        AudioDeviceID device;
        std::optional<std::int32_t> status;
    };
    // A device that refuses has its own status passed through unchanged; the other two rows get
    // the engine's invalid-value status.
    const Case cases[] = {
        {"unknown device", 99, kAudioStatusInvalidPropertyValue},
        {"device without input", 4, kAudioStatusInvalidPropertyValue},
        {"device that refuses", 3, -50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node.setCurrentDevice(c.device), c.status);
        // A refused selection must leave no trace, neither a selected device nor a changed format.
        EXPECT_EQ(engine.selectedDevice(), std::nullopt);
        EXPECT_EQ(node.inputFormat().sampleRate, 48000); // still the default device
    }
    EXPECT_EQ(node.setCurrentDevice(2), kAudioStatusSuccess);
    EXPECT_EQ(node.inputFormat().sampleRate, 16000);

    hardware->setInputNodeHasAudioUnit(false);
    // Device 1 exists and accepts selection, so the empty result can only come from the missing
    // audio unit. It is kept apart from an error status, which would be a number.
    EXPECT_EQ(node.setCurrentDevice(1), std::nullopt);
}

TEST_F(SimulatedAudioEngineTest, VoiceProcessingSwitchAndTheFormatItGives) {
    auto device =
        SimulatedAudioDevice::playing(1, "a", "A", SimulatedAudioSignal::generated(48000, 2, {{0.02, 440, 0.5}}));
    // With voice processing on, the two-channel device presents one channel; switching it off
    // brings back two.
    device.voiceProcessingChannelCount = 1;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    SimulatedAudioEngine engine(hardware);
    auto& node = engine.inputNode();
    ASSERT_TRUE(node.setVoiceProcessingEnabled(true));
    EXPECT_TRUE(node.isVoiceProcessingEnabled());
    EXPECT_EQ(node.inputFormat().channelCount, 1u);
    TapRecorder recorder;
    playThrough(engine, recorder);
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.buffers.front().format.channelCount, 1u);
        // One sample per frame now. The 480 frames are the device's buffer size, not the 640 the
        // tap asked for.
        EXPECT_EQ(recorder.buffers.front().samples.size(), 480u);
    }
    EXPECT_TRUE(node.setVoiceProcessingEnabled(false));
    EXPECT_EQ(node.inputFormat().channelCount, 2u);

    device.supportsVoiceProcessing = false;
    // Adding a device with an id already in use replaces the earlier one, and the existing engine
    // sees the change at once.
    hardware->addDevice(device);
    EXPECT_FALSE(node.setVoiceProcessingEnabled(true));
    EXPECT_FALSE(node.isVoiceProcessingEnabled());
}

TEST_F(SimulatedAudioEngineTest, StartFailures) {
    SimulatedAudioEngine engine(hardware);
    // A try block instead of EXPECT_THROW, because the status inside the exception is checked too.
    try {
        engine.start();
        FAIL() << "started without a device";
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.status(), kAudioStatusDeviceUnavailable);
    }
    // Without a device the format has a sample rate of 0, which callers can use to tell that there
    // is no input.
    EXPECT_EQ(engine.inputNode().inputFormat().sampleRate, 0);

    auto device = SimulatedAudioDevice::playing(1, "a", "A", SimulatedAudioSignal::generated(16000, 1, {{0.01, 0, 0}}));
    device.startFailureStatus = 1852797029;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    try {
        engine.start();
        FAIL() << "started a device scripted to fail";
    } catch (const AudioEngineError& error) {
        // The status scripted on the device must arrive unchanged in the exception.
        EXPECT_EQ(error.status(), 1852797029);
    }
    EXPECT_FALSE(engine.isRunning());
}

TEST_F(SimulatedAudioEngineTest, TapMisuseIsRefused) {
    addDefaultDevice(SimulatedAudioSignal::generated(48000, 1, {{0.01, 0, 0}}));
    SimulatedAudioEngine engine(hardware);
    auto& node = engine.inputNode();
    // 44.1 kHz does not match the 48 kHz device; a tap cannot be used to ask for a conversion.
    EXPECT_THROW(node.installTap(480, {AudioSampleFormat::float32, 44100, 1}, [](const AudioPCMBuffer&) {}),
                 std::invalid_argument);
    node.installTap(480, node.inputFormat(), [](const AudioPCMBuffer&) {});
    // The node takes one tap at a time, and removeTap makes room for the next.
    EXPECT_THROW(node.installTap(480, node.inputFormat(), [](const AudioPCMBuffer&) {}), std::logic_error);
    node.removeTap();
    EXPECT_FALSE(engine.hasTap());
    EXPECT_NO_THROW(node.installTap(480, node.inputFormat(), [](const AudioPCMBuffer&) {}));
}

TEST_F(SimulatedAudioEngineTest, StopEndsDeliveryAndEachStartPlaysFromTheBeginning) {
    // A long real-time signal: stop must cut it short without waiting for it.
    auto device =
        SimulatedAudioDevice::playing(1, "a", "A", SimulatedAudioSignal::generated(16000, 1, {{60, 440, 0.5}}));
    device.pacing = SimulatedAudioPacing::realTime;
    device.bufferFrameCount = 160;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    SimulatedAudioEngine engine(hardware);
    // Written by the capture thread and read by the test thread, hence atomic.
    std::atomic<int> calls{0};
    std::mutex firstMutex;
    std::vector<float> firstSamples;
    auto& node = engine.inputNode();
    node.installTap(160, node.inputFormat(), [&](const AudioPCMBuffer& buffer) {
        // The old value is compared, so just the first buffer after each reset is stored.
        if (calls++ == 0) {
            std::lock_guard lock(firstMutex);
            firstSamples = buffer.samples;
        }
    });
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Reset while no capture is running; doing it after the start could wipe out the count of
        // a buffer already delivered.
        calls = 0;
        engine.start();
        while (calls.load() == 0) std::this_thread::yield();
        engine.stop();
        EXPECT_FALSE(engine.isRunning());
        // Once stop() has returned the tap may not be called again. The short wait below gives a
        // stray buffer time to show up, and returns false because the 60 s signal was cut off.
        const int afterStop = calls.load();
        EXPECT_FALSE(engine.waitUntilSignalDelivered(0.05));
        EXPECT_EQ(calls.load(), afterStop);
        // The second run finds the same opening samples, which shows that playback began again at
        // frame 0. The tap stays installed across the stop.
        std::lock_guard lock(firstMutex);
        EXPECT_EQ(firstSamples.front(), 0.0f); // the tone starts at phase 0
        EXPECT_GT(firstSamples[1], 0.0f);
    }
}

TEST(SimulatedAudioHardware, SignalMustMatchTheDeviceFormat) {
    SimulatedAudioHardware hardware;
    SimulatedAudioDevice device;
    device.id = 1;
    device.sampleRate = 48000;
    device.channelCount = 2;
    // The channel count is right and only the rate differs, so the rate alone must be enough for a
    // refusal.
    device.signal = SimulatedAudioSignal::generated(44100, 2, {{0.01, 0, 0}});
    EXPECT_THROW(hardware.addDevice(device), std::invalid_argument);
    device.signal = SimulatedAudioSignal::generated(48000, 2, {{0.01, 0, 0}});
    EXPECT_NO_THROW(hardware.addDevice(device));
}

TEST(SimulatedAudioHardware, ReplacingADeviceKeepsItsPlaceInTheSystemOrder) {
    SimulatedAudioHardware hardware;
    // The ids are deliberately out of numeric order, so a list sorted by id would fail the check
    // below.
    for (AudioDeviceID id : {7u, 3u, 5u}) {
        SimulatedAudioDevice device;
        device.id = id;
        device.uid = "uid" + std::to_string(id);
        hardware.addDevice(device);
    }
    SimulatedAudioDevice renamed;
    renamed.id = 3;
    renamed.uid = "new";
    hardware.addDevice(renamed);
    EXPECT_EQ(hardware.deviceIDs(), (std::vector<AudioDeviceID>{7, 3, 5}));
    EXPECT_EQ(hardware.deviceUID(3), "new");
    hardware.removeDevice(7);
    EXPECT_EQ(hardware.deviceIDs(), (std::vector<AudioDeviceID>{3, 5}));
    hardware.setDeviceListReadable(false);
    // An unreadable list is an empty optional, distinct from a readable list with no devices in
    // it.
    EXPECT_EQ(hardware.deviceIDs(), std::nullopt);
}

TEST(SimulatedAudioSignal, GeneratedSegmentsHaveTheirLengthAndLevel) {
    const auto signal = SimulatedAudioSignal::generated(16000, 2, {{0.5, 1000, 0.4}, {0.25, 0, 0}});
    // 0.5 s and 0.25 s at 16 kHz are 8000 + 4000 = 12000 frames.
    EXPECT_EQ(signal->frameCount(), 12000u);
    EXPECT_DOUBLE_EQ(signal->durationSeconds(), 0.75);
    double tone = 0;
    // 16000 interleaved samples are the 8000 stereo frames of the tone. They hold 500 whole
    // periods, so the RMS is the amplitude divided by the square root of two.
    for (std::size_t i = 0; i < 16000; ++i) tone += double(signal->samples()[i]) * signal->samples()[i];
    EXPECT_NEAR(std::sqrt(tone / 16000), 0.4 / std::sqrt(2.0), 1e-3);
    for (std::size_t i = 16000; i < 24000; ++i) ASSERT_EQ(signal->samples()[i], 0.0f);
}

} // namespace
} // namespace kestrova
