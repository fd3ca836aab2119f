/*
 * Runs the crash reporter against an HTTP server on the loopback interface and a temporary folder,
 * and judges it by the requests that arrive and the files left behind. The usual path is start,
 * capture, flush, then a look at the recorded requests; the flush comes first because reports are
 * worked off on a queue. Crash tests let a child process die, or plant a marker file, then start a
 * reporter on the same folder, which turns the marker into a fatal report. The last test goes
 * straight to the signal handler's functions and replaces its text while markers are written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/CrashReporting/FileQueueCrashReporter.h"
#include "KestrovaPlatform/CrashReporting/Internal/FatalSignalHandler.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "Support/ForkedChildren.h"
#include "Support/LoopbackHTTPServer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

// Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
// fails a comparison with 0700 or 0600 instead of passing by accident.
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
        // Off by default so that a slow run cannot add a hang report to the exact request counts
        // checked below.
        o.enableAppHangTracking = false;
        return o;
    }
    // Parses the bodies in the order the server lists them, so an index tells which report came
    // first. A body that is not JSON throws and fails the test.
    std::vector<nlohmann::json> received() const {
        std::vector<nlohmann::json> reports;
        for (const auto& request : server.requests()) reports.push_back(nlohmann::json::parse(request.body));
        return reports;
    }

    // Must stay above folder, whose initializer calls temporary.path(); members are initialized in
    // the order they are declared.
    testing::TemporaryDirectory temporary;
    std::filesystem::path folder = temporary.path() / "CrashReports";
    LoopbackHTTPServer server;
    std::shared_ptr<HTTPClient> http = std::make_shared<CurlHTTPClient>();
};

TEST_F(FileQueueCrashReporterTest, RefusesDestinationsItMayNotSendTo) {
    // Covers an empty and a blank text, a scheme other than HTTP, plain http to a host that is not
    // this machine, and text that is no URL.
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
    // The filter gets the report by value, and what it returns is what gets posted. Its tag must
    // therefore arrive next to the one from setTag, and the reset extra must be missing from the
    // JSON.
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
    // A 500 answer counts as not delivered, so both reports have to stay in the folder.
    server.setDefaultResponse(ScriptedResponse{500, {}, ""});
    {
        // The inner block ends this reporter before the second one opens the same folder, as after
        // a restart of the program.
        FileQueueCrashReporter reporter(folder, http);
        ASSERT_TRUE(reporter.start(options()));
        reporter.captureError(PlatformError("Kestrova.Operation", 1));
        reporter.flush();
        reporter.captureError(PlatformError("Kestrova.Operation", 2));
        reporter.flush();
        const auto kept = reporter.queuedReports();
        ASSERT_EQ(kept.size(), 2u);
        // Reports can hold personal data, so the folder and its files are open to their owner
        // alone.
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(kept.front()), 0600u);
        reporter.close();
    }

    server.setDefaultResponse(ScriptedResponse{204, {}, ""});
    // The first reporter may have tried a report more than once, so the number of failed requests
    // is not fixed. If it were 3, the two delivered reports would be at indexes 3 and 4.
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
    // An error captured before start is dropped, not held back: the successful start that follows
    // must not send it.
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
    // Passing a null new action only reads the current handler. The test compares with whatever
    // was installed before, since that need not be the default one.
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

// Runs in the child process. abort() ends it without running the reporter's destructor, so its
// signal handlers are still installed when SIGABRT arrives, and the tag can reach the next start
// only through the marker.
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
    // The flag is global to the test program, so the earlier style is put back for the tests that
    // follow.
    GTEST_FLAG_SET(death_test_style, style);
    ASSERT_TRUE(std::filesystem::exists(folder / "pending-crash.json"));

    FileQueueCrashReporter reporter(folder, http);
    CrashReporterOptions o = options();
    o.beforeSend = [](CrashReport report) -> std::optional<CrashReport> {
        // Shows that the filter also sees reports made from a marker, not just captured errors.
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
    // Declared before the reporter that holds its address, so it is destroyed after it.
    ManualMainQueue neverRun; // nothing posted to it runs, like a main thread stuck in a long call
    FileQueueCrashReporter reporter(folder, http, &neverRun);
    CrashReporterOptions o = options();
    o.enableAppHangTracking = true;
    o.appHangTimeoutSeconds = 0.1;
    ASSERT_TRUE(reporter.start(o));
    // The hang comes from time passing, not from a call made here, so the test waits for the
    // request itself.
    ASSERT_TRUE(server.waitForRequests(1));
    reporter.close();
    reporter.flush();
    const auto report = received().front();
    EXPECT_EQ(report["exception"]["type"], "AppHang");
    EXPECT_EQ(report["level"], "error");
    EXPECT_TRUE(report.contains("message"));
}

// A folder that cannot be opened sets the error code and gives an empty range, so the count is 0
// rather than an exception. Searching backwards from position 0 matches the prefix at the start of
// the name and nowhere else.
std::size_t filesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

TEST_F(FileQueueCrashReporterTest, ADestinationWithBlanksAroundItIsSentToTrimmed) {
    FileQueueCrashReporter reporter(folder, http);
    CrashReporterOptions o = options();
    // The exact target checked below would differ if the trailing newline were still part of the
    // address.
    o.destination = "  " + o.destination + "\n";
    ASSERT_TRUE(reporter.start(o));
    reporter.captureError(PlatformError("Kestrova.Operation", 1));
    reporter.flush();
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().target, "/reports");
}

TEST_F(FileQueueCrashReporterTest, AFilterThatThrowsDropsTheReportAndFlushReturns) {
    FileQueueCrashReporter reporter(folder, http);
    CrashReporterOptions o = options();
    o.beforeSend = [](CrashReport report) -> std::optional<CrashReport> {
        // Code 1 throws and code 2 passes, so the second report shows that the reporter still
        // works after the failure. The first must not go out unfiltered.
        if (report.error && report.error->code() == 1) throw std::runtime_error("filter failed");
        return report;
    };
    ASSERT_TRUE(reporter.start(o));
    reporter.captureError(PlatformError("Kestrova.Operation", 1));
    reporter.flush(); // never returned while a step that threw was still counted
    reporter.captureError(PlatformError("Kestrova.Operation", 2));
    reporter.flush();
    const auto all = received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["error"]["code"], 2);
}

TEST_F(FileQueueCrashReporterTest, ARedirectLeavesTheReportQueued) {
    // The new address would answer 200, so a client that followed the redirect would make a second
    // request and take the report as delivered. One request and one queued report rule that out.
    server.setHandler([this](const testing::RecordedRequest& request) {
        if (request.target == "/reports") return ScriptedResponse{302, {{"Location", server.baseURL() + "/moved"}}, ""};
        return ScriptedResponse{200, {}, "{}"};
    });
    FileQueueCrashReporter reporter(folder, http);
    ASSERT_TRUE(reporter.start(options()));
    reporter.captureError(PlatformError("Kestrova.Operation", 1));
    reporter.flush();
    EXPECT_EQ(reporter.queuedReports().size(), 1u);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().method, "POST");
}

TEST_F(FileQueueCrashReporterTest, ATornMarkerIsStillAFatalReport) {
    std::filesystem::create_directories(folder);
    // The text breaks off inside a tag name, so it does not parse. Although signal 6 can be read
    // in it, the type expected is UnknownSignal. The temporary stream closes the file at the end
    // of this statement, before the reporter looks for it.
    std::ofstream(folder / "pending-crash.json") << R"({"signal":6,"time":1765000000,"tags":{"interaction_mo)";
    FileQueueCrashReporter reporter(folder, http);
    ASSERT_TRUE(reporter.start(options()));
    reporter.flush();
    const auto all = received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "fatal");
    EXPECT_EQ(all[0]["exception"]["type"], "UnknownSignal");
    EXPECT_EQ(filesStartingWith(folder, "pending-crash"), 0u);
    EXPECT_EQ(filesStartingWith(folder, "crash-marker-"), 0u);
}

TEST_F(FileQueueCrashReporterTest, AMarkerStaysUntilItsReportIsWritten) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "pending-crash.json") << R"({"signal":11,"time":1765000000,"tags":{}})";
    {
        // A full disk: the report cannot be kept.
        filesystem::ScopedFaultHook fullDisk([](filesystem::FileOperation operation, const std::filesystem::path& path) {
            // A nonzero result makes the operation fail with that error, and 0 lets it through.
            // Only writes to names beginning with "report-" fail, so the marker itself can still
            // be handled.
            return operation == filesystem::FileOperation::write &&
                           path.filename().string().rfind("report-", 0) == 0
                       ? ENOSPC
                       : 0;
        });
        FileQueueCrashReporter reporter(folder, http);
        ASSERT_TRUE(reporter.start(options()));
        reporter.flush();
        reporter.close();
    }
    EXPECT_EQ(server.requestCount(), 0u);
    // The planted file now goes by a "crash-marker-" name, and the next start has to pick it up
    // from there.
    EXPECT_EQ(filesStartingWith(folder, "crash-marker-"), 1u) << "the crash is still on disk";

    FileQueueCrashReporter reporter(folder, http);
    ASSERT_TRUE(reporter.start(options()));
    reporter.flush();
    const auto all = received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["exception"]["type"], "SIGSEGV");
    EXPECT_EQ(filesStartingWith(folder, "crash-marker-"), 0u);
}

TEST_F(FileQueueCrashReporterTest, ACrashLoopAtStartUpLosesNoEarlierCrash) {
    // Each child crashes right after start(), before its reporter's queue could turn the previous crash into a report.
    const std::string destination = server.baseURL() + "/reports";
    server.setDefaultResponse(ScriptedResponse{503, {}, ""}); // the children send nothing
    constexpr int kCrashes = 3;
    for (int crash = 0; crash < kCrashes; ++crash) {
        const int status = testing::runInChild([&] {
            FileQueueCrashReporter reporter(folder, std::make_shared<CurlHTTPClient>());
            CrashReporterOptions o;
            o.destination = destination;
            o.enableAppHangTracking = false;
            reporter.start(o);
            std::abort();
            return 0;
        });
        // A child killed by a signal is given as 128 plus the signal number, here 128 + 6 = 134; a
        // normal return would give 0.
        ASSERT_EQ(status, 128 + SIGABRT);
    }
    server.setDefaultResponse(ScriptedResponse{200, {}, "{}"});
    FileQueueCrashReporter reporter(folder, http);
    ASSERT_TRUE(reporter.start(options()));
    reporter.flush();
    std::size_t fatal = 0;
    for (const auto& report : received()) fatal += report["level"] == "fatal" ? 1 : 0;
    // An exact match catches both a crash overwritten by a later one and a crash reported twice.
    EXPECT_EQ(fatal, static_cast<std::size_t>(kCrashes));
}

TEST(FatalSignalScopeTests, AHandlerNeverWritesATornScope) {
    // The handler writes into a small pipe that is drained slowly, so each marker takes long enough for many scope
    // updates to come in while it is written, as on a loaded machine.
    int pipeFds[2];
    // The pipe is cut to 4096 bytes while the shortest text has over 9000, so writing a marker has
    // to wait for the reader partway through.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    std::string drained;
    // Must run before the first marker is written, or that write would block for good. It ends
    // when read returns 0, once the write end is closed; until the join, drained belongs to this
    // thread alone.
    std::thread drain([&] {
        char chunk[1024];
        ssize_t count;
        while ((count = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) {
            drained.append(chunk, static_cast<std::size_t>(count));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Texts of different lengths and letters: a marker mixing two updates matches none. Three of them, so that
    // each of the handler's two buffers keeps receiving different texts.
    const std::string texts[] = {nlohmann::json({{"mode", std::string(9000, 'a')}}).dump(),
                                 nlohmann::json({{"mode", std::string(12000, 'b')}, {"x", "y"}}).dump(),
                                 nlohmann::json({{"mode", std::string(10500, 'c')}}).dump()};
    const std::string& second = texts[1];
    // Set before the writer thread starts, so the first marker already has one of the three texts
    // to write.
    crashreporting::setFatalSignalScope(texts[0]);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int update = 0; !stop.load(); ++update) crashreporting::setFatalSignalScope(texts[update % 3]);
    });
    constexpr int kMarkers = 100;
    for (int marker = 0; marker < kMarkers; ++marker) {
        crashreporting::writeFatalSignalScope(pipeFds[1]);
        // The newline separates markers. It cannot occur inside one, because dump() without
        // indentation puts no line breaks in its output.
        ASSERT_EQ(::write(pipeFds[1], "\n", 1), 1);
    }
    // The writer is stopped and joined before the last text is set, so nothing can replace it and
    // the final marker is known exactly.
    stop.store(true);
    writer.join();
    crashreporting::setFatalSignalScope(second);
    crashreporting::writeFatalSignalScope(pipeFds[1]);
    ::close(pipeFds[1]);
    drain.join();
    ::close(pipeFds[0]);
    // The scope outlives this test, so it goes back to an empty object for whatever runs next in
    // the process.
    crashreporting::setFatalSignalScope("{}");

    std::size_t torn = 0;
    std::size_t start = 0;
    for (int marker = 0; marker < kMarkers; ++marker) {
        const auto end = drained.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string scope = drained.substr(start, end - start);
        // An empty object is complete as well, so it does not count as torn.
        if (scope != "{}" && std::find(std::begin(texts), std::end(texts), scope) == std::end(texts)) ++torn;
        start = end + 1;
    }
    EXPECT_EQ(torn, 0u) << "of " << kMarkers << " markers";
    // No newline follows the last marker, so it is whatever remains after the hundredth one.
    EXPECT_EQ(drained.substr(start), second);
}

} // namespace
} // namespace kestrova
