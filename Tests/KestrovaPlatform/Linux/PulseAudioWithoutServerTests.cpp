// The microphone when no sound server runs: reads answer none and a start fails at once with a clear error; so too
// through the sound server module the program opens. And without a usable module: capture is not available, said
// once, and the process goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "KestrovaPlatform/Linux/ModuleSoundServer.h"
#include "KestrovaPlatform/Linux/PulseAudioEngine.h"
#include "KestrovaPlatform/Linux/PulseAudioHardware.h"
#include "Support/TemporaryDirectory.h"
#include "Support/UnusableModules.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

// Points the sound library at a socket nobody listens on, for the test's lifetime.
class NoSoundServer {
public:
    NoSoundServer() {
        // Copied before setenv replaces the variable, because the pointer from getenv may not stay
        // valid after that.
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
    // Built before the constructor's body runs, which needs its path. The folder is the test's own
    // and nothing creates "no-server" in it, so connecting there fails.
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
        // FAIL returns from the test, so the checks below the catch run only after the expected
        // error was thrown. An exception of another type is not caught here and fails the test as
        // well.
        FAIL() << "started without a sound server";
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.status(), kAudioStatusDeviceUnavailable);
        EXPECT_NE(std::string(error.what()).find("no sound server answers"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(engine.isRunning());
    engine.stop(); // harmless when nothing runs
}

// The reason of the engine's start error, or "" when it started.
std::string startFailure(AudioEngine& engine) {
    // A start that succeeds yields "", in which a search for the expected reason finds nothing, so
    // the callers' checks fail without a separate test for success.
    try {
        engine.start();
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.status(), kAudioStatusDeviceUnavailable);
        return error.what();
    }
    return "";
}

TEST(PulseAudioWithoutServer, TheModulesEngineFailsTheSameWayThroughTheProgramsSoundServer) {
    NoSoundServer noServer;
    auto console = std::make_shared<CapturingConsole>();
    ModuleSoundServer soundServer(
        {.moduleFolders = {kestrova::testing::buildPath(KESTROVA_SOUND_SERVER_MODULE_FOLDER)}, .console = console});
    soundServer.prepare();
    const std::shared_ptr<AudioHardware> hardware = soundServer.hardware();
    EXPECT_FALSE(hardware->deviceIDs().has_value());
    EXPECT_FALSE(hardware->defaultInputDeviceID().has_value());
    // The module has to be loaded in this process by now, so the empty answers above are those of
    // a loaded module and not of a failed load.
    EXPECT_TRUE(testing::processMaps("kestrova_sound_server.so"));

    const std::shared_ptr<AudioEngine> engine = soundServer.makeEngine();
    EXPECT_EQ(engine->inputNode().setCurrentDevice(1), kAudioStatusDeviceUnavailable);
    // Thrown in the module, caught here by its type.
    EXPECT_NE(startFailure(*engine).find("no sound server answers"), std::string::npos);
    EXPECT_FALSE(engine->isRunning());
    // A missing sound server reaches the caller through the error alone; the console line is for
    // an unusable module, as the next test expects.
    EXPECT_TRUE(console->errorLines().empty());
}

TEST(PulseAudioWithoutServer, WithoutAUsableModuleCaptureIsNotAvailableSaidOnce) {
    // Each kind of unusable module gets its own folder, console and sound server, so the count of
    // console lines starts at zero every time.
    for (const testing::UnusableModule& test : testing::unusableModules("kestrova_sound_server.so")) {
        SCOPED_TRACE(test.name);
        testing::TemporaryDirectory folder;
        testing::placeModule(test, folder.path(), "kestrova_sound_server.so");
        auto console = std::make_shared<CapturingConsole>();
        ModuleSoundServer soundServer({.moduleFolders = {folder.path()}, .console = console});
        soundServer.prepare();

        EXPECT_FALSE(soundServer.hardware()->deviceIDs().has_value());
        EXPECT_FALSE(soundServer.hardware()->deviceName(1).has_value());
        // The second engine shows that the reason is given to the caller again at each start while
        // the console still holds a single line.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::shared_ptr<AudioEngine> engine = soundServer.makeEngine();
            EXPECT_EQ(engine->inputNode().inputFormat().sampleRate, 0);
            // No status comes back at all here, unlike the engines above, which answer
            // kAudioStatusDeviceUnavailable when just the server is missing.
            EXPECT_FALSE(engine->inputNode().setCurrentDevice(1).has_value());
            const std::string failure = startFailure(*engine);
            // Searching backwards from position 0 can match only at the very start, so 0 means the
            // message begins with this prefix and npos that it does not.
            EXPECT_EQ(failure.rfind("sound capture is not available: ", 0), 0U) << failure;
            EXPECT_NE(failure.find(test.reason), std::string::npos) << failure;
            EXPECT_FALSE(engine->isRunning());
            engine->stop();
        }
        // An ASSERT, because the next line indexes the first entry, which must exist.
        ASSERT_EQ(console->errorLines().size(), 1U);
        EXPECT_EQ(console->errorLines()[0].rfind("kestrova: sound capture is not available: ", 0), 0U)
            << console->errorLines()[0];
    }
}

} // namespace
} // namespace kestrova
