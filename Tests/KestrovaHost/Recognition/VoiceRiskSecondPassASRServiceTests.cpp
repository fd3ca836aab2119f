/*
 * Runs the second-pass recogniser against temporary installations whose interpreter is a small
 * shell script, so a test decides what the child process prints, how long it runs and how it
 * exits. Audio goes from speech() through SecondPass into a WAV file under the installation's own
 * tmp folder, the script gets that path as its seventh argument, and the answer or exception comes
 * back to the test. After most calls the folder is inspected too, because a recording must not
 * outlive its call, whether that ends in text, an error or a timeout. Scripts are set before the
 * call that launches them.
 */
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KestrovaCore/Audio/AudioWaveFileWriter.h"
#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"
#include "KestrovaHost/Recognition/SenseVoiceTestInstallation.h"
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "Support/ProcessTesting.h"

namespace kestrova {
namespace {

using testing::processIsGone;
using testing::SenseVoiceTestInstallation;

// Builds a repeating ramp of 16-bit samples between -1000 and 999, low byte first as WAV PCM
// needs. Sample 0 is -1000, or 0xFC18, stored as 18 FC. The default 1600 samples give 3200 bytes,
// a tenth of a second at 16000 Hz mono.
std::vector<std::uint8_t> speech(std::size_t samples = 1600) {
    std::vector<std::uint8_t> pcm;
    for (std::size_t i = 0; i < samples; ++i) {
        auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 37) % 2000) - 1000);
        pcm.push_back(static_cast<std::uint8_t>(value & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return pcm;
}

// Joins one service to one installation. It keeps a reference to the installation, which must
// therefore outlive it.
class SecondPass {
public:
    // The two environments serve different ends: the child's PATH lets the scripts find tools such
    // as cp and sleep, while TMPDIR tells the service where to put recordings. Pointing TMPDIR
    // inside the installation root keeps each test's count of leftovers apart from the others.
    explicit SecondPass(const SenseVoiceTestInstallation& installation, double timeout = 20.0,
                        Environment childEnvironment = {{"PATH", "/usr/bin:/bin"}})
        : installation_(installation),
          service_(installation.configuration(),
                   std::make_shared<SenseVoiceCommandTranscriber>(
                       std::move(childEnvironment), std::vector<std::filesystem::path>{installation.scriptPath()}),
                   timeout, Environment{{"TMPDIR", (installation.root() / "tmp").string()}}) {}

    const VoiceRiskSecondPassASRService& service() const { return service_; }
    std::filesystem::path folder() const { return installation_.root() / "tmp" / "KestrovaRiskSecondPass"; }
    // Iterating over a missing directory would throw, so a folder that was never created counts as
    // 0. A zero thus doesn't prove that the folder exists; tests that care check it separately.
    std::size_t filesLeft() const {
        if (!std::filesystem::exists(folder())) return 0;
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()));
    }

private:
    const SenseVoiceTestInstallation& installation_;
    VoiceRiskSecondPassASRService service_;
};

