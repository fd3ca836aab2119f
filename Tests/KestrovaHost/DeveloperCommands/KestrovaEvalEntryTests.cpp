/*
 * Drives KestrovaEvalCommand::runIfRequested with fake tasks and checks the status, the error
 * lines and which task ran. The fixture puts a CapturingConsole in place of the process console,
 * because the command reports through that shared object. The fakes note their calls in one list,
 * and comparing it with the expected calls catches a wrong dispatch as well as a task started
 * after a refusal.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
namespace {

using Args = std::vector<std::string>;

// Captures the process console for one test and puts the standard one back afterwards.
class EvalEntryFixture : public ::testing::Test {
protected:
    void SetUp() override { setConsole(captured); }
    void TearDown() override { setConsole(std::make_shared<StandardConsole>()); }

    // Takes the arguments by value, so putting a program name in front leaves the caller's table
    // untouched. A relative manifest is resolved against "/work", which is why "m.json" reaches
    // the task as "/work/m.json".
    std::optional<int> run(Args rest, const KestrovaEvalTasks& tasks) {
        rest.insert(rest.begin(), "/usr/bin/kestrova");
        return KestrovaEvalCommand::runIfRequested(rest, "/work", tasks, Environment{{"HOME", "/home/t"}});
    }

    std::shared_ptr<CapturingConsole> captured = std::make_shared<CapturingConsole>();
};

TEST_F(EvalEntryFixture, DispatchAndReports) {
    std::vector<std::string> called;
    KestrovaEvalTasks tasks;
    tasks.aiBrokerSmoke = [&](const Args&) {
        called.push_back("ai");
        return 1;
    };
    // The body only throws, so without the written return type it would be deduced as void and not
    // fit a task that yields a status.
    tasks.asrBrokerSmoke = [&](const Args&, const std::filesystem::path&) -> int {
        called.push_back("asr-broker");
        throw KestrovaEvalCommandError::invalidManifest("临时凭据请求失败");
    };
    tasks.asrEvaluation = [&](const Args&, const std::filesystem::path& folder) {
        called.push_back("asr " + folder.string());
        return 0;
    };
    tasks.rewriteEvaluation = [&](const KestrovaEvalRewriteOptions& options, const std::filesystem::path&) {
        called.push_back("rewrite " + options.manifestURL.string());
        // This task returns nothing, so an exception is its way to report failure; the command
        // turns it into status 2 and a prefixed error line.
        if (options.systemName == "fails") throw std::runtime_error("预测完成但有 1 条失败");
    };
    const std::string prefix = "评测预测生成失败：";
    struct Case {
        const char* name;
        Args arguments;
        // Empty means the arguments did not ask for an evaluation, which differs from status 0 of
        // a task that ran.
        std::optional<int> status;
        std::vector<std::string> errors;
        std::vector<std::string> calls;
    };
    // The refusal over costs is the one error without the prefix. The "asr" row ends in a
    // --manifest without a value and still reaches its task, so the dispatcher does not check that
    // task's options.
    const Case cases[] = {
        {"no flag", {"--version"}, std::nullopt, {}, {}},
        {"flag last", {"--kestrova-eval"}, 2, {prefix + "评测命令目前支持：--kestrova-eval rewrite"}, {}},
        {"misspelt task", {"--kestrova-eval", "ars", "--manifest", "m"}, 2,
         {prefix + "评测命令目前支持：--kestrova-eval rewrite"}, {}},
        {"help", {"--kestrova-eval", "rewrite", "--help"}, 2, {prefix + KestrovaEvalRewriteOptions::usageText()}, {}},
        {"no cost confirmation", {"--kestrova-eval", "rewrite", "--manifest", "/nowhere.json", "--output", "o"}, 2,
         {"未提供 --confirm-live-api-costs；没有发起任何 API 请求。"}, {}},
        {"rewrite", {"--kestrova-eval", "rewrite", "--manifest", "m.json", "--output", "o", "--confirm-live-api-costs"},
         0, {}, {"rewrite /work/m.json"}},
        {"rewrite fails", {"--kestrova-eval", "rewrite", "--manifest", "m.json", "--output", "o", "--system-name",
                           "fails", "--confirm-live-api-costs"},
         2, {prefix + "预测完成但有 1 条失败"}, {"rewrite /work/m.json"}},
        {"smoke status unchanged", {"--kestrova-eval", "ai-broker-smoke"}, 1, {}, {"ai"}},
        {"smoke throws", {"--kestrova-eval", "asr-broker-smoke"}, 2, {prefix + "临时凭据请求失败"}, {"asr-broker"}},
        {"asr", {"--kestrova-eval", "asr", "--manifest"}, 0, {}, {"asr /work"}},
        {"only the first flag selects", {"--kestrova-eval", "asr", "--kestrova-eval", "ai-broker-smoke"}, 0, {},
         {"asr /work"}},
    };
    for (const auto& c : cases) {
        // The fakes hold this list by reference, so it is emptied rather than replaced; a new
        // console likewise keeps one case's errors out of the next.
        called.clear();
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        EXPECT_EQ(run(c.arguments, tasks), c.status) << c.name;
        EXPECT_EQ(captured->errorLines(), c.errors) << c.name;
        EXPECT_TRUE(captured->outputLines().empty()) << c.name;
        EXPECT_EQ(called, c.calls) << c.name;
    }
}

TEST_F(EvalEntryFixture, ATaskThisBuildLacksIsNamed) {
    // With no task set, the command must notice the gap before calling and answer with status 2.
    EXPECT_EQ(run({"--kestrova-eval", "ai-broker-smoke"}, KestrovaEvalTasks{}), 2);
    EXPECT_EQ(captured->errorLines(), std::vector<std::string>{"评测预测生成失败：此构建没有 --kestrova-eval ai-broker-smoke 任务"});
}

} // namespace
} // namespace kestrova
