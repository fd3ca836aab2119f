/*
 * Sends queued analytics events to a local HTTP server through a real client and checks both the
 * request and what stays in the file. An upload reads a batch, posts it and, after a success,
 * reads the queue again to remove just that batch, so events may arrive in between. Tests that
 * need to act in that gap run the upload on a second thread and have the server hold its answer.
 * Any failure has to leave the file as it was.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "AnalyticsTestSupport.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "Support/AwaitableRunner.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHTTPServer;
using testing::runAwaitable;
using testing::ScriptedResponse;

// Each test gets its own server and queue, so request counts and positions start from zero.
class KestrovaAnalyticsUploadTest : public ::testing::Test, protected testing::AnalyticsQueueFixture {
protected:
    // Writes the events oldest first: with a count of 250, event 0 is 250 seconds old and event
    // 249 one second old. They are returned so that a test can compare them with what was sent or
    // kept.
    std::vector<KestrovaAnalytics::Event> queueEvents(int count) {
        std::vector<KestrovaAnalytics::Event> events;
        for (int i = 0; i < count; ++i) events.push_back(event(now - std::chrono::seconds(count - i), std::to_string(i)));
        writeEvents(events);
        return events;
    }
    // Only builds the awaitable. The request starts when runAwaitable or co_spawn drives it. The
    // /cp suffix gives the base address a path of its own, which the request has to keep.
    boost::asio::awaitable<void> upload(const std::string& token = "cp-token", double timeout = 12) {
        return KestrovaAnalytics::uploadPending(*URL::parse(server.baseURL() + "/cp"), token, defaults, file, http,
                                                timeout);
    }
    // Reads the ids from the body the server received, in sending order. An index without a
    // request throws and fails the test.
    std::vector<std::string> sentIDs(std::size_t request = 0) const {
        std::vector<std::string> ids;
        const auto body = json::parse(server.requests().at(request).body);
        for (const auto& e : body->at("events")) ids.push_back(e["event_id"]);
        return ids;
    }

    LoopbackHTTPServer server;
    std::shared_ptr<HTTPClient> http = std::make_shared<CurlHTTPClient>();
};

// One call sends one batch at most: of 250 events, 0 to 99 go out and 150 stay, beginning with
// event 100.
TEST_F(KestrovaAnalyticsUploadTest, SendsTheOldestHundredAndRemovesExactlyThoseOnSuccess) {
    const auto events = queueEvents(250);
    server.enqueue(ScriptedResponse{204, {}, ""});

    runAwaitable(upload());

    ASSERT_EQ(server.requestCount(), 1u);
    const auto sent = server.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/cp/v1/analytics/events");
    EXPECT_EQ(sent.header("Authorization"), "Bearer cp-token");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const auto body = *json::parse(sent.body);
    ASSERT_EQ(body["events"].size(), 100u);
    EXPECT_EQ(body["events"][0], events[0].toJSON());
    EXPECT_EQ(body["events"][99], events[99].toJSON());

    const auto remaining = queued();
    ASSERT_EQ(remaining.size(), 150u);
    EXPECT_EQ(remaining.front(), events[100]);
    // Removing the batch rewrites the file, and the rewritten file must still be private to its
    // owner.
    EXPECT_EQ(modeOf(file), 0600u);
}

// Removal has to go by what was sent. Deleting the file or clearing the queue after the answer
// would lose the event captured meanwhile.
TEST_F(KestrovaAnalyticsUploadTest, AnEventCapturedDuringTheRequestStaysQueued) {
    const auto events = queueEvents(3);
    server.enqueue(ScriptedResponse::held(ScriptedResponse{204, {}, ""}));
    boost::asio::io_context context;
    auto finished = boost::asio::co_spawn(context, upload(), boost::asio::use_future);
    // The upload needs a thread of its own because this one captures an event while the request is
    // open. The run call returns when the coroutine has ended.
    std::thread runner([&] { context.run(); });

    // Once the request has arrived the batch is fixed, so the event captured next can't be part of
    // it.
    ASSERT_TRUE(server.waitForRequests(1));
    KestrovaAnalytics::capture("voice.session.completed", {{"success", "true"}}, defaults, file, now);
    // The new event has to be in the file before the answer is released, otherwise the removal
    // might run first and the overlap would go untested.
    KestrovaAnalytics::waitForQueuedWork();
    server.releaseHeldResponses();
    // Rethrows whatever the upload threw, so a failed upload can't go unnoticed.
    finished.get();
    runner.join();

    EXPECT_EQ(sentIDs().size(), 3u);
    const auto remaining = queued();
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining.front().name, "voice.session.completed");
}

TEST_F(KestrovaAnalyticsUploadTest, AQueueThatCannotBeReadAfterTheUploadIsKeptWhole) {
    queueEvents(150);
    const std::string before = fileBytes();
    server.enqueue(ScriptedResponse::held(ScriptedResponse{204, {}, ""}));
    // Written here and read by the hook on whichever thread does the file access, so it has to be
    // atomic.
    std::atomic<bool> readsFail{false};
    filesystem::ScopedFaultHook hook([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
        return readsFail && operation == filesystem::FileOperation::read && path == file ? EIO : 0;
    });
    boost::asio::io_context context;
    auto finished = boost::asio::co_spawn(context, upload(), boost::asio::use_future);
    std::thread runner([&] { context.run(); });

    ASSERT_TRUE(server.waitForRequests(1));
    // Reads must work until the batch is sent and fail only for the second read, so the flag
    // changes between the arrival of the request and the release of the answer.
    readsFail = true;
    server.releaseHeldResponses();
    finished.get();
    runner.join();
    readsFail = false;

    // The 50 unsent events survive; the 100 sent go again with the next upload.
    EXPECT_EQ(sentIDs().size(), 100u);
    EXPECT_EQ(fileBytes(), before);
}

// Any successful answer counts, here a 200 with a body where other tests use 204. An emptied queue
// leaves no file behind.
TEST_F(KestrovaAnalyticsUploadTest, ASuccessThatEmptiesTheQueueDeletesTheFile) {
    queueEvents(2);
    server.enqueue(ScriptedResponse{200, {}, "{}"});
    runAwaitable(upload());
    KestrovaAnalytics::waitForQueuedWork();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(KestrovaAnalyticsUploadTest, FailuresLeaveTheQueueUnchangedAndThrow) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        double timeout;
        URLError::Code expected;
    };
    // An answer with an unsuccessful status becomes badServerResponse, and a redirect is treated
    // the same way. A connection lost without an answer and an expired timeout keep codes of their
    // own. The last case delays the answer by 5.0 against a timeout of 0.3.
    const Case cases[] = {
        {"server error", ScriptedResponse{500, {}, "oops"}, 12, URLError::Code::badServerResponse},
        {"unauthorized", ScriptedResponse::json(401, R"({"error":"expired"})"), 12, URLError::Code::badServerResponse},
        {"redirect", ScriptedResponse{302, {{"Location", "/elsewhere"}}, ""}, 12, URLError::Code::badServerResponse},
        {"dropped connection", ScriptedResponse::dropped(), 12, URLError::Code::networkConnectionLost},
        {"no answer in time", ScriptedResponse{204, {}, "", 5.0}, 0.3, URLError::Code::timedOut},
    };
    queueEvents(5);
    const std::string before = fileBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default answer serves every request until it is replaced, so each case has to set
        // its own.
        server.setDefaultResponse(c.response);
        try {
            runAwaitable(upload("cp-token", c.timeout));
            // Reached only if the upload returned normally. It records a failure without ending
            // the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), c.expected);
        }
        EXPECT_EQ(fileBytes(), before);
    }
}

// The first upload has consent but no events, the second has events but no consent.
TEST_F(KestrovaAnalyticsUploadTest, NothingIsSentWithoutConsentOrEvents) {
    runAwaitable(upload());
    EXPECT_EQ(server.requestCount(), 0u);

    queueEvents(4);
    KestrovaAnalytics::setEnabled(false, defaults, file);
    runAwaitable(upload("valid-token"));
    EXPECT_EQ(server.requestCount(), 0u);
    // The deletion is awaited only now, so the upload above could not count on the file being gone
    // already.
    KestrovaAnalytics::waitForQueuedWork();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The result tells whether an upload took place. Both a control plane and a token are required:
// each is tried alone, then both together.
TEST_F(KestrovaAnalyticsUploadTest, ScheduledUploadNeedsAControlPlaneAndAToken) {
    queueEvents(2);
    server.setDefaultResponse(ScriptedResponse{204, {}, ""});
    auto secrets = std::make_shared<InMemorySecretStore>();
    const KestrovaControlPlaneConfiguration configuration{*URL::parse(server.baseURL())};
    auto run = [&](std::optional<KestrovaControlPlaneConfiguration> cp) {
        // A new provider for each run looks at the shared store afresh, so the token written later
        // is found.
        auto provider = std::make_shared<KestrovaControlPlaneTokenProvider>(cp, secrets);
        return runAwaitable(KestrovaAnalytics::uploadPendingIfConfigured(provider, defaults, file, http));
    };

    EXPECT_FALSE(run(std::nullopt));
    EXPECT_FALSE(run(configuration)); // no token stored
    EXPECT_EQ(server.requestCount(), 0u);

    secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                   KestrovaControlPlaneTokenProvider::keychainAccount, "cp-token");
    EXPECT_FALSE(run(std::nullopt));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(run(configuration));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer cp-token");
    EXPECT_TRUE(queued().empty());
}

} // namespace
} // namespace kestrova
