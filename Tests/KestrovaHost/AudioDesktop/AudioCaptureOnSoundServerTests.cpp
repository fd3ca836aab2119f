// The capture service, unchanged, over the sound server's engine from its module, as the program opens it: speech
// played into the fixture's null sink comes out as frames in the configured format, and the level meter (the
// per-frame measurements) moves with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Linux/ModuleSoundServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

bool eventually(const std::function<bool()>& condition, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(AudioCaptureOnSoundServer, SpeechInTheSinkMovesTheLevelMeterAndArrivesInTheConfiguredFormat) {
    const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
    if (!std::getenv("KESTROVA_DESKTOP_FIXTURE") || !sink) {
        GTEST_SKIP() << "no desktop fixture with a sound server: run through scripts/desktop-fixture";
    }
    testing::TemporaryDirectory folder;
    const auto speech = folder / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() + "' 'Hello from the microphone'").c_str()), 0);

    auto moduleConsole = std::make_shared<CapturingConsole>();
    ModuleSoundServer soundServer(
        {.moduleFolders = {kestrova::testing::buildPath(KESTROVA_SOUND_SERVER_MODULE_FOLDER)}, .console = moduleConsole});
    soundServer.prepare();
    const std::shared_ptr<AudioHardware> hardware = soundServer.hardware();
    // The user's choice in the settings is the sink's monitor, by its UID, as the device store keeps it.
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    AudioInputDeviceStore::setSelectedDeviceUID(std::string(sink) + ".monitor", *defaults);
    const auto listed = AudioInputDeviceStore::availableDevices(*hardware, "en_US");
    ASSERT_FALSE(listed.empty());

    auto console = std::make_shared<CapturingConsole>();
    AudioCaptureService service(soundServer.makeEngine(),
                                std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel), hardware,
                                defaults, console);
    std::mutex mutex;
    std::vector<AudioCaptureService::FrameMetrics> metrics;
    std::vector<AudioPCMFrame> frames;
    const auto configuration = AudioCaptureConfiguration::validated(16000, 1, 20, false, true, 0.01, 300, 1.0);
    service.start(
        configuration,
        [&](const AudioPCMFrame& frame) {
            std::lock_guard lock(mutex);
            frames.push_back(frame);
        },
        [&](const AudioCaptureService::FrameMetrics& measured) {
            std::lock_guard lock(mutex);
            metrics.push_back(measured);
        });
    ASSERT_EQ(service.state(), AudioCaptureService::State::running);
    // Before the speech the meter rests: the sink is silent.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return metrics.size() >= 3;
    }));
    {
        std::lock_guard lock(mutex);
        for (const auto& m : metrics) EXPECT_LT(m.rms, 0.001);
    }
    ASSERT_EQ(std::system(("paplay -d " + std::string(sink) + " '" + speech.string() + "'").c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return std::any_of(metrics.begin(), metrics.end(), [](const auto& m) { return m.isSpeech && m.rms > 0.02; });
    }));
    service.stop();
    service.callbackQueue()->sync([] {});

    std::lock_guard lock(mutex);
    ASSERT_FALSE(frames.empty());
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.sampleRate, 16000);
        EXPECT_EQ(frame.channelCount, 1);
    }
    EXPECT_TRUE(console->errorLines().empty());
    EXPECT_TRUE(moduleConsole->errorLines().empty());
}

// The recogniser's configuration over the real sound server: the tap asks for 40 ms of the 48 kHz source, so each
// frame is 40 ms of 16 kHz audio (the resampler may move a sample between neighbours), not the ~13 ms (and the
// single samples between them) that asking for 640 source frames gave.
TEST(AudioCaptureOnSoundServer, RecogniserFramesLast40MillisecondsAt48kHz) {
    const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
    if (!std::getenv("KESTROVA_DESKTOP_FIXTURE") || !sink) {
        GTEST_SKIP() << "no desktop fixture with a sound server: run through scripts/desktop-fixture";
    }
    testing::TemporaryDirectory folder;
    const auto speech = folder / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() + "' 'Forty milliseconds a frame, whatever rate the microphone runs at'").c_str()), 0);

    ModuleSoundServer soundServer({.moduleFolders = {kestrova::testing::buildPath(KESTROVA_SOUND_SERVER_MODULE_FOLDER)}});
    soundServer.prepare();
    const std::shared_ptr<AudioHardware> hardware = soundServer.hardware();
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    AudioInputDeviceStore::setSelectedDeviceUID(std::string(sink) + ".monitor", *defaults);
    AudioCaptureService service(soundServer.makeEngine(),
                                std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel), hardware,
                                defaults, std::make_shared<CapturingConsole>());
    std::mutex mutex;
    std::vector<std::int64_t> sampleCounts;
    service.start(
        VoiceAudioPipelinePolicy::configuration(40, true), [](const AudioPCMFrame&) {},
        [&](const AudioCaptureService::FrameMetrics& measured) {
            std::lock_guard lock(mutex);
            sampleCounts.push_back(measured.sampleCount);
        });
    ASSERT_EQ(std::system(("paplay -d " + std::string(sink) + " '" + speech.string() + "'").c_str()), 0);
    service.stop();
    service.callbackQueue()->sync([] {});

    std::lock_guard lock(mutex);
    ASSERT_GE(sampleCounts.size(), 10U);
    std::string counts;
    std::size_t fortyMilliseconds = 0;
    for (const auto count : sampleCounts) {
        counts += std::to_string(count) + " ";
        fortyMilliseconds += count >= 638 && count <= 642;
    }
    // The server's pushes are not always whole fragments (when a stream starts or ends in the sink), and the
    // last frame is what the stop press cut.
    EXPECT_GE(static_cast<double>(fortyMilliseconds), 0.75 * static_cast<double>(sampleCounts.size())) << counts;
}

} // namespace
} // namespace kestrova
