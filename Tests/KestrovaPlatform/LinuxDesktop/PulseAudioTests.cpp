// The microphone through the fixture's sound server: its only device is the monitor of a null sink, so what the
// tests play into the sink is what the engine hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/PulseAudioEngine.h"
#include "KestrovaPlatform/Linux/PulseAudioHardware.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using desktoptesting::eventually;

// An unset variable gives an empty name, which REQUIRE_SOUND_SERVER takes as a fixture without
// sound.
std::string sink() {
    const char* name = std::getenv("KESTROVA_FIXTURE_SINK");
    return name ? name : "";
}

// Gives the status of std::system, 0 when the command succeeded. The command goes through the
// shell, which is why callers quote their file paths.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define REQUIRE_SOUND_SERVER()                                                                                      \
    do {                                                                                                            \
        KESTROVA_REQUIRE_DESKTOP();                                                                                 \
        if (sink().empty()) GTEST_SKIP() << "the fixture has no sound server";                                      \
    } while (false)

// Gives nullopt both when the list cannot be read and when no device has the UID, so tests can
// poll it while a device comes or goes.
std::optional<AudioDeviceID> deviceWithUID(const PulseAudioHardware& hardware, const std::string& uid) {
    const auto ids = hardware.deviceIDs();
    if (!ids) return std::nullopt;
    for (const auto id : *ids) {
        if (hardware.deviceUID(id) == uid) return id;
    }
    return std::nullopt;
}

// A second null sink for the test's lifetime, whose monitor is a second input device.
class ExtraSink {
public:
    // pactl prints the index of the module it loaded, and that index is what unload() needs later.
    // If the pipe, the read or the number fails, module_ stays 0 and loaded() is false.
    explicit ExtraSink(const std::string& name) : name_(name) {
        const std::string command = "pactl load-module module-null-sink sink_name=" + name + " rate=16000 channels=1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe)) module_ = std::atoi(line);
        ::pclose(pipe);
    }
    ~ExtraSink() { unload(); }
    bool loaded() const { return module_ > 0; }
    // Clearing module_ makes a second call do nothing, so a test may unload early and the
    // destructor still runs without harm.
    void unload() {
        if (module_ > 0) run("pactl unload-module " + std::to_string(module_));
        module_ = 0;
    }
    // PulseAudio names the monitor source of a sink after the sink, with ".monitor" appended.
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    int module_ = 0;
};