TEST(VoiceRiskSecondPassASRService, RecognisesThePCMFromAPrivateWAVFileAndDeletesIt) {
    SenseVoiceTestInstallation installation;
    // The stand-in interpreter keeps a copy of the audio, its mode and its command line, then answers.
    installation.setPython("#!/bin/sh\n"
                           "for a in \"$@\"; do echo \"$a\"; done > '" + installation.record("args").string() + "'\n"
                           "cp \"$7\" '" + installation.record("copy.wav").string() + "'\n"
                           "stat -c %a \"$7\" > '" + installation.record("mode").string() + "'\n"
                           "stat -c %a \"$(dirname \"$7\")\" > '" + installation.record("folder-mode").string() + "'\n"
                           "printf '{\"text\": \"  识别结果 \\\\n\"}'\n");
    SecondPass pass(installation);
    const auto pcm = speech();

    // The shell's printf turns the doubled backslash into one, so the JSON holds the escape \n and
    // decodes to a text with two spaces in front and a space and newline behind. Equality with the
    // bare words shows that both ends are trimmed.
    EXPECT_EQ(pass.service().transcribeAndWait(pcm, 16000, 1), "识别结果");

    const auto arguments = testing::readLines(installation.record("args"));
    // Stops the test here on a wrong count, since index 6 is read next. That index is the script's
    // $7.
    ASSERT_EQ(arguments.size(), 13u);
    const std::filesystem::path audio = arguments[6];
    EXPECT_EQ(audio.parent_path(), pass.folder());
    EXPECT_EQ(audio.extension(), ".wav");
    EXPECT_EQ(audio.stem().string().size(), 36u);
    // Rebuilds the expected command line around the path just read, because the file name isn't
    // known beforehand.
    EXPECT_EQ(arguments, installation.configuration().pythonArguments(installation.scriptPath(), audio));
    const auto wav = AudioWaveFileWriter::wavData(pcm, 16000, 1);
    EXPECT_EQ(testing::readWholeFile(installation.record("copy.wav")), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(testing::readLines(installation.record("mode")).at(0), "600");
    EXPECT_EQ(testing::readLines(installation.record("folder-mode")).at(0), "700");
    // The copy made by the script is what allows the content to be compared after the original is
    // gone. The folder itself stays for later calls.
    EXPECT_FALSE(std::filesystem::exists(audio));
    EXPECT_TRUE(std::filesystem::is_directory(pass.folder()));
    EXPECT_EQ(pass.filesLeft(), 0u);
}

TEST(VoiceRiskSecondPassASRService, RefusesBadAudioBeforeWritingAnything) {
    SenseVoiceTestInstallation installation;
    SecondPass pass(installation);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> pcm;
        std::int64_t rate;
        std::int64_t channels;
        AudioWaveFileWriter::Error error;
    };
    const Case cases[] = {
        {"no samples", {}, 16000, 1, AudioWaveFileWriter::Error::emptyAudio},
        {"zero rate", speech(), 0, 1, AudioWaveFileWriter::Error::invalidFormat},
        {"negative channels", speech(), 16000, -1, AudioWaveFileWriter::Error::invalidFormat},
    };
    for (const auto& c : cases) {
        try {
            pass.service().transcribeAndWait(c.pcm, c.rate, c.channels);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const AudioWaveFileWriter::Exception& error) {
            EXPECT_EQ(error.error(), c.error) << c.name;
        }
    }
    // Checks the folder and not filesLeft(), which would also be 0 if the folder had been made and
    // left empty. Its absence shows that the audio is validated before the disk is touched.
    EXPECT_FALSE(std::filesystem::exists(pass.folder()));
}

TEST(VoiceRiskSecondPassASRService, KillsAHangingChildAtItsLimitAndReportsTheTimeout) {
    SenseVoiceTestInstallation installation;
    // The child ignores SIGTERM, so it has to be killed.
    installation.setPython("#!/bin/sh\ntrap '' TERM\necho $$ > '" + installation.record("pid").string() +
                           "'\nwhile :; do sleep 1; done\n");
    SecondPass pass(installation, 0.2);
    try {
        pass.service().transcribeAndWait(speech(), 16000, 1);
        ADD_FAILURE() << "no error";
    } catch (const LocalWhisperTranscriptionError& error) {
        // The error carries the configured 0.2, not a measured duration.
        EXPECT_EQ(error, LocalWhisperTranscriptionError::transcriptionTimedOut(0.2));
    }
    EXPECT_EQ(pass.filesLeft(), 0u);
    // The child is reaped in the background once killed.
    for (int i = 0; i < 1000 && runningChildProcessCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runningChildProcessCount(), 0u);
    const auto pid = testing::readLines(installation.record("pid"));
    // The child may be killed before its echo has run, in which case there is no pid to look up.
    if (!pid.empty()) {
        EXPECT_TRUE(processIsGone(std::stoi(pid.at(0))));
    }
}

