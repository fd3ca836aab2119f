/*
 * Checks createRunMetadata, which runs scripts/eval_run_metadata.py from the working folder to
 * describe a predictions file. Two tests install small Python scripts of their own, one that
 * records how it was called and several that end in chosen ways; the last test runs the
 * repository's script and reads the record it writes. The fixture prepares the inputs and the
 * environment, create() makes the call, and failure() turns its exception into a message to
 * compare.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using testing::TemporaryDirectory;

// A working folder with a scripts/eval_run_metadata.py of the test's choosing and a private TMPDIR.
class RunMetadataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "work/scripts");
        std::filesystem::create_directories(root.path() / "tmp");
        environment = root.isolatedEnvironment();
        // The folder starts empty and belongs to this test, so whatever is in it after a call was
        // left behind by that call.
        environment["TMPDIR"] = (root.path() / "tmp").string();
        // The isolated environment still needs the real search path, or python3 might not be found
        // where it is installed outside the usual folders.
        environment["PATH"] = environmentValue(processEnvironment(), "PATH").value_or("/usr/bin:/bin");
        manifest = work() / "manifest.json";
        predictions = work() / "out/p.jsonl";
        { std::ofstream(manifest) << R"({"entries":[]})"; }
        std::filesystem::create_directories(predictions.parent_path());
        { std::ofstream(predictions) << "{\"id\":\"a\"}\n"; }
    }

    std::filesystem::path work() const { return root.path() / "work"; }
    std::filesystem::path script() const { return work() / "scripts/eval_run_metadata.py"; }

    // The imports are put in front so the bodies in the tests can stay short. The inner block
    // closes the stream before the mode is changed, so the script is complete on disk when it
    // runs.
    void installScript(const std::string& body, bool executable = true) {
        { std::ofstream(script()) << "import os, sys, json\n" << body; }
        ::chmod(script().c_str(), executable ? 0755 : 0644);
    }

    void create(std::int64_t errorCount = 0, std::map<std::string, json::JSON> configuration = {}) {
        KestrovaEvalCommand::createRunMetadata("asr", "candidate", manifest, predictions, "tencent", "16k_zh_en",
                                               configuration, errorCount, std::nullopt, work(), environment, defaults);
    }

    // Empty means the call succeeded. Only the command's own error type is caught, and its kind is
    // checked here for all callers; another exception escapes and fails the test.
    std::optional<std::string> failure(std::int64_t errorCount = 0) {
        try {
            create(errorCount);
        } catch (const KestrovaEvalCommandError& error) {
            EXPECT_EQ(error.kind(), KestrovaEvalCommandError::Kind::metadataFailed);
            return error.what();
        }
        return std::nullopt;
    }

    bool temporaryFoldersLeft() const { return !std::filesystem::is_empty(root.path() / "tmp"); }

    TemporaryDirectory root;
    Environment environment;
    InMemoryUserDefaults defaults;
    std::filesystem::path manifest;
    std::filesystem::path predictions;
};

TEST_F(RunMetadataFixture, HandsTheScriptItsArgumentsAndInputs) {
    // The script copies what it was given next to the predictions, then the folder is checked to be gone.
    installScript(R"(
args = sys.argv
flags = json.load(open(args[args.index("--feature-flags-json") + 1]))
config = json.load(open(args[args.index("--config-json") + 1]))
json.dump({"argv": args, "cwd": os.getcwd(), "flags": flags, "config": config,
           "inputs": os.path.dirname(args[args.index("--config-json") + 1])}, open("captured.json", "w"))
)");
    // Set before create(), because the switch is read from the environment passed to that call;
    // the flags must then show contextualTerminologyV2 as false.
    environment["KESTROVA_CONTEXTUAL_TERMINOLOGY_V2"] = "0";
    // The null value has to arrive as a null in the config file, not as a missing key.
    create(0, {{"fixedTemperature", nullptr}, {"maxOutputTokens", 900}, {"baseURLHost", "api.example.test"}});
    const auto captured = json::parse(filesystem::readFile(work() / "captured.json").value_or("")).value_or(nullptr);
    ASSERT_TRUE(captured.is_object());
    const auto& argv = captured["argv"];
    // sys.argv leaves out the interpreter: the script, "create" and nine options with their values
    // make 20.
    ASSERT_EQ(argv.size(), 20u) << "21 texts with python3 itself";
    // The name of the input folder differs from run to run, so the expected arguments are built
    // from the one the script reported.
    const std::string inputs = captured["inputs"];
    const std::vector<std::string> expected{script().string(), "create", "--task", "asr", "--system-name",
                                            "candidate", "--manifest", manifest.string(), "--predictions",
                                            predictions.string(), "--provider", "tencent", "--model", "16k_zh_en",
                                            "--feature-flags-json", inputs + "/feature-flags.json", "--config-json",
                                            inputs + "/config.json", "--error-count", "0"};
    EXPECT_EQ(argv.get<std::vector<std::string>>(), expected);
    // The script also relies on this folder itself, since it writes captured.json by a relative
    // name.
    EXPECT_EQ(captured["cwd"], work().string());
    EXPECT_TRUE(std::filesystem::path(inputs).filename().string().starts_with("KestrovaEvalMetadata-"));
    EXPECT_EQ(std::filesystem::path(inputs).filename().string().size(), std::string("KestrovaEvalMetadata-").size() + 36);
    EXPECT_EQ(captured["flags"].size(), 10u);
    EXPECT_EQ(captured["flags"]["contextualTerminologyV2"], false) << "the environment switch is honoured";
    EXPECT_EQ(captured["config"], (json::JSON{{"baseURLHost", "api.example.test"}, {"fixedTemperature", nullptr},
                                              {"maxOutputTokens", 900}}));
    EXPECT_FALSE(temporaryFoldersLeft());
}

TEST_F(RunMetadataFixture, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        std::optional<std::string> script; // none: no script at all
        bool executable;
        std::optional<std::string> expected;
    };
    // Error text is trimmed, so the reason loses its leading spaces and its newline, while text of
    // blanks alone falls back to the general message, as does a script killed without a word. One
    // MiB is more than a pipe normally holds: a caller that drained only one pipe, or waited for
    // the exit first, would leave the script blocked in its write.
    const Case cases[] = {
        {"missing", std::nullopt, true, "找不到可执行的 scripts/eval_run_metadata.py"},
        {"not executable", "sys.exit(0)\n", false, "找不到可执行的 scripts/eval_run_metadata.py"},
        {"blank error", "sys.stderr.write('  \\n \\n'); sys.exit(3)\n", true, "运行身份证创建失败"},
        {"reason", "sys.stderr.write('   manifest hash mismatch\\n'); sys.exit(1)\n", true, "manifest hash mismatch"},
        {"killed", "os.kill(os.getpid(), 9)\n", true, "运行身份证创建失败"},
        {"one MiB on both pipes", "sys.stdout.write('x' * 1048576); sys.stderr.write('y' * 1048576); sys.exit(0)\n",
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the script of the case before, so that "missing" really has none; removing a file
        // that is not there is no error.
        std::filesystem::remove(script());
        if (c.script) installScript(*c.script, c.executable);
        EXPECT_EQ(failure(), c.expected) << c.name;
        // The input folder must be gone after failures too, including a script that was killed.
        EXPECT_FALSE(temporaryFoldersLeft()) << c.name;
    }
}

TEST_F(RunMetadataFixture, RepositoryScriptWritesAPrivateRecordBesideThePredictions) {
    std::filesystem::remove(script());
    std::filesystem::copy_file(std::filesystem::path(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE)) / "scripts/eval_run_metadata.py", script());
    ::chmod(script().c_str(), 0755);
    // Two errors are passed in and must appear in the record, which is then not publishable.
    create(2, {{"timeoutSeconds", 30.0}});
    const auto record = work() / "out/p.jsonl.run.json";
    const auto parsed = json::parse(filesystem::readFile(record).value_or("")).value_or(nullptr);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["task"], "asr");
    EXPECT_EQ(parsed["errorCount"], 2);
    EXPECT_EQ(parsed["publishable"], false);
    // The fixture's predictions file has one line, and the script counts it from the file itself.
    EXPECT_EQ(parsed["predictions"]["rowCount"], 1);
    EXPECT_EQ(parsed["config"]["timeoutSeconds"], 30.0);
    EXPECT_EQ(parsed["featureFlags"].size(), 10u);
    struct stat info {};
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A predictions file that is gone makes the script fail with its reason.
    std::filesystem::remove(predictions);
    // This call passes an error count of 0, so the missing predictions file is what makes it fail.
    const auto message = failure();
    ASSERT_TRUE(message);
    // In the table above, a script's reason comes through without anything added, so this opening
    // is the repository script's own wording. Only that part is compared, and the rest is left
    // open.
    EXPECT_NE(message->find("运行身份证创建失败："), std::string::npos);
}

} // namespace
} // namespace kestrova