TEST(PulseAudioHardware, ListsTheSinkMonitorAsTheDefaultInputWithItsChannelsUIDAndName) {
    REQUIRE_SOUND_SERVER();
    PulseAudioHardware hardware;
    const auto ids = hardware.deviceIDs();
    ASSERT_TRUE(ids.has_value());
    const auto defaultID = hardware.defaultInputDeviceID();
    ASSERT_TRUE(defaultID.has_value());
    ASSERT_NE(*defaultID, 0U);
    EXPECT_NE(std::find(ids->begin(), ids->end(), *defaultID), ids->end());
    EXPECT_EQ(hardware.deviceUID(*defaultID), sink() + ".monitor");
    EXPECT_FALSE(hardware.deviceName(*defaultID).value_or("").empty());
    // Two channels here and one for the extra sink below, so the count is seen to belong to the
    // device asked about.
    EXPECT_EQ(hardware.inputStreamChannelCounts(*defaultID), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(hasInputChannels(hardware, *defaultID));

    // A device that is not there reads as none, property by property.
    const AudioDeviceID missing = *std::max_element(ids->begin(), ids->end()) + 100;
    // The id is 100 past the highest one listed, so it matches none: with ids 1 and 4 it would be
    // 104.
    EXPECT_FALSE(hardware.deviceUID(missing).has_value());
    EXPECT_FALSE(hardware.deviceName(missing).has_value());
    EXPECT_FALSE(hardware.inputStreamChannelCounts(missing).has_value());
    EXPECT_FALSE(hardware.deviceUID(0).has_value());

    // Devices that come and go are seen without a new connection.
    ExtraSink extra("kestrova_test_listing");
    ASSERT_TRUE(extra.loaded());
    EXPECT_TRUE(eventually([&] { return deviceWithUID(hardware, extra.monitor()).has_value(); }));
    const auto added = deviceWithUID(hardware, extra.monitor());
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(hardware.inputStreamChannelCounts(*added), (std::vector<std::uint32_t>{1}));
    // Unloaded by hand while the name is still at hand, so the same connection can be watched
    // until the device disappears.
    extra.unload();
    EXPECT_TRUE(eventually([&] { return !deviceWithUID(hardware, extra.monitor()).has_value(); }));
}

TEST(PulseAudioEngine, SpeechPlayedIntoTheSinkArrivesAsFloatBuffersAtTheSourceRate) {
    REQUIRE_SOUND_SERVER();
    testing::TemporaryDirectory folder;
    const auto speech = folder / "speech.wav";
    ASSERT_EQ(run("espeak-ng -w '" + speech.string() + "' 'Testing Kestrova'"), 0);

    auto hardware = std::make_shared<PulseAudioHardware>();
    PulseAudioEngine engine(hardware);
    AudioInputNode& node = engine.inputNode();
    const AudioStreamFormat format = node.inputFormat();
    EXPECT_EQ(format, (AudioStreamFormat{AudioSampleFormat::float32, 48000, 2}));
    EXPECT_FALSE(node.setVoiceProcessingEnabled(true));
    EXPECT_TRUE(node.setVoiceProcessingEnabled(false));

    // The tap is called while this thread is blocked in paplay, so everything it writes is shared
    // between threads and guarded by this mutex.
    std::mutex mutex;
    std::vector<AudioStreamFormat> formats;
    std::size_t frames = 0;
    bool wrongLength = false;
    float peak = 0;
    node.installTap(4800, format, [&](const AudioPCMBuffer& buffer) {
        std::lock_guard lock(mutex);
        formats.push_back(buffer.format);
        frames += buffer.frameLength;
        // samples holds every channel's values: 4800 frames of two channels must come with 9600
        // samples. One wrong buffer keeps the flag set.
        wrongLength |= buffer.samples.size() != std::size_t{buffer.frameLength} * buffer.format.channelCount;
        for (const float sample : buffer.samples) peak = std::max(peak, std::fabs(sample));
    });
    // A node takes one tap at a time. The refused call must leave the first tap in place, because
    // the checks below read what that tap collects.
    EXPECT_THROW(node.installTap(4800, format, [](const AudioPCMBuffer&) {}), std::logic_error);
    engine.start();
    EXPECT_TRUE(engine.isRunning());
    ASSERT_EQ(run("paplay -d " + sink() + " '" + speech.string() + "'"), 0);
    // The lock is taken anew on each poll and released in between; held across the whole wait, it
    // would block the tap and peak could not rise.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return peak > 0.05F;
    }));
    engine.stop();
    EXPECT_FALSE(engine.isRunning());

    std::size_t framesAtStop = 0;
    {
        // Read after stop(), so the count should be final. The scope ends before the second
        // paplay, so a buffer that still arrived could take the lock and be counted.
        std::lock_guard lock(mutex);
        EXPECT_GT(frames, 0U);
        EXPECT_FALSE(wrongLength);
        for (const auto& delivered : formats) EXPECT_EQ(delivered, format);
        framesAtStop = frames;
    }
    // With the tap still installed, nothing arrives after stop().
    ASSERT_EQ(run("paplay -d " + sink() + " '" + speech.string() + "'"), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(frames, framesAtStop);
    }
    node.removeTap();
}

