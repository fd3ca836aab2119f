// The microphone when no sound server runs: reads answer none and a start fails at once with a clear error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "KestrovaPlatform/Linux/PulseAudioEngine.h"
#include "KestrovaPlatform/Linux/PulseAudioHardware.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

// Points the sound library at a socket nobody listens on, for the test's lifetime.
class NoSoundServer {
public:
    NoSoundServer() {
        if (const char* server = std::getenv("PULSE_SERVER")) saved_ = server;
        ::setenv("PULSE_SERVER", ("unix:" + (folder_ / "no-server").string()).c_str(), 1);
    }
    ~NoSoundServer() {
        if (saved_) {
            ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        } else {
            ::unsetenv("PULSE_SERVER");
        }
    }

private:
    testing::TemporaryDirectory folder_;
    std::optional<std::string> saved_;
};

TEST(PulseAudioWithoutServer, ReadsAnswerNoneAndStartThrowsTheEngineErrorWithAReason) {
    NoSoundServer noServer;
    auto hardware = std::make_shared<PulseAudioHardware>();
    EXPECT_FALSE(hardware->deviceIDs().has_value());
    EXPECT_FALSE(hardware->defaultInputDeviceID().has_value());
    EXPECT_FALSE(hardware->deviceUID(1).has_value());

    PulseAudioEngine engine(hardware);
    EXPECT_EQ(engine.inputNode().inputFormat().sampleRate, 0);
    EXPECT_EQ(engine.inputNode().setCurrentDevice(1), kAudioStatusDeviceUnavailable);
    try {
        engine.start();
        FAIL() << "started without a sound server";
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.status(), kAudioStatusDeviceUnavailable);
        EXPECT_NE(std::string(error.what()).find("no sound server answers"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(engine.isRunning());
    engine.stop(); // harmless when nothing runs
}

} // namespace
} // namespace kestrova
