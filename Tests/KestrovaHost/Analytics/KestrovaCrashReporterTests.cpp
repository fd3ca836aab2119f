/*
 * Runs the crash reporter from consent and destination through to the delivered report. Starting
 * needs consent, a destination and a reporter that accepts it; a capture then sanitises the error,
 * sets the tags and hands both over. A recording reporter shows the calls made, while a file-queue
 * reporter with a local server shows what really leaves the process. The started state is shared
 * by the whole process, so each test has to stop the reporter when it ends.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Analytics/KestrovaCrashSanitizer.h"
#include "KestrovaPlatform/CrashReporting/FileQueueCrashReporter.h"
#include "KestrovaPlatform/CrashReporting/RecordingCrashReporter.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Network/URLError.h"
#include "Support/LoopbackHTTPServer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using State = KestrovaCrashReporter::State;

// Consent is given in the constructor, so a test that expects no start has to withdraw it or leave
// out the destination. Stopping in the destructor runs even after a failed assertion and keeps one
// test from starting in the state of another.
class KestrovaCrashReporterTest : public ::testing::Test {
protected:
    KestrovaCrashReporterTest() { defaults->setBool(KestrovaCrashReporter::consentKey, true); }
    ~KestrovaCrashReporterTest() override { KestrovaCrashReporter::stop(); }

    // Passes the stores of this fixture and the recording reporter, so neither the real
    // environment nor a real secret store is read.
    void start(const Environment& environment, KestrovaCrashReporter::StateProvider provider = {}) {
        KestrovaCrashReporter::startIfConsentedAndConfigured(defaults, std::move(provider), environment, secrets,
                                                             reporter);
    }
    void storeDestination(const std::string& value) {
        secrets->write(KestrovaCrashReporter::keychainService, KestrovaCrashReporter::keychainAccount, value);
    }

    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<RecordingCrashReporter> reporter = std::make_shared<RecordingCrashReporter>();
    const Environment withDestination{{"KESTROVA_CRASH_DSN", "https://crash.example.com/r"}};
};

// The first source with a non-blank value wins: the own variable, then the standard one, then the
// secret. Values are trimmed before that check, so a blank variable is passed over instead of
// hiding the next source.
TEST_F(KestrovaCrashReporterTest, DestinationComesFromTheEnvironmentThenTheSecretItem) {
    const std::string standard = CrashReporter::standardDestinationVariable;
    struct Case {
        const char* name;
        Environment environment;
        std::optional<std::string> secret;
        std::optional<std::string> expected;
    };
    // In the first case all three sources hold a value, which proves the order. The bytes ff and
    // fe never occur in UTF-8, so that secret can't become a string and counts as absent.
    const Case cases[] = {
        {"own variable, trimmed", {{"KESTROVA_CRASH_DSN", " https://a.example/r \n"}, {standard, "https://b"}},
         "https://c", "https://a.example/r"},
        {"blank own variable falls through", {{"KESTROVA_CRASH_DSN", "  "}, {standard, "https://b.example/r"}},
         std::nullopt, "https://b.example/r"},
        {"secret item after blank variables", {{"KESTROVA_CRASH_DSN", ""}, {standard, "\t"}}, " https://c.example/r ",
         "https://c.example/r"},
        {"secret holding only a newline", {}, "\n", std::nullopt},
        {"secret that is not UTF-8", {}, std::string("https://\xff\xfe"), std::nullopt},
        {"nothing anywhere", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives a single case, so the secret of the previous one has to go before the
        // next is set up.
        secrets->remove(KestrovaCrashReporter::keychainService, KestrovaCrashReporter::keychainAccount);
        if (c.secret) storeDestination(*c.secret);
        EXPECT_EQ(KestrovaCrashReporter::loadDSN(c.environment, secrets), c.expected);
    }
}

TEST_F(KestrovaCrashReporterTest, StartsOnlyWithConsentAndADestination) {
    defaults->setBool(KestrovaCrashReporter::consentKey, false);
    start(withDestination);
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());

    defaults->setBool(KestrovaCrashReporter::consentKey, true);
    start({});
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());
    // A capture before the start must do nothing: it neither starts the reporter nor keeps the
    // error for later.
    KestrovaCrashReporter::capture(std::runtime_error("x"), "plain_question", {});
    EXPECT_EQ(reporter->startCount(), 0);
    EXPECT_TRUE(reporter->delivered().empty());

    start(withDestination, [] { return State{{"workflow", "general"}}; });
    // A second start while running is ignored. The count stays at 1 and the scope log gains no
    // further entry.
    start(withDestination);
    EXPECT_TRUE(KestrovaCrashReporter::isStarted());
    EXPECT_EQ(reporter->startCount(), 1);
    // The scope is cleared before the state is applied, so tags from an earlier run can't carry
    // over.
    EXPECT_EQ(reporter->scopeLog(), (std::vector<std::string>{"clear", "workflow=general"}));

    KestrovaCrashReporter::stop();
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());
    EXPECT_EQ(reporter->closeCount(), 1);
    // Stopping is not final: the same reporter can be started again, which makes the second start.
    start(withDestination);
    EXPECT_EQ(reporter->startCount(), 2);
}

TEST_F(KestrovaCrashReporterTest, StartsWithPrivacyPreservingSettings) {
    start(withDestination);
    const auto options = reporter->lastOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->destination, "https://crash.example.com/r");
    EXPECT_FALSE(options->sendDefaultPersonalInformation);
    EXPECT_TRUE(options->enableAppHangTracking);
    EXPECT_FALSE(options->debug);
    // The filter has to be installed at the start, since every report passes through it before it
    // leaves.
    ASSERT_TRUE(options->beforeSend);
}

// Consent and a destination are both present here, so only the reporter's refusal can keep
// reporting off. The started state therefore follows the outcome of the start and not the attempt.
TEST_F(KestrovaCrashReporterTest, ARefusedDestinationLeavesReportingOff) {
    testing::TemporaryDirectory temporary;
    auto real = std::make_shared<FileQueueCrashReporter>(temporary.path() / "CrashReports",
                                                         std::make_shared<CurlHTTPClient>());
    // Plain HTTP to another machine would carry the reports in the clear.
    KestrovaCrashReporter::startIfConsentedAndConfigured(
        defaults, {}, {{"KESTROVA_CRASH_DSN", "http://crash.example.com/plain"}}, secrets, real);
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());
    EXPECT_FALSE(real->isEnabled());
}

// Fills each of the five personal fields, so that one the filter forgot would show up.
TEST_F(KestrovaCrashReporterTest, FilterStripsPersonalContextAndKeepsTheRest) {
    CrashReport report;
    report.eventID = "id";
    report.level = "fatal";
    report.exceptionType = "SIGSEGV";
    report.tags = {{"workflow", "general"}};
    report.error = PlatformError("Kestrova.Operation", 1);
    report.user = nlohmann::json{{"username", "someone"}};
    report.request = nlohmann::json{{"url", "https://example.com/?q=private"}};
    report.breadcrumbs = nlohmann::json::array({"typed something"});
    report.extra = nlohmann::json{{"executable_directory", "/home/someone"}};
    report.message = "user words";

    const auto filtered = KestrovaCrashReporter::reportFilter(report);

    ASSERT_TRUE(filtered);
    EXPECT_FALSE(filtered->user || filtered->request || filtered->breadcrumbs || filtered->extra || filtered->message);
    // Comparing the whole JSON also proves that nothing else was lost. The timestamp 0.0, the
    // empty exception value and the empty user_info are simply the fields this report never set.
    EXPECT_EQ(filtered->toJSON(), nlohmann::json({{"event_id", "id"},
                                                  {"timestamp", 0.0},
                                                  {"level", "fatal"},
                                                  {"exception", {{"type", "SIGSEGV"}, {"value", ""}}},
                                                  {"tags", {{"workflow", "general"}}},
                                                  {"error", {{"domain", "Kestrova.Operation"},
                                                             {"code", 1},
                                                             {"user_info", nlohmann::json::object()}}}}));
}

// The category argument wins over an error_category in the state, so "stale" is replaced. The
// status 503 survives as the code, but the response body does not appear in the sanitised error.
TEST_F(KestrovaCrashReporterTest, CaptureReportsTheSanitisedErrorWithTheStateAndItsCategory) {
    start(withDestination);
    KestrovaCrashReporter::capture(DeepSeekFinalRewriteError::httpError(503, "body with user text"),
                                   "final_rewrite_fallback",
                                   {{"workflow", "email-reply"}, {"error_category", "stale"}});

    const auto delivered = reporter->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_TRUE(delivered[0].error);
    EXPECT_EQ(delivered[0].error->domain(), "Kestrova.Provider");
    EXPECT_EQ(delivered[0].error->code(), 503);
    EXPECT_EQ(delivered[0].error->userInfo().at("localizedDescription"), "provider_http_error");
    EXPECT_EQ(delivered[0].error->userInfo().at("category"), "final_rewrite_fallback");
    EXPECT_EQ(delivered[0].tags, (State{{"error_category", "final_rewrite_fallback"}, {"workflow", "email-reply"}}));

    KestrovaCrashReporter::capture(URLError(URLError::Code::timedOut), "screen_reply", {});
    // The second capture has an empty state, and the workflow tag of the first is gone: tags are
    // replaced for each capture, not merged.
    EXPECT_EQ(reporter->scope(), (State{{"error_category", "screen_reply"}}));
    EXPECT_EQ(reporter->delivered().back().error->code(), -1001);
}

// Follows one error the whole way, from the capture through the file queue to the body the server
// receives.
TEST_F(KestrovaCrashReporterTest, ReportsReachTheDestinationWithoutPersonalContext) {
    testing::TemporaryDirectory temporary;
    testing::LoopbackHTTPServer server;
    server.setDefaultResponse(testing::ScriptedResponse{202, {}, ""});
    auto real = std::make_shared<FileQueueCrashReporter>(temporary.path() / "CrashReports",
                                                         std::make_shared<CurlHTTPClient>());
    KestrovaCrashReporter::startIfConsentedAndConfigured(
        defaults, [] { return State{{"app_version", "1.0"}}; },
        {{"KESTROVA_CRASH_DSN", server.baseURL() + "/api/reports"}}, secrets, real);
    ASSERT_TRUE(KestrovaCrashReporter::isStarted());

    KestrovaCrashReporter::capture(KestrovaCrashSanitizer::transcriptionFailure(), "asr_transcription_failed",
                                   {{"app_version", "1.0"}});
    // The request is checked right after this, so the report has to be delivered by the time the
    // flush returns.
    real->flush();

    ASSERT_EQ(server.requestCount(), 1u);
    const auto report = nlohmann::json::parse(server.requests().front().body);
    for (const char* field : {"user", "request", "breadcrumbs", "extra", "message"}) {
        // The keys must be absent altogether; a null value would fail as well.
        EXPECT_FALSE(report.contains(field)) << field;
    }
    // The failure is created with the domain Kestrova.ASR and is reported as Kestrova.Operation,
    // because sanitising replaces the domain of a platform error. Its specific category is what
    // still identifies it.
    EXPECT_EQ(report["error"]["domain"], "Kestrova.Operation");
    EXPECT_EQ(report["error"]["user_info"]["category"], "asr_transcription_failed");
    EXPECT_EQ(report["tags"], nlohmann::json({{"app_version", "1.0"}, {"error_category", "asr_transcription_failed"}}));
}

} // namespace
} // namespace kestrova
