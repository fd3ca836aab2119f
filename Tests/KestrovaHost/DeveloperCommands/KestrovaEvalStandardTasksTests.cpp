/*
 * Runs the standard evaluation tasks through the command's entry point, with the model provider,
 * gateway, control plane and recogniser played by loopback peers. A test scripts its peers, points
 * the environment or the service overrides at them, calls `run`, then judges the exit status, the
 * captured console lines, the written files and the requests the peers saw. `run` builds the task
 * table from `services` at the moment of the call, so the set-up has to be finished before it. In
 * these tests status 0 goes with a clean run, 1 with a smoke report that shows failures or missed
 * thresholds, and 2 with a failed rewrite row or a command that could not run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include "../ControlPlane/ControlPlaneTestSupport.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalServices.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackHTTPServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "EvalWorkFolder.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using testing::ChatReply;
using testing::LoopbackChatCompletionServer;
using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

// The two values differ so that an Authorization header shows which credential a request carried.
// Both are also searched for in the console output.
constexpr const char* providerKey = "sk-loopback-provider-key";
constexpr const char* accessToken = "cp-loopback-access-token";

// The standard task table over an isolated environment, an in-memory secret store and loopback peers; the
// working folder holds the repository's run-record script and rewrite manifest.
class StandardTasksFixture : public ::testing::Test {
protected:
    // The prepared environment replaces the whole map, so it has to be assigned before the two
    // entries are written on top of it.
    void SetUp() override {
        setConsole(captured);
        services.environment = testing::prepareEvalWorkFolder(root, work());
        services.environment["KESTROVA_CONTROL_PLANE_URL"] = ""; // none unless a test sets one
        services.environment["KESTROVA_RESOURCES_DIR"] = (root.path() / "Resources").string();
        // The pointer is shared, so what a test saves through `secrets` is what the tasks read. A
        // test that replaces `secrets` must assign it here again, or the tasks keep the old store.
        services.secrets = secrets;
        // Waits that go through this hook return at once, so they add no real time to a test.
        services.sleep = [](double) {};
    }
    // The console is state of the whole process. Without this, tests that run later in the same
    // binary would go on writing to this fixture's capture.
    void TearDown() override { setConsole(std::make_shared<StandardConsole>()); }

    std::filesystem::path work() const { return root.path() / "work"; }

    // Puts the program name and the switch in front of `rest`, as on a real command line. An empty
    // result, meaning the command did not take the request, becomes -1, so it cannot be mistaken
    // for the statuses 0, 1 and 2 the tests expect.
    int run(std::vector<std::string> rest) {
        std::vector<std::string> arguments{"kestrova", "--kestrova-eval"};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return KestrovaEvalCommand::runIfRequested(arguments, work(), KestrovaEvalTasks::standard(services),
                                                   services.environment)
            .value_or(-1);
    }

    // Sets both things the control plane needs, the address and the token. Tests about a missing
    // token write the address alone.
    void useControlPlane(const std::string& baseURL) {
        services.environment["KESTROVA_CONTROL_PLANE_URL"] = baseURL;
        testing::storeAccessToken(*secrets, accessToken);
    }

    // Everything the command said, with nothing that could carry a secret or a signed URL.
    void expectNoSecretsInOutput() const {
        // Looks only at the console now in `captured`, so a test that swaps consoles in a loop has
        // to call this inside the loop. "Signature" and "secretid" are there to catch a signed URL
        // even when no key appears in the line.
        for (const auto& lines : {captured->outputLines(), captured->errorLines()}) {
            for (const auto& line : lines) {
                for (const char* secret : {providerKey, accessToken, "temp-key", "Signature", "secretid"}) {
                    EXPECT_EQ(line.find(secret), std::string::npos) << line;
                }
            }
        }
    }

    // Held here as well as by the process, so the lines can still be read after a run. A test that
    // runs the command several times installs a new one each time to start with empty lists.
    std::shared_ptr<CapturingConsole> captured = std::make_shared<CapturingConsole>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    testing::TemporaryDirectory root;
    KestrovaEvalServices services;
};

// Answers the rewrite prompts of the fixture's manifest; the English entry fails with 500 when `failEnglish`.
LoopbackChatCompletionServer::Handler manifestAnswers(bool failEnglish) {
    return [failEnglish](const testing::RecordedChatRequest& request) {
        // Matches on the source text inside the prompt, so the answer does not depend on the order
        // in which requests arrive.
        if (request.userPrompt().find("meeting starts at three") != std::string::npos) {
            if (failEnglish) return ChatReply::error(500, R"({"error":{"message":"boom"}})");
            return ChatReply::text("The meeting starts at three, and please send me the report.");
        }
        // Both variants of the Chinese entry receive this same text, which means a prediction
        // alone cannot tell them apart; the tests rely on the `variant` field for that.
        return ChatReply::text("我们今天下午三点开会，然后把报告发给我。");
    };
}

// Reads one JSON value per line. A missing file gives no rows, while a line that does not parse
// gives a null row, so the row count still equals the line count. Three lines with a broken second
// one yield three rows with a null at index 1, and the fault shows up at the field checks.
std::vector<json::JSON> jsonLines(const std::filesystem::path& file) {
    std::vector<json::JSON> rows;
    std::istringstream lines(filesystem::readFile(file).value_or(""));
    for (std::string line; std::getline(lines, line);) rows.push_back(json::parse(line).value_or(nullptr));
    return rows;
}

// The relative paths are resolved against the working folder that `run` hands over, which is where
// the tests look for the results.
const std::vector<std::string> rewriteArguments{"rewrite",  "--manifest", "rewrite_manifest.json", "--output",
                                                "out/p.jsonl", "--confirm-live-api-costs"};

// Both passes write to the same output path. Three rows after the second pass, rather than six,
// show that a run replaces the earlier file instead of appending to it.
TEST_F(StandardTasksFixture, RewriteEvaluationRowsPerVariantAndAFailedRequestIsAnErrorRow) {
    for (const bool failEnglish : {false, true}) {
        SCOPED_TRACE(failEnglish ? "one request fails" : "all succeed");
        // A new server per pass keeps `requests()` limited to that pass.
        LoopbackChatCompletionServer provider;
        provider.setHandler(manifestAnswers(failEnglish));
        services.environment["KESTROVA_REWRITE_API_KEY"] = providerKey;
        services.environment["KESTROVA_REWRITE_BASE_URL"] = provider.baseURL("/v1");
        // Replacing the pointer alone would leave the process writing to the old console, so
        // `setConsole` has to follow. A fresh capture also makes `errorLines().back()` belong to
        // this pass.
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);

        // A failed request changes the status to 2 but does not end the run: the file still has a
        // row for it.
        EXPECT_EQ(run(rewriteArguments), failEnglish ? 2 : 0);
        const auto rows = jsonLines(work() / "out/p.jsonl");
        ASSERT_EQ(rows.size(), 3u);
        // Two variants of the Chinese entry and one of the English entry make three rows. Their
        // order is fixed, which lets the later checks use index 2 for the English one.
        const std::vector<std::pair<std::string, std::string>> order{
            {"rw-zh-001", "calm"}, {"rw-zh-001", "standard"}, {"rw-en-001", "faithful"}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]["id"], order[i].first) << i;
            EXPECT_EQ(rows[i]["variant"], order[i].second) << i;
            EXPECT_TRUE(rows[i]["latencyMs"].is_number_integer()) << i;
        }
        EXPECT_EQ(rows[0]["prediction"], "我们今天下午三点开会，然后把报告发给我。");
        if (failEnglish) {
            // An error row has an `errorType` in place of a prediction, so a reader can tell
            // failure from an empty answer by the keys present.
            EXPECT_FALSE(rows[2].contains("prediction"));
            EXPECT_EQ(rows[2]["errorType"], "DeepSeekFinalRewriteError");
            EXPECT_NE(captured->errorLines().back().find("预测完成但有 1 条失败"), std::string::npos);
        } else {
            EXPECT_EQ(rows[2]["prediction"], "The meeting starts at three, and please send me the report.");
        }
        for (const auto& request : provider.requests()) {
            EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(providerKey));
        }
        // The run record lies beside the predictions, under the output name with `.run.json`
        // added. The raw text is kept as well as the parsed value, because the search for the key
        // must cover the whole record and not just known fields.
        const auto recordText = filesystem::readFile(work() / "out/p.jsonl.run.json").value_or("");
        const auto record = json::parse(recordText).value_or(nullptr);
        // Only the host of the base URL is recorded, without its port or path.
        EXPECT_EQ(record["config"]["baseURLHost"], "127.0.0.1");
        EXPECT_EQ(record["config"]["providerRaceEnabled"], false);
        EXPECT_EQ(record["errorCount"], failEnglish ? 1 : 0);
        EXPECT_EQ(recordText.find(providerKey), std::string::npos);
        for (const char* written : {"out/p.jsonl", "out/p.jsonl.run.json"}) {
            struct stat info {};
            ASSERT_EQ(::stat((work() / written).c_str(), &info), 0) << written;
            // `st_mode` also holds the file type, so a regular file reads as 0100600; the mask
            // leaves 0600, which is read and write for the owner and nothing for anyone else.
            EXPECT_EQ(info.st_mode & 0777, 0600u) << written;
        }
        expectNoSecretsInOutput();
    }
}

// Answers the model's part in a way the quality checks discard (the Chinese entry) and records the limits used: the
// rows say the fallback was used, the record counts it, is not publishable, and states the time limit the requests
// really had (the rewrite budget, above the configured 5 s), not the configured one.
TEST_F(StandardTasksFixture, RewriteEvaluationMarksDiscardedAnswersAndRecordsTheLimitUsed) {
    LoopbackChatCompletionServer provider;
    provider.setHandler([](const testing::RecordedChatRequest& request) {
        if (request.userPrompt().find("meeting starts at three") != std::string::npos) {
            return ChatReply::text("The meeting starts at three, and please send me the report.");
        }
        return ChatReply::text("BAD今天"); // drifts from the source: replaced by the protected fallback
    });
    services.environment["KESTROVA_REWRITE_API_KEY"] = providerKey;
    services.environment["KESTROVA_REWRITE_BASE_URL"] = provider.baseURL("/v1");
    services.environment["KESTROVA_REWRITE_QUALITY_GATE_V2"] = "1";

    // A discarded answer is not a failure: the request succeeded and the row has a usable
    // prediction, so the status stays 0 and `errorCount` stays 0.
    EXPECT_EQ(run(rewriteArguments), 0);
    auto rows = jsonLines(work() / "out/p.jsonl");
    ASSERT_EQ(rows.size(), 3u);
    // Rows 0 and 1 are the two variants of the Chinese entry. Each falls back once, which gives
    // the `fallbackCount` of 2 checked below.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i]["fallbackUsed"], true) << i;
        EXPECT_EQ(rows[i]["prediction"].get<std::string>().find("BAD"), std::string::npos) << i;
    }
    // The key is left out when the model's answer was kept, not written as false, so readers have
    // to treat its absence as "no fallback".
    EXPECT_FALSE(rows[2].contains("fallbackUsed"));
    auto record = json::parse(filesystem::readFile(work() / "out/p.jsonl.run.json").value_or("")).value_or(nullptr);
    EXPECT_EQ(record["errorCount"], 0);
    EXPECT_EQ(record["fallbackCount"], 2);
    EXPECT_EQ(record["publishable"], false);
    ASSERT_TRUE(record["config"]["timeoutSeconds"].is_number());
    // The comparison is strict: a record that repeated the configured 5 s would fail here.
    EXPECT_GT(record["config"]["timeoutSeconds"].get<double>(), 5.0) << "the configured floor, not the limit used";
}

// Records the address of every request and answers each with a refused connection; nothing leaves the process.
class RecordingHTTPClient final : public HTTPClient {
public:
    void start(HTTPRequest request, HTTPCompletion completion, std::shared_ptr<HTTPCancellation>) override {
        {
            std::lock_guard lock(mutex_);
            hosts_.push_back(request.url.host());
        }
        // Called after the lock is released. The completion runs on the caller's thread before
        // `start` returns, so if it used this client again while the mutex was held, it would
        // deadlock.
        completion(URLError(URLError::Code::cannotConnectToHost));
    }
    // Returns a copy made under the lock, so the caller can compare it while other requests are
    // still being recorded.
    std::vector<std::string> hosts() const {
        std::lock_guard lock(mutex_);
        return hosts_;
    }

private:
    // Mutable so that the const `hosts` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
};

// A custom key belongs to the custom address. If that address is refused, falling back to a
// default one would hand the key to a different host, so the command has to stop before it sends
// anything.
TEST_F(StandardTasksFixture, RewriteEvaluationWithARefusedBaseURLSendsTheCustomKeyNowhere) {
    auto session = std::make_shared<RecordingHTTPClient>();
    services.session = session;
    services.environment["KESTROVA_REWRITE_API_KEY"] = providerKey;
    services.environment["KESTROVA_REWRITE_BASE_URL"] = "http://llm.example.test/v1";

    EXPECT_EQ(run(rewriteArguments), 2);
    // An empty list is the strongest form of the check: it rules out a request to any host, not
    // just to one known provider.
    EXPECT_EQ(session->hosts(), std::vector<std::string>{}) << "the key went to another provider";
    ASSERT_EQ(captured->errorLines().size(), 1u);
    // `rfind` with position 0 can match only at the start, so a result of 0 means "begins with".
    // The message must name the variable that was refused.
    EXPECT_EQ(captured->errorLines()[0].rfind("评测预测生成失败：KESTROVA_REWRITE_BASE_URL", 0), 0u)
        << captured->errorLines()[0];
    // The refusal comes before any output is created, so no empty predictions file is left to be
    // taken for a result.
    EXPECT_FALSE(std::filesystem::exists(work() / "out/p.jsonl"));
    expectNoSecretsInOutput();
}

// The provider is live and fully configured, yet the gateway must win once a control plane address
// and token exist. A wrong route would therefore succeed quietly and show only in the request
// counts.
TEST_F(StandardTasksFixture, RewriteEvaluationRecordsTheGatewayWhenTheControlPlaneRoutesThere) {
    LoopbackChatCompletionServer provider;
    LoopbackChatCompletionServer gateway(accessToken);
    gateway.setHandler(manifestAnswers(false));
    services.environment["KESTROVA_REWRITE_API_KEY"] = providerKey;
    services.environment["KESTROVA_REWRITE_BASE_URL"] = provider.baseURL("/v1");
    services.environment["KESTROVA_REWRITE_MAX_OUTPUT_TOKENS"] = "4000";
    useControlPlane(gateway.baseURL());

    EXPECT_EQ(run(rewriteArguments), 0);
    EXPECT_EQ(provider.requestCount(), 0u);
    // One request for each of the three manifest rows.
    EXPECT_EQ(gateway.requestCount(), 3u);
    const auto record = json::parse(filesystem::readFile(work() / "out/p.jsonl.run.json").value_or("")).value_or(nullptr);
    // The gateway's endpoint caps the output tokens; the provider's configuration asked for 4000.
    EXPECT_EQ(record["config"]["maxOutputTokens"], 2048);
    expectNoSecretsInOutput();
}

// One direction succeeds and the other fails, so the report has to keep separate counts. The
// status is 1, not 2, because the command did run and has a report to print.
TEST_F(StandardTasksFixture, AIGatewaySmokeRecordsEachDirectionAndFailuresByCode) {
    LoopbackChatCompletionServer gateway(accessToken);
    gateway.setHandler([](const testing::RecordedChatRequest& request) {
        // The Chinese source text marks the Chinese-to-English request; whatever else arrives is
        // answered with a 500 and becomes the failure for the other direction.
        if (request.userPrompt().find("请修复 Shift") != std::string::npos) {
            return ChatReply::text("Please fix the Shift language switch while keeping the original meaning.");
        }
        return ChatReply::error(500, R"({"error":{"message":"boom"}})");
    });
    services.environment["KESTROVA_REWRITE_API_KEY"] = providerKey; // never used: the smoke test has no local loader
    useControlPlane(gateway.baseURL());

    EXPECT_EQ(run({"ai-broker-smoke", "--repeat-per-direction", "1", "--confirm-live-api-costs"}), 1);
    // The report is a single line of JSON on standard output, so it can be parsed whole.
    ASSERT_EQ(captured->outputLines().size(), 1u);
    const auto report = json::parse(captured->outputLines()[0]).value_or(nullptr);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["chineseToEnglishSuccesses"], 1);
    EXPECT_EQ(report["englishToChineseSuccesses"], 0);
    ASSERT_EQ(report["failures"].size(), 1u);
    EXPECT_EQ(report["failures"][0]["direction"], "en-to-zh");
    // Pins only that a code is present, leaving its wording free to change.
    EXPECT_FALSE(report["failures"][0]["diagnosticCode"].get<std::string>().empty());
    for (const auto& request : gateway.requests()) {
        // The gateway must be given the control plane token. The provider key set above would show
        // here if it were picked up.
        EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(accessToken));
        EXPECT_NE(request.http.target.find("/v1/ai"), std::string::npos) << request.http.target;
    }
    expectNoSecretsInOutput();
}

TEST_F(StandardTasksFixture, AIGatewaySmokeWithoutAnAccessTokenSendsNothing) {
    LoopbackChatCompletionServer gateway(accessToken);
    // Sets the address without `useControlPlane`, which would store a token too.
    services.environment["KESTROVA_CONTROL_PLANE_URL"] = gateway.baseURL();
    EXPECT_EQ(run({"ai-broker-smoke", "--repeat-per-direction", "1", "--confirm-live-api-costs"}), 2);
    EXPECT_EQ(gateway.requestCount(), 0u);
    // With nothing attempted there is no report, unlike a failed attempt, which prints one and
    // ends with status 1.
    EXPECT_TRUE(captured->outputLines().empty());
    ASSERT_EQ(captured->errorLines().size(), 1u);
    EXPECT_EQ(captured->errorLines()[0].rfind("评测预测生成失败：", 0), 0u);
}

// The smoke tests say what is really missing, in the interface language, rather than "the voice service is
// unavailable, check the network"; the control plane's own refusal keeps its reason.
TEST_F(StandardTasksFixture, SmokeTestsNameTheRealReasonTheyCannotRun) {
    // The last row of the table depends on this reply: the word in its `error` field must come
    // through in the message the user sees.
    LoopbackHTTPServer controlPlane;
    controlPlane.setHandler([](const testing::RecordedRequest&) {
        return ScriptedResponse::json(503, R"({"error":"maintenance"})");
    });
    const auto audio = std::filesystem::path(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE)) / "Tests/EvalDataset/en/en-002.wav";
    const std::vector<std::string> aiSmoke{"ai-broker-smoke", "--repeat-per-direction", "1", "--confirm-live-api-costs"};
    const std::vector<std::string> asrSmoke{"asr-broker-smoke", "--audio", audio.string(), "--confirm-live-api-costs"};
    // The expected texts come from the same string table as the command's, so the test holds in
    // whichever interface language is active.
    const std::string notConfigured = VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorControlPlaneNotConfigured);
    const std::string noToken = VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorControlPlaneAccessTokenMissing);
    const std::string refused =
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorVoiceServiceRequestFailed, std::nullopt, "maintenance");
    // The two flags choose which prerequisites exist for a row, and `reason` is the text expected
    // after the command's fixed prefix.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool controlPlaneURL;
        bool token;
        std::string reason;
    };
    const Case cases[] = {
        {"gateway smoke, no control plane", aiSmoke, false, false, notConfigured},
        {"gateway smoke, no token", aiSmoke, true, false, noToken},
        {"recogniser smoke, no control plane", asrSmoke, false, false, notConfigured},
        {"recogniser smoke, no token", asrSmoke, true, false, noToken},
        {"recogniser smoke, the control plane refuses", asrSmoke, true, true, refused},
    };
    for (const auto& c : cases) {
        captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        // A token stored for one row must not reach the next, or a "no token" row would get past
        // the check it is meant to hit.
        secrets = std::make_shared<InMemorySecretStore>();
        services.secrets = secrets;
        // The empty string also clears the address left by the previous row.
        services.environment["KESTROVA_CONTROL_PLANE_URL"] = c.controlPlaneURL ? controlPlane.baseURL() : "";
        if (c.token) testing::storeAccessToken(*secrets, accessToken);
        EXPECT_EQ(run(c.arguments), 2) << c.name;
        // Comparing the whole list requires exactly one error line, so a second, vaguer message
        // would fail as well.
        EXPECT_EQ(captured->errorLines(), std::vector<std::string>{"评测预测生成失败：" + c.reason}) << c.name;
    }
}

TEST_F(StandardTasksFixture, ASRCredentialSmokeReplacesTheStoredCredentialsAndStreamsWithTheFreshOnes) {
    LoopbackHTTPServer controlPlane;
    controlPlane.setHandler([](const testing::RecordedRequest&) {
        return ScriptedResponse::json(200, testing::sessionBody(systemClock(), 3600, "fresh-token"));
    });
    useControlPlane(controlPlane.baseURL());
    KestrovaASRSessionCredentialStore store(secrets);
    // These credentials have two hours left, so expiry gives no reason to renew them. Finding the
    // new token afterwards shows that the command discards what is stored whatever its age.
    store.save(TencentCloudASRCredentials("1300000000", "AKIDold", "old-key", "stale-token",
                                          systemClock().now() + std::chrono::hours(2)));

    // The recogniser checks signatures with the temporary key, so a connection signed with the
    // stored old key would not count as valid.
    testing::LoopbackRecognizerServer recognizer({.secretKey = "temp-key"});
    using Step = testing::LoopbackRecognizerServer::Step;
    // The first slice arrives after one audio frame and the last after the end message. Both have
    // index 0, so the second revises the first: two revisions, one sentence.
    recognizer.setDefaultScript(
        {.steps = {Step::reply(Step::Trigger::afterAudioFrames, testing::LoopbackRecognizerServer::sliceReply(1, 0, "please"), 1),
                   Step::reply(Step::Trigger::onEnd,
                               testing::LoopbackRecognizerServer::sliceReply(2, 0, "please send", true))}});
    // Sends the streaming part to the loopback recogniser over plain `ws`; the control plane
    // supplies credentials only.
    services.recognizer.endpoint = KestrovaFrozenTencentASRClient::Options::Endpoint{"ws", "127.0.0.1", recognizer.port()};
    const auto audio = std::filesystem::path(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE)) / "Tests/EvalDataset/en/en-002.wav";

    const int status = run({"asr-broker-smoke", "--audio", audio.string(), "--repeat", "2", "--confirm-live-api-costs"});
    EXPECT_TRUE(status == 0 || status == 1) << "the thresholds depend on the machine's speed";
    ASSERT_EQ(captured->outputLines().size(), 1u);
    const auto report = json::parse(captured->outputLines()[0]).value_or(nullptr);
    EXPECT_EQ(report["successfulAttempts"], 2);
    EXPECT_EQ(report["failures"].size(), 0u);
    // "please send" is 6 + 1 + 4 = 11 characters. The report gives the length and not the words.
    EXPECT_EQ(report["attempts"][0]["transcriptCharacters"], 11);
    EXPECT_EQ(report["attempts"][0]["revisionCount"], 2);
    // The session is granted for 3600 s, so the bound leaves nearly ten minutes for a slow run.
    EXPECT_GT(report["credentialExpiresInSeconds"].get<std::int64_t>(), 3000);

    // One fetch serves both attempts: the credentials are renewed once per command, not once per
    // attempt.
    ASSERT_EQ(controlPlane.requestCount(), 1u) << "the stored credentials were thrown away and fetched afresh";
    EXPECT_EQ(controlPlane.requests()[0].header("Authorization"), "Bearer " + std::string(accessToken));
    // `store` reads the same secret store the command wrote to, so this is what a later session
    // would load.
    const auto stored = store.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "fresh-token");
    ASSERT_EQ(recognizer.connectionCount(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto received = recognizer.connection(i);
        EXPECT_TRUE(received.signatureValid) << i;
        EXPECT_NE(received.target.find("AKIDtemp"), std::string::npos) << "signed with the fresh credentials";
    }
    EXPECT_NE(recognizer.connection(0).target, recognizer.connection(1).target) << "a fresh voice id per attempt";
    expectNoSecretsInOutput();
}

// A refused attempt is recorded by the type of the command's own error, as for every failure of the smoke client;
// the recogniser's message stays out of the report and the progress lines.
TEST_F(StandardTasksFixture, ASRCredentialSmokeRecordsARecogniserErrorCodeAsTheCommandsError) {
    LoopbackHTTPServer controlPlane;
    controlPlane.setHandler([](const testing::RecordedRequest&) {
        return ScriptedResponse::json(200, testing::sessionBody(systemClock(), 3600, "fresh-token"));
    });
    useControlPlane(controlPlane.baseURL());
    testing::LoopbackRecognizerServer recognizer({.secretKey = "temp-key"});
    using Step = testing::LoopbackRecognizerServer::Step;
    // The error arrives after the first audio frame, while the recording is still being sent.
    recognizer.setDefaultScript({.steps = {Step::reply(Step::Trigger::afterAudioFrames,
                                                       testing::LoopbackRecognizerServer::errorReply(4002, "quota exhausted"), 1)}});
    services.recognizer.endpoint = KestrovaFrozenTencentASRClient::Options::Endpoint{"ws", "127.0.0.1", recognizer.port()};
    const auto audio = std::filesystem::path(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE)) / "Tests/EvalDataset/en/en-002.wav";

    // A refused attempt still ends in a printed report with status 1, not in the status 2 of a
    // command that could not start.
    EXPECT_EQ(run({"asr-broker-smoke", "--audio", audio.string(), "--repeat", "1", "--confirm-live-api-costs"}), 1);
    ASSERT_EQ(captured->outputLines().size(), 1u);
    const auto report = json::parse(captured->outputLines()[0]).value_or(nullptr);
    // Comparing the whole array also proves that a failure has no further fields, such as the
    // recogniser's code or message.
    EXPECT_EQ(report["failures"], json::JSON::parse(R"([{"attempt":1,"errorType":"KestrovaEvalCommandError"}])"));
    EXPECT_EQ(report["successfulAttempts"], 0);
    for (const auto& lines : {captured->outputLines(), captured->errorLines()}) {
        for (const auto& line : lines) EXPECT_EQ(line.find("quota"), std::string::npos) << line;
    }
}

TEST_F(StandardTasksFixture, ASRCredentialSmokeRefusesALongTermKeyBeforeTouchingTheStore) {
    LoopbackHTTPServer controlPlane;
    // With the address and token in place, the refusal cannot be put down to a missing control
    // plane.
    useControlPlane(controlPlane.baseURL());
    KestrovaASRSessionCredentialStore store(secrets);
    store.save(TencentCloudASRCredentials("1300000000", "AKIDold", "old-key", "stale-token",
                                          systemClock().now() + std::chrono::hours(2)));
    const auto keyFile = KestrovaASRBrokerSmokeCommand::standardLongTermKeyFiles(services.environment).front();
    std::filesystem::create_directories(keyFile.parent_path());
    // An empty file is enough: its presence alone triggers the refusal, whatever it contains.
    filesystem::writeFileAtomically(keyFile, "", std::filesystem::perms(0600));

    const auto audio = std::filesystem::path(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE)) / "Tests/EvalDataset/en/en-002.wav";
    EXPECT_EQ(run({"asr-broker-smoke", "--audio", audio.string(), "--confirm-live-api-costs"}), 2);
    EXPECT_EQ(captured->errorLines(),
              std::vector<std::string>{"评测预测生成失败：检测到本地长期 ASR 密钥，拒绝执行空客户端验收"});
    EXPECT_EQ(controlPlane.requestCount(), 0u);
    ASSERT_TRUE(store.load());
    // The earlier credentials survive, whereas a run that goes ahead replaces them. The key check
    // must therefore stay ahead of the step that clears the store.
    EXPECT_EQ(store.load()->token, "stale-token");
}

} // namespace
} // namespace kestrova
