// The bundled recogniser script, run by the system's Python with a stand-in "sherpa_onnx" module that records
// what the script hands the model and answers a scripted text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "KestrovaCore/Audio/AudioWaveFileWriter.h"
#include "KestrovaCore/Recognition/SenseVoiceTranscriptionOutput.h"
#include "KestrovaHost/Recognition/SenseVoiceCommandTranscriber.h"
#include "KestrovaHost/Recognition/SenseVoiceTestInstallation.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Process/ChildProcess.h"

namespace kestrova {
namespace {

// Turns samples into little-endian 16-bit PCM, low byte first, whatever the machine's own byte
// order. For example -16384 is 0xC000 as an unsigned value and becomes the bytes 0x00, 0xC0.
std::vector<std::uint8_t> pcm(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    for (auto sample : samples) {
        // The conversion to unsigned is defined modulo 65536, so the shift below works on a
        // non-negative value and brings in no sign bits.
        auto value = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return bytes;
}

class SenseVoiceTranscriberScript : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_ / "stand-in" / "sherpa_onnx");
        std::ofstream(folder_ / "stand-in" / "sherpa_onnx" / "__init__.py") << testing::senseVoiceStandInModule;
        std::ofstream(model()) << "model";
        std::ofstream(tokens()) << "tokens";
    }

    std::filesystem::path script() const {
        return directories::resources(processEnvironment()) / SenseVoiceCommandTranscriber::scriptFileName;
    }
    std::filesystem::path model() const { return folder_ / "model.int8.onnx"; }
    std::filesystem::path tokens() const { return folder_ / "tokens.txt"; }
    std::filesystem::path record() const { return folder_ / "record.json"; }

    Environment environment(bool withStandIn = true) const {
        // STANDIN_TEXT is UTF-8 written as byte escapes, with a blank before it and a blank and a
        // newline after it, so the tests also see the surrounding white space removed.
        // PYTHONDONTWRITEBYTECODE keeps Python from writing cache files beside the modules it
        // imports.
        Environment environment{{"PATH", "/usr/bin:/bin"},
                                {"PYTHONDONTWRITEBYTECODE", "1"},
                                {"STANDIN_RECORD", record().string()},
                                {"STANDIN_TEXT", " \xE4\xBD\xA0\xE5\xA5\xBD world \n"}};
        // Leaving PYTHONPATH out is how a missing package is simulated; it relies on the system's
        // Python not having sherpa-onnx installed itself.
        if (withStandIn) environment["PYTHONPATH"] = (folder_ / "stand-in").string();
        return environment;
    }

    // Uses one file name for all recordings, so each call overwrites the one before it: a case has
    // to finish its run before the next recording is made.
    std::filesystem::path wave(const std::vector<std::int16_t>& samples, std::int64_t rate, std::int64_t channels) {
        const auto file = folder_ / "audio.wav";
        const auto bytes = AudioWaveFileWriter::wavData(pcm(samples), rate, channels);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    ChildProcessResult run(std::vector<std::string> arguments, bool withStandIn = true) const {
        ChildProcessRequest request;
        request.executable = "/usr/bin/python3";
        // The script's path comes first, as Python takes the first argument for the program and
        // passes the rest on to it.
        request.arguments = {script().string()};
        request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
        request.environment = environment(withStandIn);
        request.timeLimitSeconds = 120;
        return runChildProcess(request);
    }

    testing::TemporaryDirectory folder_;
};

TEST_F(SenseVoiceTranscriberScript, HandsTheArgumentsAndSamplesToTheModelAndPrintsTheText) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        std::int64_t rate;
        std::int64_t channels;
        std::string language;
        std::string itn;
        int threads;
        int count;
        double first;
        double second;
    };
    // Samples are expected as fractions of 32768: 16384 becomes 0.5. In the stereo case six values
    // are three frames, and each frame is averaged: (16384, 0) gives 8192 or 0.25, (-8192, -8192)
    // gives -0.25, hence a count of 3. The two rows also differ in rate, language, number handling
    // and thread count, so a value fixed in the script would fail one of them.
    const Case cases[] = {
        {"mono", {16384, -16384, 0, 32767}, 16000, 1, "en", "0", 3, 4, 0.5, -0.5},
        {"stereo mixed down", {16384, 0, -8192, -8192, 100, 100}, 8000, 2, "auto", "1", 1, 3, 0.25, -0.25},
    };
    for (const auto& c : cases) {
        const auto audio = wave(c.samples, c.rate, c.channels);
        auto result = run({"--model", model().string(), "--tokens", tokens().string(), "--wave", audio.string(),
                           "--language", c.language, "--use-itn", c.itn, "--num-threads",
                           std::to_string(c.threads)});
        ASSERT_TRUE(result.succeeded()) << c.name << ": " << result.standardError;
        EXPECT_EQ(SenseVoiceTranscriptionOutput::transcribedText(result.standardOutput), "\xE4\xBD\xA0\xE5\xA5\xBD world")
            << c.name;
        const auto recorded = nlohmann::json::parse(testing::readWholeFile(record()));
        // The comparison covers the whole object, so an argument the script adds or drops fails as
        // well as a wrong value. The "0" or "1" of the command line has to arrive as a real
        // boolean.
        const nlohmann::json expectedArguments = {{"model", model().string()}, {"tokens", tokens().string()},
                                                  {"num_threads", c.threads},  {"use_itn", c.itn == "1"},
                                                  {"language", c.language},    {"debug", false}};
        EXPECT_EQ(recorded["kwargs"], expectedArguments) << c.name;
        EXPECT_EQ(recorded["rate"], c.rate) << c.name;
        EXPECT_EQ(recorded["count"], c.count) << c.name;
        EXPECT_DOUBLE_EQ(recorded["first"][0].get<double>(), c.first) << c.name;
        EXPECT_DOUBLE_EQ(recorded["first"][1].get<double>(), c.second) << c.name;
    }
}

