#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "KestrovaPlatform/CrashReporting/FileQueueCrashReporter.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "Support/LoopbackHTTPServer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class FileQueueCrashReporterTest : public ::testing::Test {
protected:
    FileQueueCrashReporterTest() { server.setDefaultResponse(ScriptedResponse{200, {}, "{}"}); }

    CrashReporterOptions options() const {
        CrashReporterOptions o;
        o.destination = server.baseURL() + "/reports";
        o.enableAppHangTracking = false;
        return o;
    }
    std::vector<nlohmann::json> received() const {
        std::vector<nlohmann::json> reports;
        for (const auto& request : server.requests()) reports.push_back(nlohmann::json::parse(request.body));
        return reports;
    }

    testing::TemporaryDirectory temporary;
    std::filesystem::path folder = temporary.path() / "CrashReports";
    LoopbackHTTPServer server;
    std::shared_ptr<HTTPClient> http = std::make_shared<CurlHTTPClient>();
};

TEST_F(FileQueueCrashReporterTest, RefusesDestinationsItMayNotSendTo) {
    for (const char* destination : {"", "  ", "ftp://127.0.0.1/x", "http://crash.example.com/r", "not a url"}) {
        SCOPED_TRACE(destination);
        FileQueueCrashReporter reporter(folder, http);
        CrashReporterOptions o = options();
        o.destination = destination;
        EXPECT_FALSE(reporter.start(o));
        EXPECT_FALSE(reporter.isEnabled());
    }
}

TEST_F(FileQueueCrashReporterTest, CapturedErrorsAreFilteredTaggedAndPosted) {
    FileQueueCrashReporter reporter(folder, http);
    CrashReporterOptions o = options();
    o.beforeSend = [](CrashReport report) -> std::optional<CrashReport> {
        report.tags["filtered"] = "yes";
        report.extra.reset();
        return report;
    };
    ASSERT_TRUE(reporter.start(o));
    reporter.setTag("workflow", "general");
    reporter.captureError(PlatformError("Kestrova.Provider", 503, {{"category", "final_rewrite_fallback"}}));
    reporter.flush();

    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/reports");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto report = nlohmann::json::parse(request.body);
    EXPECT_EQ(report["level"], "error");
    EXPECT_EQ(report["error"]["domain"], "Kestrova.Provider");
    EXPECT_EQ(report["error"]["code"], 503);
    EXPECT_EQ(report["error"]["user_info"]["category"], "final_rewrite_fallback");
    EXPECT_EQ(report["tags"], nlohmann::json({{"filtered", "yes"}, {"workflow", "general"}}));
    EXPECT_FALSE(report.contains("extra"));
    EXPECT_FALSE(report.contains("user")); // personal information is off unless asked for
    EXPECT_TRUE(reporter.queuedReports().empty());
}

TEST_F(FileQueueCrashReporterTest, ReportsThatCannotBeDeliveredStayQueuedPrivatelyUntilLater) {
    server.setDefaultResponse(ScriptedResponse{500, {}, ""});
    {
        FileQueueCrashReporter reporter(folder, http);
        ASSERT_TRUE(reporter.start(options()));
        reporter.captureError(PlatformError("Kestrova.Operation", 1));
        reporter.flush();
        reporter.captureError(PlatformError("Kestrova.Operation", 2));
        reporter.flush();
        const auto kept = reporter.queuedReports();
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(kept.front()), 0600u);
        reporter.close();
    }

    server.setDefaultResponse(ScriptedResponse{204, {}, ""});
    const std::size_t before = server.requestCount();
    FileQueueCrashReporter reporter(folder, http);
    ASSERT_TRUE(reporter.start(options()));
    reporter.flush();
    EXPECT_TRUE(reporter.queuedReports().empty());
    const auto all = received();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before]["error"]["code"], 1); // oldest first
    EXPECT_EQ(all[before + 1]["error"]["code"], 2);
}

TEST_F(FileQueueCrashReporterTest, DoesNothingBeforeStartOrAfterClose) {
    FileQueueCrashReporter reporter(folder, http);
    reporter.captureError(PlatformError("Kestrova.Operation", 1));
    ASSERT_TRUE(reporter.start(options()));
    reporter.close();
    EXPECT_FALSE(reporter.isEnabled());
    reporter.captureError(PlatformError("Kestrova.Operation", 2));
    reporter.flush();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(reporter.queuedReports().empty());
}

TEST_F(FileQueueCrashReporterTest, ClosingPutsBackThePreviousSignalHandlers) {
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    FileQueueCrashReporter reporter(folder, http);
    ASSERT_TRUE(reporter.start(options()));
    struct sigaction during {};
    ::sigaction(SIGSEGV, nullptr, &during);
    EXPECT_NE(reinterpret_cast<void*>(during.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    reporter.close();
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

void crashWithReporter(const std::filesystem::path& folder, const std::string& destination) {
    FileQueueCrashReporter reporter(folder, std::make_shared<CurlHTTPClient>());
    CrashReporterOptions options;
    options.destination = destination;
    options.enableAppHangTracking = false;
    reporter.start(options);
    reporter.setTag("interaction_mode", "dictation");
    std::abort();
}

TEST_F(FileQueueCrashReporterTest, AFatalSignalIsReportedAtTheNextStart) {
    // "fast": the child is a plain fork, so it writes into this test's folder.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(crashWithReporter(folder, server.baseURL() + "/reports"), ::testing::KilledBySignal(SIGABRT), "");
    GTEST_FLAG_SET(death_test_style, style);
    ASSERT_TRUE(std::filesystem::exists(folder / "pending-crash.json"));

    FileQueueCrashReporter reporter(folder, http);
    CrashReporterOptions o = options();
    o.beforeSend = [](CrashReport report) -> std::optional<CrashReport> {
        report.message.reset();
        return report;
    };
    ASSERT_TRUE(reporter.start(o));
    reporter.flush();

    EXPECT_FALSE(std::filesystem::exists(folder / "pending-crash.json"));
    const auto all = received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "fatal");
    EXPECT_EQ(all[0]["exception"]["type"], "SIGABRT");
    EXPECT_EQ(all[0]["tags"], nlohmann::json({{"interaction_mode", "dictation"}}));
    EXPECT_FALSE(all[0].contains("message"));
}

TEST_F(FileQueueCrashReporterTest, AMainQueueThatStopsAnsweringIsReportedAsAHang) {
    ManualMainQueue neverRun; // nothing posted to it runs, like a main thread stuck in a long call
    FileQueueCrashReporter reporter(folder, http, &neverRun);
    CrashReporterOptions o = options();
    o.enableAppHangTracking = true;
    o.appHangTimeoutSeconds = 0.1;
    ASSERT_TRUE(reporter.start(o));
    ASSERT_TRUE(server.waitForRequests(1));
    reporter.close();
    reporter.flush();
    const auto report = received().front();
    EXPECT_EQ(report["exception"]["type"], "AppHang");
    EXPECT_EQ(report["level"], "error");
    EXPECT_TRUE(report.contains("message"));
}

} // namespace
} // namespace kestrova
