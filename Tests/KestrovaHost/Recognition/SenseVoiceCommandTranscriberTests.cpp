#include "KestrovaHost/Recognition/SenseVoiceCommandTranscriber.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "KestrovaCore/Recognition/SenseVoiceTranscriptionOutput.h"
#include "KestrovaHost/Recognition/SenseVoiceTestInstallation.h"
#include "Support/AwaitableRunner.h"

namespace kestrova {
namespace {

using testing::SenseVoiceTestInstallation;
using Kind = SenseVoiceCommandTranscriber::Error::Kind;

SenseVoiceCommandTranscriber transcriberFor(const SenseVoiceTestInstallation& installation,
                                            Environment environment = {{"PATH", "/usr/bin:/bin"}}) {
    return SenseVoiceCommandTranscriber(std::move(environment), {installation.root() / "missing" / "x.py",
                                                                 installation.scriptPath()});
}

// Blocks until the coroutine has finished; its exceptions surface here, which the try blocks and
// EXPECT_THROW below rely on.
std::string transcribe(const SenseVoiceTestInstallation& installation, const SenseVoiceCommandTranscriber& transcriber,
                       const LocalSenseVoiceTranscriptionConfiguration& configuration) {
    return testing::runAwaitable(transcriber.transcribe(installation.root() / "audio.wav", configuration));
}

TEST(SenseVoiceCommandTranscriber, ChecksTheInstallationInOrderBeforeStartingAnything) {
    SenseVoiceTestInstallation probe;
    const auto config = probe.configuration();
    struct Case {
        const char* name;
        // The five flags stand for the interpreter, its execute permission, the script, the model
        // and the token file, in that order.
        SenseVoiceTestInstallation::Parts parts;
        Kind kind;
        // Empty when the expected error carries no path, as for a missing script.
        std::string path; // relative to the base folder
    };
    // Where several parts are absent, the expected error is the one checked first: interpreter,
    // then script, then model, then tokens. The third case lacks script, model and tokens and must
    // report the script. An interpreter without execute permission counts as missing.
    const Case cases[] = {
        {"no interpreter, nothing else either", {false, true, false, false, false}, Kind::missingPython,
         ".venv/bin/python"},
        {"interpreter not executable", {true, false, true, true, true}, Kind::missingPython, ".venv/bin/python"},
        {"no script, no model", {true, true, false, false, false}, Kind::missingScript, ""},
        {"no model", {true, true, true, false, true}, Kind::missingModel,
         std::string(LocalSenseVoiceTranscriptionConfiguration::modelDirectoryName) + "/model.int8.onnx"},
        {"no token file", {true, true, true, true, false}, Kind::missingModel,
         std::string(LocalSenseVoiceTranscriptionConfiguration::modelDirectoryName) + "/tokens.txt"},
    };
    for (const auto& c : cases) {
        SenseVoiceTestInstallation installation(c.parts);
        // Leaves a marker file if it is ever started. It has to be installed before the next two
        // steps, which take the interpreter away or clear its execute bits; the other way round,
        // setPython would put a working one back.
        installation.setPython("#!/bin/sh\ntouch '" + installation.record("ran").string() + "'\n");
        if (!c.parts.python) std::filesystem::remove(installation.configuration().pythonExecutableURL());
        if (!c.parts.pythonExecutable) ::chmod(installation.configuration().pythonExecutableURL().c_str(), 0644);
        auto transcriber = transcriberFor(installation);
        try {
            transcribe(installation, transcriber, installation.configuration());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SenseVoiceCommandTranscriber::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.path(), c.path.empty() ? "" : (installation.base() / c.path).string()) << c.name;
        }
        // Matters most for the cases with a working interpreter, where only the check itself keeps
        // the script from running.
        EXPECT_FALSE(std::filesystem::exists(installation.record("ran"))) << c.name;
    }
}

TEST(SenseVoiceCommandTranscriber, RunsTheScriptWithItsCommandLineFolderAndEnvironment) {
    SenseVoiceTestInstallation installation;
    // Writes one argument per line, and the physical working directory. After C++ and printf have
    // each removed a level of escaping, the JSON holds "  你好 world \n" with an escaped newline, so
    // the expected "你好 world" shows that the text is trimmed. The line on standard error must not
    // disturb a run that exits with 0.
    installation.setPython("#!/bin/sh\n"
                           "for a in \"$@\"; do echo \"$a\"; done > '" + installation.record("args").string() + "'\n"
                           "pwd -P > '" + installation.record("cwd").string() + "'\n"
                           "env > '" + installation.record("env").string() + "'\n"
                           "echo 'loading model...' >&2\n"
                           "printf '{\"text\": \"  你好 world \\\\n\", \"lang\": \"zh\"}\\n'\n");
    Environment environment{{"PATH", "/usr/bin:/bin"},
                            {"LANG", "C.UTF-8"},
                            {"KESTROVA_DEEPSEEK_API_KEY", "secret"},
                            {"KESTROVA_RESOURCES_DIR", "/somewhere"}};
    auto transcriber = transcriberFor(installation, environment);
    const auto configuration = installation.configuration(SpeechRecognitionLanguage::englishUS, false, 3);

    EXPECT_EQ(transcribe(installation, transcriber, configuration), "你好 world");

    // Built by the same configuration, so this proves the arguments arrive complete and in order,
    // not that they are the right ones.
    const auto expected = configuration.pythonArguments(installation.scriptPath(), installation.root() / "audio.wav");
    EXPECT_EQ(testing::readLines(installation.record("args")), expected);
    // `pwd -P` resolves symbolic links, so the expected folder must be made canonical too, or a
    // linked temporary folder would fail the comparison.
    EXPECT_EQ(testing::readLines(installation.record("cwd")).at(0),
              std::filesystem::canonical(installation.base()).string());
    auto env = testing::readLines(installation.record("env"));
    EXPECT_NE(std::find(env.begin(), env.end(), "LANG=C.UTF-8"), env.end());
    // rfind with position 0 can match only at the start of the line, so npos means the variable
    // lacks the prefix. The app's own settings, keys among them, must not reach the child, while
    // LANG passes through.
    for (const auto& line : env) EXPECT_EQ(line.rfind("KESTROVA_", 0), std::string::npos) << line;
}

TEST(SenseVoiceCommandTranscriber, TurnsAFailedRunIntoItsError) {
    struct Case {
        const char* name;
        std::string script;
        std::int32_t status;
        std::string errorOutput;
        std::string englishDescription;
    };
    // The error keeps standard error as written, trailing newline included, while the description
    // trims it and shows "-" if nothing is left. Output that isn't UTF-8 becomes an empty string.
    // A child killed by SIGKILL, signal 9, reports 128 + 9 = 137, as a shell would.
    const Case cases[] = {
        {"traceback", "printf 'Traceback (most recent call last):\\n  boom\\n' >&2; exit 2", 2,
         "Traceback (most recent call last):\n  boom\n",
         "SenseVoice exited with code 2: Traceback (most recent call last):\n  boom"},
        {"silent failure", "exit 1", 1, "", "SenseVoice exited with code 1: -"},
        {"only blank error output", "printf '  \\n' >&2; exit 7", 7, "  \n", "SenseVoice exited with code 7: -"},
        {"error output not UTF-8", "printf '\\377\\376' >&2; exit 3", 3, "", "SenseVoice exited with code 3: -"},
        {"killed by a signal", "kill -KILL $$", 137, "", "SenseVoice exited with code 137: -"},
    };
    for (const auto& c : cases) {
        SenseVoiceTestInstallation installation;
        installation.setPython("#!/bin/sh\n" + c.script + "\n");
        auto transcriber = transcriberFor(installation);
        try {
            transcribe(installation, transcriber, installation.configuration());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SenseVoiceCommandTranscriber::Error& error) {
            EXPECT_EQ(error, SenseVoiceCommandTranscriber::Error::processFailed(c.status, c.errorOutput)) << c.name;
            EXPECT_EQ(error.errorDescription(VoiceInterfaceLanguage::english), c.englishDescription) << c.name;
            EXPECT_EQ(std::string(error.what()), c.englishDescription) << c.name;
        }
    }
}

TEST(SenseVoiceCommandTranscriber, ReportsTheStatusOfAChildEndedAtQuitOrByASignal) {
    using Ending = ChildProcessResult::Ending;
    struct Case {
        const char* name;
        Ending ending;
        int exitStatus;
        int signal;
        std::int32_t reported;
    };
    // A non-zero signal gives 128 plus its number, so SIGTERM, 15, becomes 143; otherwise the exit
    // status is reported. The ending alone doesn't decide: of the two cancelled children, the one
    // that exited by itself keeps its 3.
    const Case cases[] = {
        {"exited with a status", Ending::exited, 2, 0, 2},
        {"killed by a signal", Ending::signalled, 0, SIGKILL, 128 + SIGKILL},
        {"terminated at quit", Ending::cancelled, 0, SIGTERM, 128 + SIGTERM},
        {"exited by itself on the quit's SIGTERM", Ending::cancelled, 3, 0, 3},
        {"killed at a time limit", Ending::timedOut, 0, SIGKILL, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        ChildProcessResult result;
        result.ending = c.ending;
        result.exitStatus = c.exitStatus;
        result.signal = c.signal;
        result.standardError = "why";
        try {
            SenseVoiceCommandTranscriber::transcribedText(result);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SenseVoiceCommandTranscriber::Error& error) {
            EXPECT_EQ(error, SenseVoiceCommandTranscriber::Error::processFailed(c.reported, "why")) << c.name;
        }
    }
}

TEST(SenseVoiceCommandTranscriber, RunsTheSameFilesItCheckedWhenGivenRelativePaths) {
    SenseVoiceTestInstallation installation;
    // The child works in the SenseVoice folder, where the same relative paths name other files: decoys.
    installation.setPython("#!/bin/sh\nprintf '{\"text\": \"%s %s\"}' \"$(cat \"$1\")\" \"$(cat \"$7\")\"\n");
    std::filesystem::create_directories(installation.record("work"));
    // Both folders get the same file names with different contents, so the text tells which were
    // opened: relative paths handed on unchanged would give "decoy-script decoy-audio".
    for (const auto& [folder, prefix] : {std::pair{installation.record("work"), std::string("checked")},
                                         std::pair{installation.base(), std::string("decoy")}}) {
        std::ofstream(folder / "script.py") << prefix + "-script";
        std::ofstream(folder / "audio.wav") << prefix + "-audio";
    }
    // The working directory belongs to the whole process, so it is restored even if the test
    // throws. The member initialiser saves the old folder before the constructor body changes it.
    // Being declared after the installation, this object is destroyed first, and the process
    // leaves the folder before the installation goes.
    struct WorkingDirectory {
        std::filesystem::path previous = std::filesystem::current_path();
        explicit WorkingDirectory(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
        ~WorkingDirectory() { std::filesystem::current_path(previous); }
    } inWork(installation.record("work"));
    SenseVoiceCommandTranscriber transcriber({{"PATH", "/usr/bin:/bin"}}, {"script.py"});
    EXPECT_EQ(testing::runAwaitable(transcriber.transcribe("audio.wav", installation.configuration())),
              "checked-script checked-audio");
}

TEST(SenseVoiceCommandTranscriber, PassesOnTheOutputReadersError) {
    // Not JSON, no text field, text of the wrong type, and nothing at all. The child exits with 0
    // each time, so the reader's own error type must come through instead of processFailed. The
    // outputs may not contain a single quote, which would end the shell's quoting.
    for (const std::string output : {"not json", "{\"transcript\": \"x\"}", "{\"text\": 3}", ""}) {
        SenseVoiceTestInstallation installation;
        installation.setPython("#!/bin/sh\nprintf '%s' '" + output + "'\n");
        auto transcriber = transcriberFor(installation);
        EXPECT_THROW(transcribe(installation, transcriber, installation.configuration()),
                     SenseVoiceTranscriptionOutput::Error)
            << output;
    }
}

TEST(SenseVoiceCommandTranscriber, DescribesEachErrorInTheInterfaceLanguage) {
    using Error = SenseVoiceCommandTranscriber::Error;
    struct Case {
        Error error;
        std::string english;
    };
    const Case cases[] = {
        {Error::missingPython("/b/.venv/bin/python"), "SenseVoice Python not found at /b/.venv/bin/python."},
        {Error::missingModel("/b/m/tokens.txt"), "SenseVoice model not found at /b/m/tokens.txt."},
        {Error::missingScript(), "SenseVoice script is missing from the app bundle."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(VoiceInterfaceLanguage::english), c.english);
        EXPECT_NE(c.error.errorDescription(VoiceInterfaceLanguage::simplifiedChinese), c.english);
    }
    // Equality covers the path and the status as well as the kind; the comparisons with
    // processFailed above depend on that.
    EXPECT_NE(Error::missingModel("/a"), Error::missingModel("/b"));
    EXPECT_NE(Error::processFailed(1, "x"), Error::processFailed(2, "x"));
}

TEST(SenseVoiceCommandTranscriber, LooksForTheScriptOutsideTheResourcesOnlyInDeveloperBuilds) {
    const Environment environment{{"KESTROVA_RESOURCES_DIR", "/opt/kestrova/Resources"}};
    const std::filesystem::path script = SenseVoiceCommandTranscriber::scriptFileName;
    // The source and working folders are passed in but must be ignored here. In a developer build
    // they follow the resources folder, the working folder ahead of the source folder.
    EXPECT_EQ(SenseVoiceCommandTranscriber::scriptCandidates(environment, false, "/src", "/work"),
              (std::vector<std::filesystem::path>{"/opt/kestrova/Resources" / script}));
    EXPECT_EQ(SenseVoiceCommandTranscriber::scriptCandidates(environment, true, "/src", "/work"),
              (std::vector<std::filesystem::path>{"/opt/kestrova/Resources" / script, "/work/Resources" / script,
                                                  "/src/Resources" / script}));

    SenseVoiceTestInstallation installation;
    const auto second = installation.root() / "second.py";
    const auto third = installation.root() / "third.py";
    std::ofstream(second) << "";
    std::ofstream(third) << "";
    // Two candidates exist, so the result shows that the earliest existing one wins; an empty file
    // is enough. With none present the answer is nullopt, not an error.
    SenseVoiceCommandTranscriber transcriber({}, {installation.root() / "absent.py", second, third});
    EXPECT_EQ(transcriber.findScript(), second);
    EXPECT_EQ(SenseVoiceCommandTranscriber({}, {installation.root() / "absent.py"}).findScript(), std::nullopt);
}

TEST(SenseVoiceCommandTranscriber, BundlesItsScriptWithTheResources) {
    // The build copies Resources beside the program; the standard lookup must find the script there first.
    const auto candidates = SenseVoiceCommandTranscriber::standardScriptCandidates();
    // Has to be an ASSERT: front() on an empty vector is undefined, so the test must stop here.
    ASSERT_FALSE(candidates.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(candidates.front())) << candidates.front();
}

} // namespace
} // namespace kestrova
