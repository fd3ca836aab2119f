/*
 * Tests how the coordinator chooses between stored temporary credentials, a new request and the
 * local keys. The first group scripts the requester, so lifetimes, failures and call counts are
 * exact; the second puts the real client and a loopback server behind the same coordinator.
 * Coroutines are spawned on the fixture's io_context and make progress only while a test runs it.
 * Two limits recur: a refresh keeps stored credentials with more than 600 s left, while a
 * dictation accepts more than 60 s and sends no request. A failed refresh must leave the stored
 * item as it was.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <thread>

#include "ControlPlaneTestSupport.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionClient.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialCoordinator.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

namespace asio = boost::asio;
using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

// Built without a token or an expiry, so a comparison cannot confuse these with the temporary
// credentials the tests create.
const TencentCloudASRCredentials localKeys("local-app", "local-id", "local-key");

class FakeRequester final : public KestrovaASRSessionRequesting {
public:
    // The fake does not contact this address; its presence is what tells the coordinator that a
    // control plane exists. Resetting it gives the case with local keys alone.
    std::optional<KestrovaControlPlaneConfiguration> configuration =
        KestrovaControlPlaneConfiguration{*URL::parse("https://cp.example.com")};
    // Each request takes the next answer: it returns credentials or throws.
    std::deque<std::function<TencentCloudASRCredentials()>> answers;
    int calls = 0;

    std::optional<KestrovaControlPlaneConfiguration> controlPlaneConfiguration() const override {
        return configuration;
    }
    // A test must queue an answer for every expected request, because front() on an empty deque is
    // undefined. The answer is copied and removed before it is called, so one that throws is used
    // up too and the next request gets the next answer.
    asio::awaitable<TencentCloudASRCredentials> requestTemporaryCredentials() override {
        ++calls;
        auto answer = answers.front();
        answers.pop_front();
        co_return answer();
    }
};

class KestrovaASRSessionCredentialCoordinatorTest : public ::testing::Test {
protected:
    // The lifetime is in seconds from the manual clock's now, which stands still unless a test
    // moves it, so the limits can be tested exactly.
    TencentCloudASRCredentials temporary(const std::string& token, double lifetime) const {
        return TencentCloudASRCredentials("app", "id", "key", token,
                                          clock.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                            std::chrono::duration<double>(lifetime)));
    }
    // The loader captures the fixture, so setting localFailure also affects a coordinator that was
    // built earlier. The requester and the store are shared with the fixture for the same reason.
    KestrovaASRSessionCredentialCoordinator makeCoordinator() {
        return KestrovaASRSessionCredentialCoordinator(
            requester, store, context.get_executor(),
            [this] {
                ++localLoads;
                if (localFailure) throw std::runtime_error("no local keys");
                return localKeys;
            },
            clock);
    }
    // Runs one call to its end on the test's thread. A context whose run() has run out of work
    // stays stopped, so without restart() a second call would not execute and get() would wait
    // forever. get() also rethrows what the coroutine threw.
    TencentCloudASRCredentials ensure(KestrovaASRSessionCredentialCoordinator& coordinator, bool force) {
        auto future = asio::co_spawn(context, coordinator.ensureValidCredentials(force), asio::use_future);
        context.restart();
        context.run();
        return future.get();
    }

    asio::io_context context;
    ManualClock clock;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<KestrovaASRSessionCredentialStore> store =
        std::make_shared<KestrovaASRSessionCredentialStore>(secrets);
    std::shared_ptr<FakeRequester> requester = std::make_shared<FakeRequester>();
    int localLoads = 0;
    bool localFailure = false;
};

TEST_F(KestrovaASRSessionCredentialCoordinatorTest, WithoutControlPlaneOnlyTheLocalKeysAreUsed) {
    requester->configuration.reset();
    auto coordinator = makeCoordinator();
    EXPECT_EQ(ensure(coordinator, false), localKeys);
    EXPECT_EQ(ensure(coordinator, true), localKeys);
    EXPECT_EQ(coordinator.credentialsForTranscription(), localKeys);
    // Three calls make three loads: the local keys are loaded anew each time and not kept, and
    // neither the force flag nor the secret store plays a part.
    EXPECT_EQ(localLoads, 3);
    EXPECT_EQ(requester->calls, 0);
    EXPECT_EQ(secrets->readCount() + secrets->writeCount(), 0u);

    localFailure = true;
    EXPECT_THROW(ensure(coordinator, false), std::runtime_error);
    EXPECT_THROW(coordinator.credentialsForTranscription(), std::runtime_error);
}

TEST_F(KestrovaASRSessionCredentialCoordinatorTest, RefreshKeepsStoredCredentialsWithMoreThanTenMinutes) {
    struct Case {
        const char* name;
        double storedLifetime;
        bool force;
        bool expectRequest;
    };
    // The limit is strict: 700 s is kept, exactly 600 s is already refreshed. Forcing asks for new
    // credentials even with 700 s left.
    const Case cases[] = {
        {"700 s left", 700, false, false},
        {"700 s left but forced", 700, true, true},
        {"exactly 600 s left", 600, false, true},
        {"300 s left", 300, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->save(temporary("stored", c.storedLifetime));
        requester->calls = 0;
        // Assigning replaces the whole queue, which drops the answer left over from a row that
        // made no request.
        requester->answers = {[this] { return temporary("fetched", 3600); }};
        auto coordinator = makeCoordinator();

        const auto credentials = ensure(coordinator, c.force);

        EXPECT_EQ(credentials.token, c.expectRequest ? "fetched" : "stored");
        EXPECT_EQ(requester->calls, c.expectRequest ? 1 : 0);
        EXPECT_EQ(store->load()->token, c.expectRequest ? "fetched" : "stored");
    }
}

TEST_F(KestrovaASRSessionCredentialCoordinatorTest, DictationUsesStoredCredentialsWithMoreThanAMinute) {
    struct Case {
        const char* name;
        std::optional<TencentCloudASRCredentials> stored;
        bool usable;
    };
    // 300 s is enough here although a refresh would replace such credentials, because a dictation
    // must not wait for the network. The limit is again strict: 61 s passes, 60 s does not.
    // Credentials without a token are not usable from the store.
    const Case cases[] = {
        {"300 s left", temporary("t", 300), true},
        {"61 s left", temporary("t", 61), true},
        {"exactly 60 s left", temporary("t", 60), false},
        {"45 s left", temporary("t", 45), false},
        {"no token", TencentCloudASRCredentials("app", "id", "key"), false},
        {"nothing stored", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row saved; the last row depends on an empty store.
        store->remove();
        if (c.stored) store->save(*c.stored);
        auto coordinator = makeCoordinator();
        if (c.usable) {
            EXPECT_EQ(coordinator.credentialsForTranscription(), *c.stored);
        } else {
            try {
                coordinator.credentialsForTranscription();
                ADD_FAILURE() << "returned credentials";
            } catch (const KestrovaASRSessionError& error) {
                EXPECT_EQ(error, KestrovaASRSessionError::noUsableCredentials());
            }
        }
    }
    EXPECT_EQ(requester->calls, 0);
}

TEST_F(KestrovaASRSessionCredentialCoordinatorTest, AFailedRequestLeavesTheStoredItemAndTheNextCallTriesAgain) {
    store->save(temporary("old", 300));
    const std::size_t writesBefore = secrets->writeCount();
    // With 300 s left both calls need a request. The first answer throws and the second succeeds,
    // so a coordinator that held on to the failed request would not reach "new".
    requester->answers = {[]() -> TencentCloudASRCredentials { throw URLError(URLError::Code::timedOut); },
                          [this] { return temporary("new", 3600); }};
    auto coordinator = makeCoordinator();

    try {
        ensure(coordinator, false);
        ADD_FAILURE() << "succeeded";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::timedOut);
    }
    EXPECT_EQ(store->load()->token, "old");
    EXPECT_EQ(secrets->writeCount(), writesBefore);

    EXPECT_EQ(ensure(coordinator, false).token, "new");
    EXPECT_EQ(requester->calls, 2);
}

TEST_F(KestrovaASRSessionCredentialCoordinatorTest, AFailedSaveFailsTheCallButKeepsTheOldItem) {
    store->save(temporary("old", 300));
    // Set after the old item is saved, as the setup would otherwise fail as well. The status given
    // here must come back inside the session error.
    secrets->failWrites(-25293);
    requester->answers = {[this] { return temporary("new", 3600); }};
    auto coordinator = makeCoordinator();
    try {
        ensure(coordinator, false);
        ADD_FAILURE() << "succeeded";
    } catch (const KestrovaASRSessionError& error) {
        EXPECT_EQ(error, KestrovaASRSessionError::keychainFailure(-25293));
    }
    EXPECT_EQ(store->load()->token, "old");
}

// The whole path against a loopback control plane: the real client, the real store over an in-memory secret store.
class CoordinatorWithControlPlaneTest : public KestrovaASRSessionCredentialCoordinatorTest {
protected:
    // The access token goes into the same secret store as the session credentials, so reading it
    // raises the read count that the concurrency test waits on. The server member already exists
    // when this body runs, so its address can be used.
    CoordinatorWithControlPlaneTest() {
        testing::storeAccessToken(*secrets, "cp-token");
        requesterClient = std::make_shared<KestrovaASRSessionClient>(testing::tokenProviderFor(server.baseURL(), secrets),
                                                                     std::make_shared<CurlHTTPClient>(), clock);
    }
    // Differs from makeCoordinator in the real client and in a loader that cannot fail.
    KestrovaASRSessionCredentialCoordinator makeRealCoordinator() {
        return KestrovaASRSessionCredentialCoordinator(requesterClient, store, context.get_executor(),
                                                       [] { return localKeys; }, clock);
    }
    // Polls about every 2 ms for up to 5000 rounds, roughly 10 s. The last check lets a condition
    // that became true during the final sleep still count.
    bool waitUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition();
    }

    LoopbackHTTPServer server;
    std::shared_ptr<KestrovaASRSessionClient> requesterClient;
};

TEST_F(CoordinatorWithControlPlaneTest, ConcurrentCallersShareOneRequestAndOneSave) {
    store->save(temporary("old", 300));
    // Both counts are taken after the setup's save, so that they measure the two callers alone.
    const std::size_t readsBefore = secrets->readCount();
    const std::size_t writesBefore = secrets->writeCount();
    server.enqueue(ScriptedResponse::held(ScriptedResponse::json(200, testing::sessionBody(clock, 3600, "fresh"))));
    auto coordinator = makeRealCoordinator();

    // Both coroutines are queued before the context runs. Started on an empty context, run() would
    // return at once and leave them waiting.
    auto first = asio::co_spawn(context, coordinator.ensureValidCredentials(false), asio::use_future);
    auto second = asio::co_spawn(context, coordinator.ensureValidCredentials(false), asio::use_future);
    std::thread runner([this] { context.run(); });

    ASSERT_TRUE(server.waitForRequests(1));
    // Both callers have looked at the store (the token read counts once); the second now waits on the request.
    ASSERT_TRUE(waitUntil([&] { return secrets->readCount() >= readsBefore + 3; }));
    // A dictation starting now gets the stored credentials at once, without waiting for the request.
    EXPECT_EQ(coordinator.credentialsForTranscription().token, "old");

    // The reply is held until here so that the two calls overlap. Sent earlier, it could be saved
    // before the second caller looked, which would then find "fresh" in the store and prove
    // nothing about sharing a request.
    server.releaseHeldResponses();
    const auto a = first.get();
    const auto b = second.get();
    runner.join();

    EXPECT_EQ(a.token, "fresh");
    EXPECT_EQ(b, a);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(secrets->writeCount(), writesBefore + 1);
    EXPECT_EQ(store->load()->token, "fresh");
}

TEST_F(CoordinatorWithControlPlaneTest, ShortLivedCredentialsFromTheServerAreNotStored) {
    store->save(temporary("old", 300));
    const std::size_t writesBefore = secrets->writeCount();
    // 45 s is below the client's limit of more than 60 s, so the client refuses the reply and the
    // coordinator has nothing to save. The old item, with its 300 s, stays usable for a dictation.
    server.enqueue(ScriptedResponse::json(200, testing::sessionBody(clock, 45, "short")));
    auto coordinator = makeRealCoordinator();
    try {
        ensure(coordinator, true);
        ADD_FAILURE() << "accepted";
    } catch (const KestrovaASRSessionError& error) {
        EXPECT_EQ(error, KestrovaASRSessionError::invalidServerResponse());
    }
    EXPECT_EQ(secrets->writeCount(), writesBefore);
    EXPECT_EQ(store->load()->token, "old");
}

} // namespace
} // namespace kestrova
