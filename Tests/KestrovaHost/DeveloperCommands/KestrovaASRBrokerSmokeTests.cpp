/*
 * Covers the broker smoke command from its arguments to its exit status, with no network and no
 * real credential store. The first tests work on the option parser and on the report's pass rules
 * directly. The fixture tests run the whole command with fake dependencies that log their calls in
 * steps, share one manual clock and one in-memory store, and take the result of an attempt from a
 * list. Console output is captured, with progress lines on standard error and the JSON report on
 * standard output.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeCommand.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using Args = std::vector<std::string>;
using SmokeCommand = KestrovaASRBrokerSmokeCommand;
using Report = KestrovaASRBrokerSmokeReport;

// Puts the program path, the eval switch and the task name in front, so the tables below list only
// what a user would add.
Args brokerSmoke(Args rest) {
    rest.insert(rest.begin(), {"/usr/bin/kestrova", "--kestrova-eval", "asr-broker-smoke"});
    return rest;
}

// Rows with an expected value must parse to it, and rows without one must throw with the given
// message. The default repeat count is 10, relative paths are resolved against /w, and ~ is
// replaced from HOME.
TEST(KestrovaASRBrokerSmokeTest, OptionsTable) {
    const Environment environment{{"HOME", "/home/t"}};
    const std::string badRepeat = "--repeat 必须是 1 到 20 的整数";
    struct Case {
        const char* name;
        Args arguments;
        std::optional<KestrovaASRBrokerSmokeOptions> expected;
        std::string message;
    };
    // Whatever follows --audio is taken as the path, even another flag, so in the third row the
    // confirmation stays false. Of the bad repeat values, 0 and 21 sit just outside the range 1 to
    // 20.
    const Case cases[] = {
        {"home path", brokerSmoke({"--audio", "~/a.wav"}), KestrovaASRBrokerSmokeOptions{"/home/t/a.wav", 10, false}, ""},
        {"dotdot, plus five", brokerSmoke({"--audio", "d/../a.wav", "--repeat", "+5", "--confirm-live-api-costs"}),
         KestrovaASRBrokerSmokeOptions{"/w/a.wav", 5, true}, ""},
        {"flag taken as path", brokerSmoke({"--audio", "--confirm-live-api-costs"}),
         KestrovaASRBrokerSmokeOptions{"/w/--confirm-live-api-costs", 10, false}, ""},
        {"task alone", brokerSmoke({}), std::nullopt, "必须提供 --audio"},
        {"no audio", brokerSmoke({"--repeat", "2"}), std::nullopt, "必须提供 --audio"},
        {"audio last", brokerSmoke({"--audio"}), std::nullopt, "--audio 缺少路径"},
        {"zero", brokerSmoke({"--audio", "a", "--repeat", "0"}), std::nullopt, badRepeat},
        {"twenty-one", brokerSmoke({"--audio", "a", "--repeat", "21"}), std::nullopt, badRepeat},
        {"word", brokerSmoke({"--audio", "a", "--repeat", "ten"}), std::nullopt, badRepeat},
        {"empty", brokerSmoke({"--audio", "a", "--repeat", ""}), std::nullopt, badRepeat},
        {"repeat last", brokerSmoke({"--audio", "a", "--repeat"}), std::nullopt, badRepeat},
        {"unknown", brokerSmoke({"--audio", "a", "-v"}), std::nullopt, "未知 ASR 云端凭据验收参数：-v"},
        {"other task", {"k", "--kestrova-eval", "asr"}, std::nullopt, "ASR 云端凭据验收命令格式错误"},
    };
    for (const auto& c : cases) {
        try {
            // If a row that should be refused parses after all, this comparison with an empty
            // optional fails, so a missing throw is noticed here.
            EXPECT_EQ(KestrovaASRBrokerSmokeOptions::parse(c.arguments, "/w", environment), c.expected) << c.name;
        } catch (const KestrovaEvalCommandError& error) {
            EXPECT_FALSE(c.expected) << c.name;
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

// Leaves open only the three timings that the pass rules are tested with; the rest is filler that
// must not affect the outcome.
KestrovaASRBrokerSmokeAttempt attemptWith(std::int64_t connection, std::int64_t first, std::int64_t finish) {
    return {.transcriptCharacters = 9, .revisionCount = 3, .connectionMilliseconds = connection,
            .firstPartialMilliseconds = first, .finishToFinalMilliseconds = finish, .durationMilliseconds = 4000};
}

// The limits are inclusive: 3000 ms for connection and for first partial, 1000 ms for the finish
// p95 and 5000 ms for the slowest finish. Each failing row exceeds one limit by a single
// millisecond and keeps the others, so it shows which rule refused it.
TEST(KestrovaASRBrokerSmokeTest, ThresholdsAtTheirEdges) {
    struct Case {
        const char* name;
        std::vector<KestrovaASRBrokerSmokeAttempt> attempts;
        bool ok;
    };
    // With one attempt every percentile is that attempt's value.
    const Case cases[] = {
        {"all at the limits", {attemptWith(3000, 3000, 1000)}, true},
        {"connection 3001", {attemptWith(3001, 3000, 1000)}, false},
        {"first partial 3001", {attemptWith(3000, 3001, 1000)}, false},
        {"finish p95 1001", {attemptWith(10, 10, 1001)}, false},
        // Twenty attempts: the p95 is the second largest, so one slow final only meets the maximum rule.
        {"maximum 5000", [] {
             std::vector<KestrovaASRBrokerSmokeAttempt> list(19, attemptWith(10, 10, 1000));
             list.push_back(attemptWith(10, 10, 5000));
             return list;
         }(), true},
        {"maximum 5001", [] {
             std::vector<KestrovaASRBrokerSmokeAttempt> list(19, attemptWith(10, 10, 1000));
             list.push_back(attemptWith(10, 10, 5001));
             return list;
         }(), false},
    };
    for (const auto& c : cases) {
        Report report;
        report.attempts = c.attempts;
        // Equal counts satisfy the rule on the number of successes, which leaves the timings to
        // decide.
        report.requestedAttempts = static_cast<std::int64_t>(c.attempts.size());
        EXPECT_EQ(report.ok(), c.ok) << c.name;
    }
    // The timings are far below the limits, so the one success out of two requested is the only
    // reason to fail.
    Report missing;
    missing.requestedAttempts = 2;
    missing.attempts = {attemptWith(1, 1, 1)};
    EXPECT_FALSE(missing.ok()) << "fewer successes than requested";

    // An empty report is not ok, although zero successes match zero requested. The percentile keys
    // are left out when there is nothing to compute them from, and the keys appear in alphabetical
    // order.
    EXPECT_EQ(json::compact(Report{}.jsonObject()),
              R"({"attempts":[],"brokerCredentialAcquisitionMilliseconds":0,"credentialExpiresInSeconds":0,)"
              R"("credentialSource":"control-plane-temporary-keychain-session","failures":[],"longTermCredentialPresent":false,)"
              R"("ok":false,"requestedAttempts":0,"sessionCredentialReset":true,"successfulAttempts":0})");
}

// Holds the state that the fake dependencies write to. They capture this, so a Dependencies value
// must not be used after the fixture is gone.
class ASRBrokerSmokeRun : public ::testing::Test {
protected:
    // The stored old-token stands for a credential from an earlier session, so the tests can tell
    // whether a run deleted it, replaced it or left it alone.
    void SetUp() override {
        setConsole(captured);
        // A short valid recording.
        std::string data(6400, '\0');
        // A 44-byte WAV header for 16 kHz mono PCM16. The RIFF size is 36 + 6400 = 6436, because
        // it excludes the first eight bytes, and the byte rate is 16000 × 2 = 32000. The data is
        // 6400 bytes, or 0.2 seconds.
        std::string header = "RIFF" + le32(36 + 6400) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                             le32(32000) + le16(2) + le16(16) + "data" + le32(6400);
        std::ofstream(folder / "a.wav", std::ios::binary) << header << data;
        store.save(credentials("old-token"));
    }
    // The console is set outside the fixture object, so it has to be put back or later tests would
    // write into this capture.
    void TearDown() override { setConsole(std::make_shared<StandardConsole>()); }

    // Low byte first, as WAV requires: 16000 is 0x3E80 and becomes 80 3E. Building the string from
    // two characters keeps zero bytes, which a C string would cut off.
    static std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
    static std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

    // The expiry counts from the manual clock's time at the call, so advancing the clock later
    // shortens what is left. Fractions of a second in lifetime are dropped.
    TencentCloudASRCredentials credentials(const std::string& token, double lifetime = 3600) {
        return {"app", "id", "key", token, clock.now() + std::chrono::seconds(static_cast<int>(lifetime))};
    }

    // `outcomes[i]`: the i-th attempt's finish-to-final time, or -1 to fail it.
    SmokeCommand::Dependencies dependencies(std::vector<std::int64_t> outcomes, double lifetime = 3600) {
        // The returned value has its own copy of outcomes, but the position in that list is the
        // fixture's attemptsMade and carries on from one run to the next.
        return {.longTermKeyFiles = {folder / "TencentCloudASR.json"},
                .requireControlPlane = [this] { steps.push_back("control plane"); },
                .deleteStoredCredentials = [this] { store.remove(); steps.push_back("delete"); },
                .forceRefresh =
                    [this, lifetime] {
                        // The log entry tells whether a credential was still stored at this
                        // moment, which is how a test sees that the deletion came before the
                        // refresh.
                        steps.push_back(store.load() ? "refresh with stored" : "refresh");
                        // The quarter second is what the report shows as 250 ms of acquisition
                        // time. It passes before the expiry is computed, so the new credential
                        // still has its full lifetime.
                        clock.advance(0.25);
                        auto fresh = credentials("fresh-token", lifetime);
                        store.save(fresh);
                        return fresh;
                    },
                .loadStoredCredentials = [this] { return store.load(); },
                .transcribe =
                    [this, outcomes](const std::string& pcm, const TencentCloudASRCredentials& used) {
                        EXPECT_EQ(pcm.size(), 6400u);
                        EXPECT_EQ(used.token, "fresh-token");
                        // at() throws when a run makes more attempts than the list has entries, so
                        // an unexpected attempt cannot pass as a success.
                        const auto outcome = outcomes.at(attemptsMade++);
                        // The text contains the word secret on purpose, so that a test can search
                        // the console output for it.
                        if (outcome < 0) throw std::runtime_error("socket closed with a secret-looking message");
                        return attemptWith(100, 200, outcome);
                    },
                .errorType = [](std::exception_ptr) { return std::string("URLError"); },
                .clock = clock};
    }

    // The temporary folder is both the working directory and HOME, so a plain a.wav finds the
    // recording that SetUp wrote.
    int run(const Args& rest, const SmokeCommand::Dependencies& deps) {
        return SmokeCommand::run(brokerSmoke(rest), folder.path(), deps, {{"HOME", folder.path().string()}});
    }

    std::shared_ptr<CapturingConsole> captured = std::make_shared<CapturingConsole>();
    testing::TemporaryDirectory folder;
    ManualClock clock;
    KestrovaASRSessionCredentialStore store{std::make_shared<InMemorySecretStore>()};
    std::vector<std::string> steps;
    std::size_t attemptsMade = 0;
};

TEST_F(ASRBrokerSmokeRun, DeletesTheSecretAndStoresAFreshOne) {
    EXPECT_EQ(run({"--audio", "a.wav", "--repeat", "2", "--confirm-live-api-costs"}, dependencies({900, 1000})), 0);
    // The last entry would read "refresh with stored" if the old item had survived until the
    // refresh.
    EXPECT_EQ(steps, (std::vector<std::string>{"control plane", "delete", "refresh"}))
        << "the refresh is forced with no stored item left";
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->token, "fresh-token");
    // Standard output must hold the report and nothing else, so that a script can parse it.
    ASSERT_EQ(captured->outputLines().size(), 1u);
    const auto report = json::parse(captured->outputLines().front()).value_or(nullptr);
    EXPECT_EQ(report["brokerCredentialAcquisitionMilliseconds"], 250);
    EXPECT_EQ(report["credentialExpiresInSeconds"], 3600);
    // With two attempts of 900 and 1000 ms the p95 is the larger one.
    EXPECT_EQ(report["finishToFinalP95Milliseconds"], 1000);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(captured->errorLines(),
              (std::vector<std::string>{"ASR broker smoke 1/2 started.", "ASR broker smoke 1/2 passed (connect=100ms, first=200ms, final=900ms).",
                                        "ASR broker smoke 2/2 started.", "ASR broker smoke 2/2 passed (connect=100ms, first=200ms, final=1000ms)."}));
}

TEST_F(ASRBrokerSmokeRun, FailedAttemptsRecordOnlyTheirType) {
    // Ten entries match the default repeat count, since this run passes no --repeat. Index 4 is
    // reported as attempt 5 because the report counts from 1.
    std::vector<std::int64_t> outcomes(10, 500);
    outcomes[4] = -1;
    EXPECT_EQ(run({"--audio", "a.wav", "--confirm-live-api-costs"}, dependencies(outcomes)), 1);
    const auto report = json::parse(captured->outputLines().front()).value_or(nullptr);
    EXPECT_EQ(report["successfulAttempts"], 9);
    EXPECT_EQ(report["failures"], json::JSON::parse(R"([{"attempt":5,"errorType":"URLError"}])"));
    // An attempt writes two lines, so the first four fill indexes 0 to 7, the start of the fifth
    // is 8 and its failure is 9.
    EXPECT_EQ(captured->errorLines()[9], "ASR broker smoke 5/10 failed.");
    for (const auto& line : captured->errorLines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // The second run needs a new capture, because front() would otherwise return the first report
    // again, and a counter back at 0, because its list has only two entries.
    captured = std::make_shared<CapturingConsole>();
    setConsole(captured);
    attemptsMade = 0;
    EXPECT_EQ(run({"--audio", "a.wav", "--repeat", "2", "--confirm-live-api-costs"}, dependencies({-1, -1})), 1);
    const auto none = json::parse(captured->outputLines().front()).value_or(nullptr);
    // When no attempt succeeds these values are absent, so a reader cannot take a zero for a very
    // fast result.
    for (const char* key : {"connectionP95Milliseconds", "firstPartialP95Milliseconds", "finishToFinalP95Milliseconds",
                            "finishToFinalMaximumMilliseconds"}) {
        EXPECT_FALSE(none.contains(key)) << key;
    }
}

TEST_F(ASRBrokerSmokeRun, RefusalsLeaveTheStoredSecret) {
    struct Case {
        const char* name;
        Args arguments;
        std::function<void()> prepare;
        std::optional<int> status;
        std::string error;
    };
    // The rows depend on their order. The first creates an empty key file and names a missing
    // recording, and still gets the confirmation refusal, so that check comes first. The second
    // row relies on the file left behind, whose presence alone is enough to refuse. The third
    // removes it again to reach the recording check.
    const Case cases[] = {
        {"no confirmation", {"--audio", "missing.wav"}, [this] { std::ofstream(folder / "TencentCloudASR.json") << ""; }, 2, ""},
        {"long-term key present", {"--audio", "a.wav", "--confirm-live-api-costs"}, [] {}, std::nullopt,
         "检测到本地长期 ASR 密钥，拒绝执行空客户端验收"},
        {"missing recording", {"--audio", "missing.wav", "--confirm-live-api-costs"},
         [this] { std::filesystem::remove(folder / "TencentCloudASR.json"); }, std::nullopt, "cannot open"},
    };
    for (const auto& c : cases) {
        steps.clear();
        c.prepare();
        try {
            // A row without a status must throw, so a normal return fails this comparison. The
            // empty outcomes list leaves no result for an attempt.
            EXPECT_EQ(std::optional<int>(run(c.arguments, dependencies({}))), c.status) << c.name;
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.status) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.name << ": " << error.what();
        }
        // No step at all may have run, not even the control plane check, so these refusals come
        // before anything that touches the credentials.
        EXPECT_TRUE(steps.empty()) << c.name;
        ASSERT_TRUE(store.load()) << c.name;
        EXPECT_EQ(store.load()->token, "old-token") << c.name;
    }
    // The capture is shared by the rows, so the first line belongs to the run without
    // confirmation.
    EXPECT_EQ(captured->errorLines().front(), "未提供 --confirm-live-api-costs；没有清除临时凭据或发起 API 请求。");
}

// The fake issues a credential with exactly 59 seconds left. The command must stop after the
// refresh, with no attempt made and no report printed.
TEST_F(ASRBrokerSmokeRun, ShortLivedFreshCredentialsAreRefused) {
    try {
        run({"--audio", "a.wav", "--confirm-live-api-costs"}, dependencies({}, 59));
        ADD_FAILURE() << "credentials valid for under a minute were used";
    } catch (const KestrovaASRSessionError& error) {
        EXPECT_EQ(error.errorCase(), KestrovaASRSessionError::Case::noUsableCredentials);
    }
    EXPECT_EQ(attemptsMade, 0u);
    EXPECT_TRUE(captured->outputLines().empty());
}

} // namespace
} // namespace kestrova