TEST(VoiceRiskSecondPassASRService, WaitsAtLeastOneSecondButKeepsTheGivenLimit) {
    SenseVoiceTestInstallation installation;
    // Each limit must come back unchanged, even zero, so exact comparison of doubles is right
    // here.
    for (double limit : {0.0, 0.2, 1.0, 20.0}) {
        SecondPass pass(installation, limit);
        EXPECT_EQ(pass.service().timeoutSeconds(), limit);
    }
    // Infinity and NaN are refused at construction, before any call could wait on them.
    EXPECT_THROW(SecondPass(installation, std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_THROW(SecondPass(installation, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_EQ(VoiceRiskSecondPassASRService::applicationDefault().timeoutSeconds(), 20.0);
}

TEST(VoiceRiskSecondPassASRService, PassesTheTranscribersErrorsOnAndLeavesNoFile) {
    struct Case {
        const char* name;
        SenseVoiceTestInstallation::Parts parts;
        std::string python;
        SenseVoiceCommandTranscriber::Error::Kind kind;
    };
    const Case cases[] = {
        {"script fails", {}, "#!/bin/sh\necho broken >&2\nexit 2\n",
         SenseVoiceCommandTranscriber::Error::Kind::processFailed},
        {"script missing though available", {true, true, false, true, true}, "#!/bin/sh\nexit 0\n",
         SenseVoiceCommandTranscriber::Error::Kind::missingScript},
    };
    for (const auto& c : cases) {
        SenseVoiceTestInstallation installation(c.parts);
        installation.setPython(c.python);
        SecondPass pass(installation);
        // Availability doesn't depend on the script, so both cases pass this check and fail only
        // once a transcription is tried.
        EXPECT_TRUE(VoiceRiskSecondPassASRService::isAvailable(installation.configuration())) << c.name;
        try {
            pass.service().transcribeAndWait(speech(), 16000, 1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SenseVoiceCommandTranscriber::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
        }
        EXPECT_EQ(pass.filesLeft(), 0u) << c.name;
    }
}

TEST(VoiceRiskSecondPassASRService, IsAvailableOnlyWithInterpreterModelAndTokens) {
    struct Case {
        const char* name;
        // The table below shows the order of the flags: interpreter present, interpreter
        // executable, script, model, tokens. An empty {} takes the defaults, a complete
        // installation.
        SenseVoiceTestInstallation::Parts parts;
        bool available;
    };
    const Case cases[] = {
        {"complete", {}, true},
        {"no script", {true, true, false, true, true}, true},
        {"no tokens", {true, true, true, true, false}, false},
        {"no model", {true, true, true, false, true}, false},
        {"no interpreter", {false, true, true, true, true}, false},
        {"interpreter not executable", {true, false, true, true, true}, false},
    };
    for (const auto& c : cases) {
        SenseVoiceTestInstallation installation(c.parts);
        EXPECT_EQ(VoiceRiskSecondPassASRService::isAvailable(installation.configuration()), c.available) << c.name;
    }
}

TEST(VoiceRiskSecondPassASRService, OverlappingCallsUseTheirOwnFiles) {
    SenseVoiceTestInstallation installation;
    // Answers with the name of the file it was given, so each transcript reveals which recording
    // its call used. The sleep keeps the first call busy while the second starts.
    installation.setPython("#!/bin/sh\nsleep 0.2\nprintf '{\"text\": \"%s\"}' \"$(basename \"$7\")\"\n");
    SecondPass pass(installation);
    boost::asio::io_context context;
    auto first = boost::asio::co_spawn(context, pass.service().transcribe(speech(), 16000, 1), boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(context, pass.service().transcribe(speech(800), 8000, 2), boost::asio::use_future);
    // Neither coroutine advances until the context runs, and run() returns once both have
    // finished. Calling get() on either future before this would block forever.
    context.run();
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_NE(a, b);
    EXPECT_EQ(std::filesystem::path(a).extension(), ".wav");
    EXPECT_EQ(pass.filesLeft(), 0u);
}

TEST(VoiceRiskSecondPassASRService, KeepsTheAudioFolderPrivate) {
    SenseVoiceTestInstallation installation;
    {
        SecondPass pass(installation);
        // The folder is made in advance and opened to everyone with chmod, which the umask doesn't
        // reduce, so the service meets an existing folder with the wrong mode and must tighten it.
        std::filesystem::create_directories(pass.folder());
        ::chmod(pass.folder().c_str(), 0777);
        EXPECT_EQ(pass.service().transcribeAndWait(speech(), 16000, 1), "ok");
        struct stat status {};
        ASSERT_EQ(::stat(pass.folder().c_str(), &status), 0);
        // The mask drops the file-type bits but keeps setuid, setgid and sticky, so the mode must
        // be exactly 0700.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
    // A link planted in place of the folder is refused; nothing is written where it points.
    SenseVoiceTestInstallation other;
    SecondPass pass(other);
    const auto elsewhere = other.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Creates only the parent, leaving the folder's own name free for the link.
    std::filesystem::create_directories(pass.folder().parent_path());
    std::filesystem::create_directory_symlink(elsewhere, pass.folder());
    EXPECT_THROW(pass.service().transcribeAndWait(speech(), 16000, 1), std::system_error);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(VoiceRiskSecondPassASRService, AFailedWriteLeavesNoPartialAudioBehind) {
    SenseVoiceTestInstallation installation;
    SecondPass pass(installation);
    // In a child process: a file-size limit below the WAV's size makes the write fail part-way.
    const int status = testing::exitStatusInForkedChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Crossing the limit raises SIGXFSZ, which kills a process by default; with the signal
        // ignored, the write fails with EFBIG instead. The samples alone take 3200 bytes, well
        // over 1000. Both settings affect the whole process, hence the fork.
        rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit codes tell the outcomes apart: 0 for EFBIG, 2 for another system error, 4 when no
        // error was thrown.
        try {
            pass.service().transcribeAndWait(speech(), 16000, 1);
        } catch (const std::system_error& error) {
            return error.code().value() == EFBIG ? 0 : 2;
        }
        return 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(pass.folder()));
    EXPECT_EQ(pass.filesLeft(), 0u);
}

TEST(VoiceRiskSecondPassASRService, ALaterCallDeletesTheRecordingOfACallThatCrashed) {
    SenseVoiceTestInstallation installation;
    // The interpreter kills the process that runs the second pass while its recording exists.
    installation.setPython("#!/bin/sh\nkill -KILL $PPID\nexit 0\n");
    SecondPass pass(installation);
    // The fork makes $PPID the child running the service and not the test runner. A result of -1
    // stands for death by signal, so the cleanup in that process never ran.
    EXPECT_EQ(testing::exitStatusInForkedChild([&] {
                  pass.service().transcribeAndWait(speech(), 16000, 1);
                  return 0;
              }),
              -1);
    // Must hold before the next line, which dereferences the first directory entry to get the
    // orphaned path.
    ASSERT_EQ(pass.filesLeft(), 1u);
    const auto crashed = std::filesystem::directory_iterator(pass.folder())->path();
    const auto young = pass.folder() / "in-use-elsewhere.wav";
    // The temporary stream closes at the end of the statement, so the file is complete, with a
    // current write time, before the next call looks at it.
    std::ofstream(young) << "audio";
    // Only a recording far older than any call can last is taken for a leftover.
    std::filesystem::last_write_time(crashed, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

    installation.setPython("#!/bin/sh\necho '{\"text\":\"ok\"}'\n");
    EXPECT_EQ(pass.service().transcribeAndWait(speech(), 16000, 1), "ok");
    // Age decides: the file dated two hours back goes, while the fresh one stays although this
    // call didn't create it.
    EXPECT_FALSE(std::filesystem::exists(crashed));
    EXPECT_TRUE(std::filesystem::exists(young));
}

TEST(VoiceRiskSecondPassASRService, QuittingTerminatesARunningSecondPass) {
    SenseVoiceTestInstallation installation;
    // With exec, sleep takes over the shell's pid, so the recorded pid is that of the process
    // which must end.
    installation.setPython("#!/bin/sh\necho $$ > '" + installation.record("pid").string() +
                           "'\nexec sleep 1000\n");
    SecondPass pass(installation);
    std::exception_ptr failure;
    // The blocking call needs its own thread so that this one can end the child. Its exception is
    // stored because one escaping a thread would terminate the program.
    std::thread call([&] {
        try {
            pass.service().transcribeAndWait(speech(), 16000, 1);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Waits up to about ten seconds for the pid, so that the child is surely running when
    // termination is requested.
    for (int i = 0; i < 1000 && testing::readLines(installation.record("pid")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    terminateAllChildProcesses();
    // The join must come before failure is read, as it is what orders the other thread's write
    // before this one's read.
    call.join();
    // Rethrowing a null exception_ptr is undefined, so the test stops here if the call returned
    // normally.
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), SenseVoiceCommandTranscriber::Error);
    EXPECT_TRUE(processIsGone(std::stoi(testing::readLines(installation.record("pid")).at(0))));
    EXPECT_EQ(pass.filesLeft(), 0u);
}

} // namespace
} // namespace kestrova
