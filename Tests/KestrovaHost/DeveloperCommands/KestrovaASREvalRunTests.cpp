/*
 * Runs the ASR evaluation command in a temporary working folder and checks the files it leaves,
 * its console lines and its exit status. The fixture lays out the script, manifest, dictionary and
 * environment that the command reads, and a fake transcribe records what would have been sent.
 * Most tests go through the eval entry point, which returns 2 for refusals and for runs with
 * failed entries. Two tests swap the fake for the real client and point it at a loopback server.
 * Changes to the environment or the files must be made before the run starts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASREvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"
#include "Support/LoopbackRecognizerServer.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

// A working folder with the run-record script, a manifest over the fixture's recordings and a dictionary
// snapshot; the recogniser is a fake that records what it was sent.
class ASREvalRunFixture : public ::testing::Test {
protected:
    // Builds a complete working setup, so a test only has to break the one thing it is about.
    void SetUp() override {
        setConsole(captured);
        std::filesystem::create_directories(work() / "scripts");
        // The script is looked for under the working folder, so it is copied there and then made
        // executable.
        std::filesystem::copy_file(source() / "scripts/eval_run_metadata.py", work() / "scripts/eval_run_metadata.py");
        ::chmod((work() / "scripts/eval_run_metadata.py").c_str(), 0755);
        std::filesystem::copy_file(source() / "Tests/EvalDataset/dictionary.json", work() / "dictionary.json");
        // The recording with the wrong sample rate sits between two good ones, which shows whether
        // the run goes on after a failure.
        writeManifest(R"({"entries":[
            {"id":"zh-001","audio":"zh/zh-001.wav","humanReviewed":true},
            {"id":"en-44k","audio":"rate44k/en-44k.wav","humanReviewed":true},
            {"id":"en-001","audio":"en/en-001.wav","humanReviewed":true,"workflowIdentifier":"email-reply"}]})");
        // This assignment replaces the whole map, so it has to come before the single entries
        // below.
        environment = root.isolatedEnvironment();
        // PATH is taken from the real process, with a plain fallback, so that programs the run
        // starts can be found. The rest is fixed, which keeps the machine's own settings out of
        // the result.
        environment["PATH"] = environmentValue(processEnvironment(), "PATH").value_or("/usr/bin:/bin");
        environment["TMPDIR"] = root.path().string();
        environment["KESTROVA_TENCENT_ASR_APP_ID"] = "1300000000";
        environment["KESTROVA_TENCENT_ASR_SECRET_ID"] = "test-id";
        environment["KESTROVA_TENCENT_ASR_SECRET_KEY"] = "test-key";
        environment["KESTROVA_RISK_SECOND_PASS_ASR_V2"] = "0";
    }
    // Puts the standard console back, since the capture would otherwise stay installed after this
    // test.
    void TearDown() override { setConsole(std::make_shared<StandardConsole>()); }

    static std::filesystem::path source() { return kestrova::testing::buildPath(KESTROVA_SOURCE_TREE); }
    std::filesystem::path work() const { return root.path() / "work"; }
    // Overwrites the manifest that run() names, so calling this before run() is enough to change
    // the input.
    void writeManifest(const std::string& text) { std::ofstream(work() / "m.json", std::ios::trunc) << text; }

    // Built anew for each run() so that it carries the environment as the test has left it. The
    // credential file is never created and there is no bundled one, which leaves the environment
    // as the source of the keys. A second pass is reported as unavailable, and calling it anyway
    // would throw.
    KestrovaASREvalDependencies dependencies() {
        return {.transcribe =
                    [this](const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration) {
                        // Recorded before the result is made, so an empty list proves that nothing
                        // was sent.
                        sent.push_back(pcm.size());
                        wordInfo.push_back(configuration.wordInfo);
                        // Two seconds on the manual clock give exactly 2000 as the row's
                        // latencyMs.
                        clock.advance(2.0);
                        KestrovaFrozenASRResult result;
                        result.transcript = "今天下午三点开会";
                        result.revisionCount = 2;
                        // One segment with one timed word is enough to check how the boundary file
                        // writes words.
                        result.segments = {{.index = 0, .startTimeMs = 0, .endTimeMs = 1800, .text = "今天下午三点开会",
                                            .words = {{.text = "今天", .startTimeMs = 0, .endTimeMs = 400, .stableFlag = 1}}}};
                        return result;
                    },
                .secondPassAvailable = [] { return false; },
                .secondPass = [](const KestrovaFrozenPCM&) -> std::string { throw std::logic_error("not installed"); },
                .credentialFile = root.path() / "no-key-file.json",
                .bundledCredentialFile = std::nullopt,
                .clock = clock,
                .environment = environment,
                .userDefaults = defaults};
    }

    // Appends the extra arguments after the defaults, and the tests that pass their own --output
    // rely on the later value taking effect. Paths such as m.json and out/asr.jsonl are relative
    // to the working folder.
    int run(std::vector<std::string> extra) {
        std::vector<std::string> arguments{"kestrova", "--kestrova-eval", "asr", "--manifest", "m.json", "--audio-root",
                                           (source() / "Tests/EvalDataset").string(), "--dictionary", "dictionary.json",
                                           "--output", "out/asr.jsonl"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        KestrovaEvalTasks tasks;
        // The dependencies are built when the task is called, not when it is registered.
        tasks.asrEvaluation = [this](const std::vector<std::string>& args, const std::filesystem::path& cwd) {
            return KestrovaASREvalCommand::run(args, cwd, dependencies());
        };
        // The entry point returns an empty optional when it does not take the arguments. That
        // becomes -1, which no test expects, so it cannot be mistaken for a real status.
        return KestrovaEvalCommand::runIfRequested(arguments, work(), tasks, environment).value_or(-1);
    }

    std::shared_ptr<CapturingConsole> captured = std::make_shared<CapturingConsole>();
    testing::TemporaryDirectory root;
    Environment environment;
    InMemoryUserDefaults defaults;
    ManualClock clock;
    // Grows over the whole test and is never cleared, so a check for empty after several runs
    // covers them all.
    std::vector<std::size_t> sent;
    std::vector<bool> wordInfo;
};

TEST_F(ASREvalRunFixture, The44kRecordingFailsOnlyItsOwnRow) {
    // One failed row makes the status 2, although the other rows and the run record are still
    // written.
    EXPECT_EQ(run({"--boundary-output", "out/boundaries.jsonl", "--confirm-live-api-costs"}), 2);
    ASSERT_EQ(sent.size(), 2u) << "the 44.1 kHz recording is never sent";
    EXPECT_EQ(wordInfo, (std::vector<bool>{true, true})) << "word timing is asked for with a boundary file";
    // Rows keep the manifest's order, and the failed one stays in its place with an error instead
    // of a transcript. Its latency is 0 because the file was refused before the recogniser was
    // called.
    EXPECT_EQ(filesystem::readFile(work() / "out/asr.jsonl"),
              std::optional<std::string>(
                  "{\"audio\":\"zh/zh-001.wav\",\"id\":\"zh-001\",\"latencyMs\":2000,\"transcript\":\"今天下午三点开会\"}\n"
                  "{\"audio\":\"rate44k/en-44k.wav\",\"errorMessage\":\"en-44k.wav 必须是 16kHz / mono / PCM16 WAV\","
                  "\"errorType\":\"KestrovaEvalCommandError\",\"id\":\"en-44k\",\"latencyMs\":0}\n"
                  "{\"audio\":\"en/en-001.wav\",\"id\":\"en-001\",\"latencyMs\":2000,\"transcript\":\"今天下午三点开会\"}\n"));
    const auto boundaries = filesystem::readFile(work() / "out/boundaries.jsonl").value_or("");
    // One line for each of the two transcribed entries; the failed entry adds none.
    EXPECT_EQ(std::count(boundaries.begin(), boundaries.end(), '\n'), 2);
    EXPECT_NE(boundaries.find("\"words\":[{\"endTimeMs\":400,\"stableFlag\":1,\"startTimeMs\":0,\"text\":\"今天\"}]"),
              std::string::npos);
    const auto record = json::parse(filesystem::readFile(work() / "out/asr.jsonl.run.json").value_or("")).value_or(nullptr);
    EXPECT_EQ(record["errorCount"], 1);
    EXPECT_EQ(record["model"], "16k_zh_en");
    const auto dictionaryBytes = filesystem::readFile(work() / "dictionary.json").value_or("");
    // The hash covers the file's bytes as they are on disk, so even a change of white space in the
    // dictionary gives another value.
    EXPECT_EQ(record["config"]["dictionarySHA256"], crypto::hex(crypto::sha256(dictionaryBytes)));
    EXPECT_EQ(record["config"]["dictionaryTermCount"], 1);
    // Progress counts the failed entry too, so it reaches 3 / 3. The line with the run metadata
    // path does not appear here, unlike in a run without failures.
    EXPECT_EQ(captured->outputLines(),
              (std::vector<std::string>{"ASR 预测进度：1 / 3", "ASR 预测进度：2 / 3", "ASR 预测进度：3 / 3"}));
    // The failure is reported when the entry is handled, and the summary with the number of
    // failures comes last.
    EXPECT_EQ(captured->errorLines(),
              (std::vector<std::string>{"ASR 条目 en-44k 失败：en-44k.wav 必须是 16kHz / mono / PCM16 WAV",
                                        "评测预测生成失败：ASR 预测有 1 条失败；运行身份证会阻止发布评分"}));
}

// The cases share one working folder, and some build on the state left by the one before. The
// missing dictionary is recreated by the next row, and the link to the device comes last, because
// writing through it would not make a regular file again.
TEST_F(ASREvalRunFixture, RefusalsComeBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::string manifest; // empty: the default one
        std::function<void()> prepare;
        std::string error;
    };
    // The task's own message follows this prefix, which is absent from the refusal for a missing
    // confirmation at the end.
    const std::string prefix = "评测预测生成失败：";
    const Case cases[] = {
        {"empty", R"({"entries":[]})", [] {}, prefix + "ASR manifest 为空或包含未人工复核/缺字段条目"},
        {"unreviewed and duplicate",
         R"({"entries":[{"id":"a","audio":"x.wav","humanReviewed":false},{"id":"a","audio":"y.wav","humanReviewed":true}]})",
         [] {}, prefix + "ASR manifest 为空或包含未人工复核/缺字段条目"},
        {"duplicate", R"({"entries":[{"id":" ","audio":"x.wav","humanReviewed":true},{"id":" ","audio":"y.wav","humanReviewed":true}]})",
         [] {}, prefix + "ASR manifest 包含重复 ID"},
        {"leaves the audio root", R"({"entries":[{"id":"a","audio":"../../etc/passwd","humanReviewed":true}]})", [] {},
         prefix + "a 的 audio 路径超出音频目录：../../etc/passwd"},
        {"missing dictionary", "", [this] { std::filesystem::remove(work() / "dictionary.json"); },
         prefix + "词典快照不存在：dictionary.json"},
        {"undecodable dictionary", "", [this] { std::ofstream(work() / "dictionary.json") << "{\"terms\":"; },
         prefix + "词典快照无法解码：dictionary.json"},
        {"dictionary that is a device",
         "",
         [this] {
             // /dev/zero never reaches an end, so reading it would not stop. The command has to
             // notice that it is not a regular file before it reads.
             std::filesystem::remove(work() / "dictionary.json");
             std::filesystem::create_symlink("/dev/zero", work() / "dictionary.json");
         },
         prefix + "cannot read " + (work() / "dictionary.json").string() + ": not a regular file: Invalid argument"},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so that the comparison below sees the lines of one run only.
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        // Rows about the dictionary leave the manifest empty and get this valid one, so that the
        // check under test is reached.
        writeManifest(c.manifest.empty() ? R"({"entries":[{"id":"a","audio":"zh/zh-001.wav","humanReviewed":true}]})"
                                         : c.manifest);
        c.prepare();
        EXPECT_EQ(run({"--confirm-live-api-costs"}), 2) << c.name;
        EXPECT_EQ(captured->errorLines(), std::vector<std::string>{c.error}) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name;
        // Not even the output folder may be created, since a refused run must leave no trace that
        // looks like a result.
        EXPECT_FALSE(std::filesystem::exists(work() / "out")) << c.name;
    }

    // Without the confirmation nothing is read at all: a missing manifest makes no difference.
    captured = std::make_shared<CapturingConsole>();
    setConsole(captured);
    // With the manifest gone, any attempt to read it would give a different message from the one
    // expected.
    std::filesystem::remove(work() / "m.json");
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(captured->errorLines(),
              std::vector<std::string>{"未提供 --confirm-live-api-costs；没有读取 ASR 凭据或发起 API 请求。"});
}

// No output may replace an input of the run or another output, however it is spelt; nothing is sent or written.
TEST_F(ASREvalRunFixture, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
    // The target is relative to the link's own folder, so writing through the link would change
    // the real dictionary.
    std::filesystem::create_symlink("dictionary.json", work() / "dictionary-link.json");
    // The folder has to exist for snapshots/../m.json to resolve on the file system. The text of
    // that path differs from m.json although both name one file.
    std::filesystem::create_directories(work() / "snapshots");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    };
    // In the last row neither output exists yet, so the comparison must also work for paths
    // without a file behind them.
    const Case cases[] = {
        {"predictions over the dictionary", {"--output", "dictionary.json"}, "--output 与 --dictionary"},
        {"predictions over the manifest", {"--output", "snapshots/../m.json"}, "--output 与 --manifest"},
        {"boundaries over the dictionary through a link", {"--boundary-output", "dictionary-link.json"},
         "--boundary-output 与 --dictionary"},
        {"boundaries over the predictions", {"--boundary-output", "out/asr.jsonl"}, "--output 与 --boundary-output"},
    };
    // Contents are kept from before the runs, so that an input that was emptied or overwritten is
    // noticed, not only one that was deleted.
    const auto dictionary = filesystem::readFile(work() / "dictionary.json").value_or("");
    const auto manifest = filesystem::readFile(work() / "m.json").value_or("");
    for (const auto& c : cases) {
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        auto arguments = c.arguments;
        arguments.push_back("--confirm-live-api-costs");
        EXPECT_EQ(run(arguments), 2) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name;
        EXPECT_EQ(filesystem::readFile(work() / "dictionary.json").value_or(""), dictionary) << c.name;
        EXPECT_EQ(filesystem::readFile(work() / "m.json").value_or(""), manifest) << c.name;
        // Replacing the link with a regular file would leave the dictionary itself intact, so the
        // link is checked separately.
        EXPECT_TRUE(std::filesystem::is_symlink(work() / "dictionary-link.json")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(work() / "out")) << c.name;
        ASSERT_EQ(captured->errorLines().size(), 1u) << c.name;
        EXPECT_NE(captured->errorLines()[0].find(c.message), std::string::npos) << captured->errorLines()[0];
    }
}

TEST_F(ASREvalRunFixture, IncompleteKeysStopTheRunBeforeTheFirstEntry) {
    // The other two values stay set, which makes the credentials incomplete rather than absent.
    environment.erase("KESTROVA_TENCENT_ASR_SECRET_KEY");
    EXPECT_EQ(run({"--confirm-live-api-costs"}), 2);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(captured->errorLines().size(), 1u);
    // The message has to name the missing part, while the value of the identifier that is present
    // must not be shown.
    EXPECT_NE(captured->errorLines().front().find("SecretKey"), std::string::npos) << captured->errorLines().front();
    EXPECT_EQ(captured->errorLines().front().find("test-id"), std::string::npos) << "no key in the output";
}

// The recogniser's own refusal reaches the row and standard error with its code and message, and is not mistaken
// for a bad manifest.
TEST_F(ASREvalRunFixture, TheRecognisersOwnErrorCodeAndMessageAreKept) {
    using Server = testing::LoopbackRecognizerServer;
    Server server;
    server.setDefaultScript(
        {{Server::Step::reply(Server::Step::Trigger::afterAudioFrames, Server::errorReply(4002, "authentication failed"), 1)}});
    // A single entry gives a single output line, which lets the whole file be parsed as one JSON
    // value below.
    writeManifest(R"({"entries":[{"id":"zh-001","audio":"zh/zh-001.wav","humanReviewed":true}]})");
    auto deps = dependencies();
    // Replaces only the fake transcription with the real client; clock, environment and the other
    // dependencies stay as the fixture made them. The server is captured by reference and must
    // live until the run is over.
    deps.transcribe = [&server](const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration) {
        KestrovaFrozenTencentASRClient::Options options;
        options.endpoint = KestrovaFrozenTencentASRClient::Options::Endpoint{"ws", "127.0.0.1", server.port()};
        return KestrovaFrozenTencentASRClient::transcribe(pcm, configuration, options);
    };
    KestrovaEvalTasks tasks;
    tasks.asrEvaluation = [&deps](const std::vector<std::string>& args, const std::filesystem::path& cwd) {
        return KestrovaASREvalCommand::run(args, cwd, deps);
    };
    const std::vector<std::string> arguments{"kestrova", "--kestrova-eval", "asr", "--manifest", "m.json", "--audio-root",
                                             (source() / "Tests/EvalDataset").string(), "--dictionary", "dictionary.json",
                                             "--output", "out/asr.jsonl", "--confirm-live-api-costs"};
    // Goes through the entry point instead of run(), because run() builds its own dependencies and
    // would use the fake again.
    EXPECT_EQ(KestrovaEvalCommand::runIfRequested(arguments, work(), tasks, environment), 2);

    auto row = json::parse(filesystem::readFile(work() / "out/asr.jsonl").value_or("")).value_or(nullptr);
    // The code is a field of its own as well as part of the message, so a reader of the rows need
    // not parse text to get it.
    EXPECT_EQ(row["errorCode"], 4002);
    EXPECT_EQ(row["errorMessage"], "腾讯云 ASR 返回错误码 4002：authentication failed");
    // This type differs from the KestrovaEvalCommandError of a bad recording, so the rows tell a
    // refusal by the recogniser from a local one.
    EXPECT_EQ(row["errorType"], "KestrovaFrozenASRServerError");
    EXPECT_FALSE(row.contains("transcript"));
    EXPECT_EQ(captured->errorLines(),
              (std::vector<std::string>{"ASR 条目 zh-001 失败：腾讯云 ASR 返回错误码 4002：authentication failed",
                                        "评测预测生成失败：ASR 预测有 1 条失败；运行身份证会阻止发布评分"}));
}

TEST_F(ASREvalRunFixture, TheFixtureAgainstTheLoopbackRecogniser) {
    using Server = testing::LoopbackRecognizerServer;
    Server server;
    // The text comes in the first reply, padded with spaces, and the second reply ends the
    // recognition. The row must hold the text without the padding.
    server.setDefaultScript({{Server::Step::reply(Server::Step::Trigger::onEnd, Server::sliceReply(2, 0, " 识别结果 ")),
                              Server::Step::reply(Server::Step::Trigger::onEnd, Server::finalReply())}});
    // Set before dependencies() takes the environment, since the signature checks below depend on
    // the key the run signs with.
    environment["KESTROVA_TENCENT_ASR_SECRET_KEY"] = "loopback-secret-key";
    // SetUp has already written m.json, and without this option copy_file would fail on the
    // existing file.
    std::filesystem::copy_file(source() / "Tests/EvalDataset/manifest.json", work() / "m.json",
                               std::filesystem::copy_options::overwrite_existing);
    auto deps = dependencies();
    deps.transcribe = [&server](const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration) {
        KestrovaFrozenTencentASRClient::Options options;
        options.endpoint = KestrovaFrozenTencentASRClient::Options::Endpoint{"ws", "127.0.0.1", server.port()};
        return KestrovaFrozenTencentASRClient::transcribe(pcm, configuration, options);
    };
    const std::vector<std::string> arguments{"kestrova", "--kestrova-eval", "asr", "--manifest", "m.json", "--audio-root",
                                             (source() / "Tests/EvalDataset").string(), "--dictionary", "dictionary.json",
                                             "--output", "out/asr.jsonl", "--confirm-live-api-costs"};
    // Calls the command directly, without the entry point around it, and expects 0 because no
    // entry fails.
    EXPECT_EQ(KestrovaASREvalCommand::run(arguments, work(), deps), 0);
    // Four connections and four rows: a new connection is opened for each entry instead of one
    // being reused.
    ASSERT_EQ(server.connectionCount(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(server.connection(i).signatureValid) << i;
    const auto rows = filesystem::readFile(work() / "out/asr.jsonl").value_or("");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4);
    // Searching the whole file for the key covers the four rows at once, since only failed rows
    // carry it.
    EXPECT_EQ(rows.find("errorType"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\"transcript\":\"识别结果\""), std::string::npos) << rows;
    EXPECT_TRUE(std::filesystem::exists(work() / "out/asr.jsonl.run.json"));
    const auto out = (work() / "out/asr.jsonl").string();
    // After a run without failures the last line on standard output gives the path of the run
    // record, which is the full output path with .run.json added.
    EXPECT_EQ(captured->outputLines().back(), "Run metadata：" + out + ".run.json");
}

} // namespace
} // namespace kestrova