TEST_F(SenseVoiceTranscriberScript, ReportsWhatIsMissingOnStandardErrorWithAFailureStatus) {
    const auto audio = wave({1, 2, 3}, 16000, 1);
    struct Case {
        const char* name;
        std::string model;
        bool standIn;
        std::string mentioned;
    };
    // Each row takes away exactly one thing: the first names a model that does not exist but has
    // the package, the second has the model but no package. The text looked for is what a user
    // needs to find the cause.
    const Case cases[] = {
        {"missing model", (folder_ / "absent.onnx").string(), true, (folder_ / "absent.onnx").string()},
        {"no sherpa-onnx package", model().string(), false, "sherpa-onnx"},
    };
    for (const auto& c : cases) {
        auto result = run({"--model", c.model, "--tokens", tokens().string(), "--wave", audio.string(), "--language",
                           "auto", "--use-itn", "1", "--num-threads", "4"},
                          c.standIn);
        // A failure has to be an orderly exit with a status, not the end by a signal or a time
        // limit.
        EXPECT_EQ(result.ending, ChildProcessResult::Ending::exited) << c.name;
        EXPECT_NE(result.exitStatus, 0) << c.name;
        EXPECT_NE(result.standardError.find(c.mentioned), std::string::npos) << c.name << ": " << result.standardError;
        // Standard output has to stay empty, since that is where the caller reads the
        // transcription from.
        EXPECT_EQ(result.standardOutput, "") << c.name;
    }
}

TEST_F(SenseVoiceTranscriberScript, RunsAsTheSecondPassOfASession) {
    // The whole chain: the session's PCM → private WAV → the bundled script under the venv interpreter → text.
    testing::SenseVoiceTestInstallation installation;
    // Replaces the default shell script, which would answer "ok" without ever starting the bundled
    // script.
    installation.useRealPython();
    // The standard candidates lead to the real bundled script; the installation's own scriptPath()
    // holds only a comment line. The environment with PYTHONPATH and the STANDIN variables goes to
    // the transcriber, because it is what starts Python.
    auto transcriber = std::make_shared<SenseVoiceCommandTranscriber>(
        environment(), SenseVoiceCommandTranscriber::standardScriptCandidates());
    VoiceRiskSecondPassASRService service(installation.configuration(), transcriber, 60.0,
                                          Environment{{"TMPDIR", (installation.root() / "tmp").string()}});
    // Five samples are ten bytes of PCM, and the record has to show a count of 5 again after the
    // detour through the WAV file.
    EXPECT_EQ(service.transcribeAndWait(pcm({16384, 0, 0, 0, 0}), 16000, 1), "\xE4\xBD\xA0\xE5\xA5\xBD world");
    const auto recorded = nlohmann::json::parse(testing::readWholeFile(record()));
    // The configuration was made with its default language, simplified Chinese, yet the model is
    // asked for "auto". The number handling and the four threads do match the defaults of
    // configuration().
    EXPECT_EQ(recorded["kwargs"]["language"], "auto");
    EXPECT_EQ(recorded["kwargs"]["use_itn"], true);
    EXPECT_EQ(recorded["kwargs"]["num_threads"], 4);
    EXPECT_EQ(recorded["kwargs"]["model"], installation.configuration().modelURL().string());
    EXPECT_EQ(recorded["count"], 5);
}

} // namespace
} // namespace kestrova
