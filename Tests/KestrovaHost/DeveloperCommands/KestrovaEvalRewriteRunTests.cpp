/*
 * Runs the rewrite evaluation from the command line arguments to the files on disk, with a fake
 * rewrite service. The fixture's run() calls runIfRequested, whose task calls runRewrite, which
 * obtains the service from service(); the fake notes each request, advances the manual clock and
 * then answers, falls back or throws. Tests set failingRequest, fallbackRequest or hasKey before
 * run(), then compare the requests, the predictions, the run record and the console. The refusal
 * tests check that no request was sent and that nothing was written over an input.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalRewriteRun.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "EvalWorkFolder.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

// A working folder with the repository's run-record script and the fixture's rewrite manifest; the rewrite service
// is a fake that answers after `latencyMs` of the manual clock or fails the variants it is told to.
class RewriteRunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setConsole(captured);
        environment = testing::prepareEvalWorkFolder(root, work());
    }
    void TearDown() override { setConsole(std::make_shared<StandardConsole>()); }

    std::filesystem::path work() const { return root.path() / "work"; }

    // Sets the rewrite task alone, since these tests ask for no other. The lambdas hold the
    // fixture's pointer, so they see whatever a test sets before run(). The run is given the clock
    // that the fake advances, which is how the fake's delay turns into latencies in the rows.
    KestrovaEvalTasks tasks() {
        KestrovaEvalTasks tasks;
        tasks.rewriteEvaluation = [this](const KestrovaEvalRewriteOptions& options, const std::filesystem::path& cwd) {
            KestrovaEvalCommand::runRewrite(options, cwd,
                                 {.loadService = [this] { return service(); }, .clock = clock,
                                  .environment = environment, .userDefaults = defaults});
        };
        return tasks;
    }

    // Copies hasKey when the run asks for the service, so a test has to set it before run(); the
    // request counters are read later, at each request.
    KestrovaEvalRewriteService service() {
        loads += 1;
        return {.providerID = "deepseek",
                .model = "deepseek-chat",
                .hasAPIKey = hasKey,
                .rewrite =
                    [this](const std::string& text, VoiceOutputLanguage language, VoiceRewriteStyle style,
                           const VoiceRewriteContext& context) -> KestrovaEvalRewriteAnswer {
                        // The policy is asked while the request is under way, when the run's
                        // workflow hook is in place. The noted text therefore shows the workflow
                        // in force for that entry, for instance "work-chat" for rw-en-001.
                        const auto workflow = VoiceAppWorkflowPolicy::resolvedWorkflow(context);
                        requests.push_back(context.sessionID().value_or("?") + " " + std::string(rawValue(style)) +
                                           " " + std::string(rawValue(language)) + " " + workflow.identifier);
                        // These 42 ms are the latencyMs of 42 in the expected rows. The clock
                        // moves before the throw below, so a failed row carries the same latency.
                        clock.advance(0.042);
                        // The request has already been added, so the size is its own 1-based
                        // number and 0 matches none.
                        if (requests.size() == failingRequest) throw DeepSeekFinalRewriteError::httpError(500, "boom");
                        if (requests.size() == fallbackRequest) return {text.substr(0, 3), true};
                        // substr counts bytes, not characters: three bytes are the whole of "嗯" in
                        // UTF-8 but "um " in the English text. A longer Chinese cut must stay a
                        // multiple of three or the row would hold broken UTF-8.
                        return {"rewritten " + text.substr(0, 3)};
                    },
                .errorType = [](std::exception_ptr) { return std::string("DeepSeekFinalRewriteError"); },
                .safeConfiguration = [] {
                    return std::map<std::string, json::JSON>{{"baseURLHost", "gateway.example.test"},
                                                             {"fixedTemperature", nullptr}};
                }};
    }

    // The extra arguments follow the defaults, so tests that pass --manifest or --output again
    // rely on the later value winning. A result of -1 means the command did not see an evaluation
    // request, and it cannot be mistaken for status 0 or 2.
    int run(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"kestrova", "--kestrova-eval", "rewrite", "--manifest",
                                           "rewrite_manifest.json", "--output", "out/p.jsonl", "--confirm-live-api-costs"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return KestrovaEvalCommand::runIfRequested(arguments, work(), tasks(), environment).value_or(-1);
    }

    std::shared_ptr<CapturingConsole> captured = std::make_shared<CapturingConsole>();
    testing::TemporaryDirectory root;
    Environment environment;
    InMemoryUserDefaults defaults;
    ManualClock clock;
    std::vector<std::string> requests;
    std::size_t failingRequest = 0; // 1-based; 0: none fails
    std::size_t fallbackRequest = 0; // 1-based; 0: every answer is the model's
    bool hasKey = true;
    int loads = 0;
};

TEST_F(RewriteRunFixture, RowsPerVariantInOrderThenTheRecord) {
    EXPECT_EQ(run(), 0);
    // The first entry has two variants and the second has one, which makes three requests from two
    // entries.
    EXPECT_EQ(requests, (std::vector<std::string>{"rw-zh-001 calm simplifiedChinese general",
                                                  "rw-zh-001 standard simplifiedChinese general",
                                                  "rw-en-001 standard english work-chat"}))
        << "the manifest's workflow wins over the keyword rules (Mail would be email-reply)";
    // The last row is labelled "faithful" although its request went out with the style "standard":
    // the row keeps the variant name, not the style it was mapped to.
    EXPECT_EQ(filesystem::readFile(work() / "out/p.jsonl"),
              std::optional<std::string>(
                  "{\"id\":\"rw-zh-001\",\"latencyMs\":42,\"prediction\":\"rewritten 嗯\",\"variant\":\"calm\"}\n"
                  "{\"id\":\"rw-zh-001\",\"latencyMs\":42,\"prediction\":\"rewritten 嗯\",\"variant\":\"standard\"}\n"
                  "{\"id\":\"rw-en-001\",\"latencyMs\":42,\"prediction\":\"rewritten um \",\"variant\":\"faithful\"}\n"));
    const auto record = json::parse(filesystem::readFile(work() / "out/p.jsonl.run.json").value_or("")).value_or(nullptr);
    EXPECT_EQ(record["config"]["baseURLHost"], "gateway.example.test");
    EXPECT_EQ(record["config"]["fixedTemperature"], nullptr);
    EXPECT_EQ(record["provider"], "deepseek");
    const auto out = (work() / "out/p.jsonl").string();
    // Progress counts manifest entries, hence "2 / 2" after three requests.
    EXPECT_EQ(captured->outputLines(), (std::vector<std::string>{"Rewrite 预测进度：1 / 2", "Rewrite 预测进度：2 / 2",
                                                                 "Rewrite predictions：" + out,
                                                                 "Run metadata：" + out + ".run.json"}));
    EXPECT_FALSE(VoiceAppWorkflowPolicy::resolvedWorkflowProvider()) << "the hook is cleared after the run";
}

TEST_F(RewriteRunFixture, OneFailedRequestIsARowAndStatusTwo) {
    // The second request is the "standard" variant of rw-zh-001, so there is a good row before the
    // failure and another after it.
    failingRequest = 2;
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(requests.size(), 3u) << "the run goes on after a failure";
    const auto rows = filesystem::readFile(work() / "out/p.jsonl").value_or("");
    // A failed row has an errorType and no prediction key, so it cannot be read as an empty
    // answer.
    EXPECT_NE(rows.find("{\"errorType\":\"DeepSeekFinalRewriteError\",\"id\":\"rw-zh-001\",\"latencyMs\":42,\"variant\":\"standard\"}\n"),
              std::string::npos);
    // Status 2 does not mean the output is absent: the rows and the record are both there, and the
    // record counts the failure.
    const auto record = json::parse(filesystem::readFile(work() / "out/p.jsonl.run.json").value_or("")).value_or(nullptr);
    EXPECT_EQ(record["errorCount"], 1);
    EXPECT_EQ(captured->errorLines(),
              std::vector<std::string>{"评测预测生成失败：预测完成但有 1 条失败；运行身份证会阻止发布评分"});
    // The hook is reached through a static call, so one left set by a failed run would carry over
    // into later tests in this process.
    EXPECT_FALSE(VoiceAppWorkflowPolicy::resolvedWorkflowProvider());
}

// A text the quality checks put in place of the model's answer is said so in its row and counted in the record,
// which is then not publishable.
TEST_F(RewriteRunFixture, AProtectedFallbackIsMarkedAndCounted) {
    fallbackRequest = 2;
    // Unlike a failed request, a fallback leaves the status at 0; the row and the record are where
    // it shows.
    EXPECT_EQ(run(), 0);
    const auto rows = filesystem::readFile(work() / "out/p.jsonl").value_or("");
    EXPECT_NE(rows.find("{\"fallbackUsed\":true,\"id\":\"rw-zh-001\",\"latencyMs\":42,\"prediction\":\"嗯\",\"variant\":\"standard\"}\n"),
              std::string::npos)
        << rows;
    // Equal first and last positions mean one occurrence at most, and the check above has already
    // shown that there is one.
    EXPECT_EQ(rows.find("fallbackUsed"), rows.rfind("fallbackUsed")) << "only the fallback row carries the mark: " << rows;
    auto record = json::parse(filesystem::readFile(work() / "out/p.jsonl.run.json").value_or("")).value_or(nullptr);
    EXPECT_EQ(record["errorCount"], 0);
    EXPECT_EQ(record["fallbackCount"], 1);
    EXPECT_EQ(record["publishable"], false);
}

TEST_F(RewriteRunFixture, RefusedRunsSendNothingAndWriteNothing) {
    struct Case {
        const char* name;
        std::string manifest; // empty: the fixture
        bool key;
        std::string error;
    };
    // The three cases stop at different points: no entries, no key for a valid manifest, and an
    // entry without a required field. The last error names the place by its path,
    // entries[0].sourceText.
    const Case cases[] = {
        {"empty manifest", R"({"entries":[]})", true, "评测预测生成失败：Rewrite manifest 为空"},
        // The description in the interface language, not the case's identifier.
        {"missing key", "", false, "评测预测生成失败：" + DeepSeekFinalRewriteError::missingAPIKey().errorDescription()},
        {"bad shape", R"({"entries":[{"id":"x"}]})", true, "评测预测生成失败：manifest entries[0].sourceText: missing required value"},
    };
    for (const auto& c : cases) {
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        requests.clear();
        hasKey = c.key;
        // The manifest is written anew for each case because the one before replaced it. The
        // stream is a temporary, so it is flushed and closed at the end of this statement, before
        // run() reads the file.
        std::ofstream(work() / "rewrite_manifest.json", std::ios::trunc)
            << (c.manifest.empty()
                    ? filesystem::readFile(std::filesystem::path(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE)) / "Tests/EvalDataset/rewrite_manifest.json").value_or("")
                    : c.manifest);
        EXPECT_EQ(run(), 2) << c.name;
        EXPECT_TRUE(requests.empty()) << c.name;
        // No case in this test succeeds, so a predictions file found here can only come from a
        // refused run.
        EXPECT_FALSE(std::filesystem::exists(work() / "out/p.jsonl")) << c.name;
        EXPECT_EQ(captured->errorLines(), std::vector<std::string>{c.error}) << c.name;
        EXPECT_FALSE(VoiceAppWorkflowPolicy::resolvedWorkflowProvider()) << c.name;
    }
}

// The predictions file or its run record must never replace the manifest, however the two are spelt.
TEST_F(RewriteRunFixture, AnOutputThatIsTheManifestIsRefusedBeforeAnythingIsWritten) {
    const auto manifest = work() / "rewrite_manifest.json";
    const auto original = filesystem::readFile(manifest).value_or("");
    // The folder has to exist for "scripts/.." to resolve on disk.
    std::filesystem::create_directories(work() / "scripts");
    // The link's target is relative, so it is resolved from the folder that holds the link.
    std::filesystem::create_symlink("rewrite_manifest.json", work() / "manifest-link.json");
    // A hard link shares no path with the manifest, and resolving names does not bring the two
    // together; only the identity of the file shows that they are one.
    std::filesystem::create_hard_link(manifest, work() / "manifest-hard.json");
    // This serves the last case: with the output "p", the run record would be "p.run.json", which
    // is that case's manifest. The predictions path itself does not clash, so the record's path
    // needs a check of its own.
    std::filesystem::copy_file(manifest, work() / "p.run.json");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::filesystem::path input;
    };
    const Case cases[] = {
        {"the same path", {"--output", "rewrite_manifest.json"}, manifest},
        {"spelt through a folder and ..", {"--output", "scripts/../rewrite_manifest.json"}, manifest},
        {"a link to it", {"--output", "manifest-link.json"}, manifest},
        {"a hard link to it", {"--output", "manifest-hard.json"}, manifest},
        {"the run record over it", {"--manifest", "p.run.json", "--output", "p"}, work() / "p.run.json"},
    };
    for (const auto& c : cases) {
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        requests.clear();
        const auto before = filesystem::readFile(c.input).value_or("");
        EXPECT_EQ(run(c.arguments), 2) << c.name;
        EXPECT_TRUE(requests.empty()) << c.name;
        EXPECT_EQ(filesystem::readFile(c.input).value_or(""), before) << c.name;
        // Replacing the link with a regular file would leave the manifest's content intact, so
        // comparing contents alone would not notice it.
        EXPECT_TRUE(std::filesystem::is_symlink(work() / "manifest-link.json")) << c.name;
        ASSERT_EQ(captured->errorLines().size(), 1u) << c.name;
        EXPECT_NE(captured->errorLines()[0].find("拒绝覆盖评测输入"), std::string::npos) << captured->errorLines()[0];
    }
    // The last case reads another input, so this compares the main manifest once more after all
    // the cases.
    EXPECT_EQ(filesystem::readFile(manifest).value_or(""), original);
}

// A manifest that is no regular file (a FIFO, a device) or is too large is refused at once: it is never waited on
// or read without end.
TEST_F(RewriteRunFixture, AManifestThatIsNoRegularFileIsRefusedWithoutReading) {
    const auto fifo = work() / "manifest.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer that hands the fixture's manifest to whoever opens the FIFO, so a reader that waits gets a valid one.
    const auto text = filesystem::readFile(work() / "rewrite_manifest.json").value_or("");
    // Opening a FIFO for writing waits until a reader opens it, so this has to happen in a thread
    // of its own while the runs go on.
    std::thread writer([&] {
        // A reader that closes early must not kill the test with SIGPIPE: the write then just fails.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // The mask applies to this thread alone, which is enough because SIGPIPE from a write goes
        // to the thread that wrote.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    });
    const auto large = work() / "large.json";
    std::ofstream(large).close();
    // One byte over the limit is the smallest size that must be refused.
    std::filesystem::resize_file(large, filesystem::maximumWholeFileSize + 1); // sparse: nothing is stored

    // The FIFO would make a reader wait and /dev/zero never comes to an end, so a run that read
    // them first could hang instead of failing. The paths are absolute, so the working folder
    // plays no part in finding them.
    for (const std::string& manifest : {fifo.string(), std::string("/dev/zero"), large.string()}) {
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        requests.clear();
        EXPECT_EQ(run({"--manifest", manifest}), 2) << manifest;
        EXPECT_TRUE(requests.empty()) << manifest;
        EXPECT_FALSE(std::filesystem::exists(work() / "out/p.jsonl")) << manifest;
        ASSERT_EQ(captured->errorLines().size(), 1u) << manifest;
        EXPECT_NE(captured->errorLines()[0].find(manifest), std::string::npos) << captured->errorLines()[0];
    }
    // Lets the writer go when the run never opened the FIFO.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The read end is held open across the join, so a writer that has not yet reached its own open
    // gets through as well. It opened without blocking, so it did not need a writer to be there.
    writer.join();
    if (release >= 0) ::close(release);
}

} // namespace
} // namespace kestrova