// The server hands a fragment over in pieces where its memory blocks end (while the sink plays, most 40 ms
// fragments come as two); the tap still gets one buffer of the size it asked for.
TEST(PulseAudioEngine, TheTapGetsBuffersOfTheSizeItAskedForWhileSpeechPlays) {
    REQUIRE_SOUND_SERVER();
    testing::TemporaryDirectory folder;
    const auto speech = folder / "speech.wav";
    ASSERT_EQ(run("espeak-ng -w '" + speech.string() + "' 'Testing Kestrova with a sentence long enough to hear'"), 0);

    auto hardware = std::make_shared<PulseAudioHardware>();
    PulseAudioEngine engine(hardware);
    AudioInputNode& node = engine.inputNode();
    const AudioStreamFormat format = node.inputFormat();
    // The requested size is 40 ms only at this rate: 1920 / 48000 = 0.04 s.
    ASSERT_EQ(format.sampleRate, 48000);
    constexpr std::uint32_t requested = 1920; // 40 ms
    std::mutex mutex;
    std::vector<std::uint32_t> sizesWhilePlaying;
    std::atomic<bool> playing{false};
    node.installTap(requested, format, [&](const AudioPCMBuffer& buffer) {
        std::lock_guard lock(mutex);
        if (playing) sizesWhilePlaying.push_back(buffer.frameLength);
    });
    engine.start();
    // Only buffers that arrive during playback are counted. The flag is atomic because this thread
    // changes it without taking the mutex.
    playing = true;
    ASSERT_EQ(run("paplay -d " + sink() + " '" + speech.string() + "'"), 0);
    playing = false;
    // The tap is removed and the engine stopped before the lock below is taken, since that lock is
    // held to the end of the test.
    node.removeTap();
    engine.stop();

    std::lock_guard lock(mutex);
    // Twenty buffers of 40 ms are 0.8 s of sound, enough for a share to mean something: of 40
    // buffers, at least 30 must have the requested size.
    ASSERT_GE(sizesWhilePlaying.size(), 20U);
    const auto whole = std::count(sizesWhilePlaying.begin(), sizesWhilePlaying.end(), requested);
    std::string sizes;
    for (const auto size : sizesWhilePlaying) sizes += std::to_string(size) + " ";
    // The server's pushes are not always whole fragments (when a stream starts or ends in the sink).
    EXPECT_GE(static_cast<double>(whole), 0.75 * static_cast<double>(sizesWhilePlaying.size())) << sizes;
}

TEST(PulseAudioEngine, EndsCaptureAndReportsAConfigurationChangeWhenItsDeviceGoesOrTheDefaultMoves) {
    REQUIRE_SOUND_SERVER();
    struct Case {
        const char* name;
        bool selectExtraDevice; // capture from the extra sink's monitor; else follow the default
        bool unloadExtra;       // then remove the extra sink; else make its monitor the default
    };
    const Case cases[] = {
        {"selected device removed", true, true},
        {"followed default moved", false, false},
    };
    // Each pass has a sink, a connection and an engine of its own. The engine is declared after
    // the sink and so is destroyed before the sink is unloaded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtraSink extra("kestrova_test_change");
        ASSERT_TRUE(extra.loaded());
        auto hardware = std::make_shared<PulseAudioHardware>();
        // The new sink has to be listed before going on, because the selection below dereferences
        // the looked-up id without checking it.
        ASSERT_TRUE(eventually([&] { return deviceWithUID(*hardware, extra.monitor()).has_value(); }));
        PulseAudioEngine engine(hardware);
        if (c.selectExtraDevice) {
            EXPECT_EQ(engine.inputNode().setCurrentDevice(*deviceWithUID(*hardware, extra.monitor())),
                      kAudioStatusSuccess);
        }
        std::atomic<int> changes{0};
        engine.setConfigurationChangeHandler([&] { ++changes; });
        engine.start();
        ASSERT_TRUE(engine.isRunning());
        if (c.unloadExtra) {
            extra.unload();
        } else {
            ASSERT_EQ(run("pactl set-default-source " + extra.monitor()), 0);
        }
        // Capture must already have ended when the change is reported: isRunning is checked at
        // once, without polling.
        EXPECT_TRUE(eventually([&] { return changes.load() == 1; }));
        EXPECT_FALSE(engine.isRunning());
        // Puts the fixture's default back while the extra sink still exists in the second case;
        // the listing test expects this monitor as the default input.
        ASSERT_EQ(run("pactl set-default-source " + sink() + ".monitor"), 0);
    }
}

TEST(PulseAudioEngine, RefusesDevicesThatAreNotThere) {
    REQUIRE_SOUND_SERVER();
    auto hardware = std::make_shared<PulseAudioHardware>();
    PulseAudioEngine engine(hardware);
    const auto ids = hardware->deviceIDs();
    ASSERT_TRUE(ids && !ids->empty());
    const AudioDeviceID missing = *std::max_element(ids->begin(), ids->end()) + 100;
    // An id that is not listed and the id 0 are refused alike, at selection, without the engine
    // being started.
    EXPECT_EQ(engine.inputNode().setCurrentDevice(missing), kAudioStatusInvalidPropertyValue);
    EXPECT_EQ(engine.inputNode().setCurrentDevice(0), kAudioStatusInvalidPropertyValue);
}

} // namespace
} // namespace kestrova
