/*
 * Runs the AI broker smoke command in process against a scripted translator, a manual clock and a
 * captured console, so no real request is made and no time is waited. Two plain tests check option
 * parsing and the percentile and diagnostic helpers. The fixture's tests pass its dependencies to
 * the command's run, then compare the exit status, the printed JSON report, the progress lines and
 * what the fakes recorded. The fakes write into the fixture's members, so a second run in one test
 * starts from what the first left there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaHost/DeveloperCommands/KestrovaAIBrokerSmokeCommand.h"
#include "KestrovaPlatform/Base/Console.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using Args = std::vector<std::string>;
using Command = KestrovaAIBrokerSmokeCommand;

// Puts the program path, the flag and the task name in front, so a case lists only its own
// options: smoke({"--fast"}) gives four arguments.
Args smoke(Args rest) {
    rest.insert(rest.begin(), {"/usr/bin/kestrova", "--kestrova-eval", "ai-broker-smoke"});
    return rest;
}

TEST(KestrovaAIBrokerSmokeTest, OptionsTable) {
    const std::string badCount = "--repeat-per-direction 必须是 1 到 10 的整数";
    // A row expects either parsed options or an error message; the other field stays empty.
    struct Case {
        const char* name;
        Args arguments;
        std::optional<KestrovaAIBrokerSmokeOptions> expected;
        std::string message;
    };
    // A count outside 1 to 10, one that is not a number and a missing value share one message. A
    // repeated option takes its last value, and a leading plus sign is accepted.
    const Case cases[] = {
        {"defaults", smoke({}), KestrovaAIBrokerSmokeOptions{10, false}, ""},
        {"plus three", smoke({"--repeat-per-direction", "+3", "--confirm-live-api-costs"}), KestrovaAIBrokerSmokeOptions{3, true}, ""},
        {"last wins", smoke({"--repeat-per-direction", "2", "--repeat-per-direction", "10"}), KestrovaAIBrokerSmokeOptions{10, false}, ""},
        {"zero", smoke({"--repeat-per-direction", "0"}), std::nullopt, badCount},
        {"eleven", smoke({"--repeat-per-direction", "11"}), std::nullopt, badCount},
        {"letters", smoke({"--repeat-per-direction", "abc"}), std::nullopt, badCount},
        {"empty", smoke({"--repeat-per-direction", ""}), std::nullopt, badCount},
        {"last", smoke({"--repeat-per-direction"}), std::nullopt, badCount},
        {"unknown", smoke({"--fast"}), std::nullopt, "未知 AI 网关验收参数：--fast"},
        {"other task", {"k", "--kestrova-eval", "asr"}, std::nullopt, "AI 网关验收命令格式错误"},
        {"no flag", {"k"}, std::nullopt, "缺少 --kestrova-eval"},
    };
    for (const auto& c : cases) {
        try {
            // If parsing succeeds on a row that expects an error, this comparison fails, because a
            // value never equals an empty optional.
            EXPECT_EQ(KestrovaAIBrokerSmokeOptions::parse(c.arguments), c.expected) << c.name;
        } catch (const KestrovaEvalCommandError& error) {
            // An error is right only for a row without expected options.
            EXPECT_FALSE(c.expected) << c.name;
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

TEST(KestrovaAIBrokerSmokeTest, NearestRankPercentile) {
    std::vector<std::int64_t> twenty;
    // Filled in descending order, 2000 down to 100, so the helper has to sort. Rank 0.95 × 20 = 19
    // picks the 19th smallest, 1900.
    for (int i = 20; i >= 1; --i) twenty.push_back(i * 100);
    EXPECT_EQ(Command::percentile(twenty, 0.95), 1900);
    EXPECT_EQ(Command::percentile({7}, 0.95), 7);
    // Rank 0.95 × 2 = 1.9 rounds up to 2, the larger value; nothing is interpolated.
    EXPECT_EQ(Command::percentile({300, 100}, 0.95), 300);
    EXPECT_EQ(Command::percentile({}, 0.95), std::nullopt);
    // Rank 0 still gives the smallest value.
    EXPECT_EQ(Command::percentile({5, 1, 3}, 0.0), 1);

    // A rejected translation yields its own reason behind a prefix, not the second argument.
    EXPECT_EQ(Command::diagnosticCode(DeepSeekFinalRewriteError::translationQualityRejected("identity_translation"), "x"),
              "translation_identity_translation");
    EXPECT_EQ(Command::diagnosticCode(DeepSeekFinalRewriteError::rewriteQualityRejected("too_short"), "ai_quality"),
              "ai_quality");
}

class AIBrokerSmokeRun : public ::testing::Test {
protected:
    void SetUp() override { setConsole(captured); }
    // The console is process-wide, so later tests need the standard one back.
    void TearDown() override { setConsole(std::make_shared<StandardConsole>()); }

    // Each request takes `latencies[i]` ms of the manual clock; a latency of -1 fails with "ai_http_503".
    Command::Dependencies dependencies(std::vector<std::int64_t> latencies) {
        // The lambdas hold their own copy of the latencies, since the parameter is gone by the
        // time the command calls them.
        return {.makeTranslator =
                    [this, latencies] {
                        translatorsMade += 1;
                        return [this, latencies](const std::string& source, VoiceOutputLanguage target,
                                                 const std::string& sessionID) -> Command::Outcome {
                            // Six bytes of the source identify the direction: two Chinese
                            // characters of three UTF-8 bytes each, or the word "Please".
                            requests.push_back(source.substr(0, 6) + (target == VoiceOutputLanguage::english ? "→en" : "→zh"));
                            sessions.push_back(sessionID);
                            // The request was recorded just above, so the first one reads index 0.
                            // A request beyond the scripted list throws out_of_range.
                            const auto latency = latencies.at(requests.size() - 1);
                            // A failure returns before the clock moves.
                            if (latency < 0) return {std::nullopt, "ai_http_503"};
                            clock.advance(static_cast<double>(latency) / 1000.0);
                            return {std::string("好的结果"), ""};
                        };
                    },
                .resourcesFolder = folder.path(),
                .sleep = [this](double seconds) { sleeps.push_back(seconds); },
                .clock = clock};
    }

    // Expects exactly one output line; with none it yields JSON null rather than reading the front
    // of an empty list.
    json::JSON report() const {
        EXPECT_EQ(captured->outputLines().size(), 1u);
        return json::parse(captured->outputLines().empty() ? "" : captured->outputLines().front()).value_or(nullptr);
    }

    std::shared_ptr<CapturingConsole> captured = std::make_shared<CapturingConsole>();
    testing::TemporaryDirectory folder;
    ManualClock clock;
    int translatorsMade = 0;
    std::vector<std::string> requests;
    std::vector<std::string> sessions;
    std::vector<double> sleeps;
};

TEST_F(AIBrokerSmokeRun, BothDirectionsPassAlternatingAndPaced) {
    EXPECT_EQ(Command::run(smoke({"--repeat-per-direction", "1", "--confirm-live-api-costs"}), dependencies({250, 120})), 0);
    EXPECT_EQ(requests, (std::vector<std::string>{std::string("请修").substr(0, 6) + "→en", "Please→zh"}));
    EXPECT_EQ(sleeps, (std::vector<double>{1.5, 1.5})) << "the pause also follows the last request";
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].starts_with("ai-broker-smoke-"));
    EXPECT_NE(sessions[0], sessions[1]);
    const auto json = report();
    EXPECT_EQ(json["ok"], true);
    // With two latencies the nearest rank is the second, so the slower request is reported.
    EXPECT_EQ(json["latencyP95Milliseconds"], 250);
    // The fake's answer has four characters in twelve UTF-8 bytes: the report counts characters.
    EXPECT_EQ(json["attempts"], json::JSON::parse(R"([{"direction":"zh-to-en","latencyMilliseconds":250,"outputCharacters":4},
        {"direction":"en-to-zh","latencyMilliseconds":120,"outputCharacters":4}])"));
    EXPECT_EQ(json["pacingMilliseconds"], 1500);
    EXPECT_EQ(json["bundledLongTermCredentialPresent"], false);
    EXPECT_EQ(json["localCredentialLoaderDisabled"], true);
    EXPECT_EQ(captured->errorLines(),
              (std::vector<std::string>{"AI broker smoke zh-to-en 1/1 started.", "AI broker smoke zh-to-en 1/1 passed (latency=250ms).",
                                        "AI broker smoke en-to-zh 1/1 started.", "AI broker smoke en-to-zh 1/1 passed (latency=120ms)."}));
    // Compact, with sorted keys.
    EXPECT_TRUE(captured->outputLines().front().starts_with("{\"attempts\":[{\"direction\":\"zh-to-en\""));
}

TEST_F(AIBrokerSmokeRun, FailuresAreRecordedAndTheRunGoesOn) {
    EXPECT_EQ(Command::run(smoke({"--repeat-per-direction", "2", "--confirm-live-api-costs"}), dependencies({-1, -1, -1, -1})), 1);
    const auto json = report();
    EXPECT_EQ(json["ok"], false);
    // Without a success there is no latency to rank, so the key is left out.
    EXPECT_FALSE(json.contains("latencyP95Milliseconds"));
    EXPECT_TRUE(json["attempts"].empty());
    EXPECT_EQ(json["chineseToEnglishSuccesses"], 0);
    // Directions alternate, so the third failure is the second attempt from Chinese to English.
    EXPECT_EQ(json["failures"][2], json::JSON::parse(R"({"attempt":2,"diagnosticCode":"ai_http_503","direction":"zh-to-en"})"));
    EXPECT_EQ(captured->errorLines()[1], "AI broker smoke zh-to-en 1/2 failed (ai_http_503).");

    // One failure among passes still makes the report not ok.
    captured = std::make_shared<CapturingConsole>();
    // A fresh console keeps the first report out of the single-line check in report().
    setConsole(captured);
    // The latency index follows this list's size; left at four entries, it would run past the two
    // latencies given next.
    requests.clear();
    EXPECT_EQ(Command::run(smoke({"--repeat-per-direction", "1", "--confirm-live-api-costs"}), dependencies({10, -1})), 1);
    EXPECT_EQ(report()["englishToChineseSuccesses"], 0);
}

TEST_F(AIBrokerSmokeRun, RefusalsComeBeforeAnyCredential) {
    // Without the cost confirmation the run ends with status 2, distinct from the 1 of failed
    // requests.
    EXPECT_EQ(Command::run(smoke({}), dependencies({})), 2);
    EXPECT_EQ(captured->errorLines(), std::vector<std::string>{"未提供 --confirm-live-api-costs；没有发起 AI 网关请求。"});
    EXPECT_EQ(translatorsMade, 0);

    std::filesystem::create_directories(folder / "KestrovaEmbeddedConfig");
    { std::ofstream(folder / "KestrovaEmbeddedConfig/DeepSeek.json") << "{}"; }
    try {
        // The confirmation is given here, so the key file in the resources folder is what stops
        // the run, by an exception instead of a status.
        Command::run(smoke({"--confirm-live-api-costs"}), dependencies({}));
        ADD_FAILURE() << "a bundled key must refuse the run";
    } catch (const KestrovaEvalCommandError& error) {
        EXPECT_EQ(error.kind(), KestrovaEvalCommandError::Kind::invalidManifest);
        EXPECT_STREQ(error.what(), "发行包内不应包含长期 AI 密钥");
    }
    EXPECT_EQ(translatorsMade, 0);
    // Neither refusal prints a report.
    EXPECT_TRUE(captured->outputLines().empty());
}

} // namespace
} // namespace kestrova
