/*
 * Drives the real session client and the curl HTTP client against a loopback server, from the
 * stored access token to the parsed credentials. A test scripts the server's reply, builds a
 * client for its address, runs the request to its end and then checks both the result and what the
 * server received. The request count matters as much as the result, because a 401 is tried once
 * more while other failures are not. Token store and clock are shared between the fixture and its
 * clients, so a test can change the token in mid-request and set lifetimes to the second.
 */
#include <gtest/gtest.h>

#include "ControlPlaneTestSupport.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionClient.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "Support/AwaitableRunner.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

using testing::LoopbackHTTPServer;
using testing::RecordedRequest;
using testing::runAwaitable;
using testing::ScriptedResponse;

class KestrovaASRSessionClientTest : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the store exists although it is
    // declared further down. Tests therefore start with token-1 in place.
    KestrovaASRSessionClientTest() { testing::storeAccessToken(*secrets, "token-1"); }

    // The token provider shares the fixture's store instead of holding a fixed token, so a token
    // stored later can reach a client that was already built. The timeout is in seconds.
    KestrovaASRSessionClient clientFor(const std::string& baseURL, double timeout = 12.0) {
        return KestrovaASRSessionClient(testing::tokenProviderFor(baseURL, secrets), http, clock, timeout);
    }
    // Turns the coroutine into a blocking call. What the coroutine throws must come out here,
    // since sessionErrorOf and the try blocks below catch it.
    TencentCloudASRCredentials request(KestrovaASRSessionClient& client) {
        return runAwaitable(client.requestTemporaryCredentials());
    }
    // Catches just the session error; another exception type passes through and fails the test. If
    // the request succeeds, the failure is recorded without ending the test, and the value
    // returned after it is there because the function must return something.
    KestrovaASRSessionError sessionErrorOf(KestrovaASRSessionClient& client) {
        try {
            request(client);
        } catch (const KestrovaASRSessionError& error) {
            return error;
        }
        ADD_FAILURE() << "no KestrovaASRSessionError";
        return KestrovaASRSessionError::noUsableCredentials();
    }

    LoopbackHTTPServer server;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<HTTPClient> http = std::make_shared<CurlHTTPClient>();
    // The same clock dates the reply bodies and is given to the client, so a lifetime of exactly
    // 60 s does not shrink while the request is under way.
    ManualClock clock;
};

TEST_F(KestrovaASRSessionClientTest, GoodCredentialsAreReturnedFromOnePost) {
    // The spaces around the token and the slash that ends the base URL are deliberate: the token
    // must arrive trimmed, and the path must be joined with a single slash.
    server.enqueue(ScriptedResponse::json(200, testing::sessionBody(clock, 3600, " session-token ")));
    auto client = clientFor(server.baseURL() + "/cp/");

    const TencentCloudASRCredentials credentials = request(client);

    EXPECT_EQ(credentials.appID, "1300000000");
    EXPECT_EQ(credentials.secretID, "AKIDtemp");
    EXPECT_EQ(credentials.secretKey, "temp-key");
    EXPECT_EQ(credentials.token, "session-token");
    EXPECT_EQ(credentials.expiresAt, clock.now() + std::chrono::hours(1));
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest sent = server.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/cp/v1/asr/sessions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_FALSE(sent.header("Content-Type"));
    EXPECT_TRUE(sent.body.empty());
}

TEST_F(KestrovaASRSessionClientTest, UnauthorizedIsRetriedOnceWithAFreshToken) {
    // The control plane issues a new token while answering 401; the retry must carry it.
    server.setHandler([this](const RecordedRequest& sent) {
        // The new token is stored before the 401 goes out, so a client that reads the store again
        // for its retry finds token-2. One that reused token-1 would land in this branch again and
        // fail.
        if (sent.header("Authorization") == "Bearer token-1") {
            testing::storeAccessToken(*secrets, "token-2");
            return ScriptedResponse::json(401, R"({"error":"token_expired"})");
        }
        return ScriptedResponse::json(200, testing::sessionBody(clock, 3600, "second"));
    });
    auto client = clientFor(server.baseURL());

    EXPECT_EQ(request(client).token, "second");
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer token-2");
}

TEST_F(KestrovaASRSessionClientTest, UnauthorizedTwiceFailsWithoutAThirdTry) {
    // A default reply answers however many requests come, so a third try would be answered and
    // counted instead of failing for want of a scripted reply.
    server.setDefaultResponse(ScriptedResponse::json(401, R"({"error":"denied"})"));
    auto client = clientFor(server.baseURL());
    EXPECT_EQ(sessionErrorOf(client), KestrovaASRSessionError::brokerUnavailable("http_401"));
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(KestrovaASRSessionClientTest, OtherStatusesCarryTheReplyErrorTextWithoutRetry) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        const char* failure;
    };
    // The failure text is the reply's "error" member when that is a string; otherwise it is built
    // from the status. So {"error":7} with status 403 gives http_403, just as an HTML body does.
    const Case cases[] = {
        {"403 with an error body", ScriptedResponse::json(403, R"({"error":"account_suspended"})"), "account_suspended"},
        {"403 with another body", ScriptedResponse{403, {}, "<html>Forbidden</html>"}, "http_403"},
        {"403 whose error is no text", ScriptedResponse::json(403, R"({"error":7})"), "http_403"},
        {"503 without a body", ScriptedResponse{503, {}, ""}, "http_503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one server whose count keeps growing, so each row compares with the count
        // before it. One more request means that there was no retry.
        const std::size_t before = server.requestCount();
        server.enqueue(c.response);
        auto client = clientFor(server.baseURL());
        const KestrovaASRSessionError error = sessionErrorOf(client);
        EXPECT_EQ(error, KestrovaASRSessionError::brokerUnavailable(c.failure));
        EXPECT_EQ(error.errorDescription(), "语音服务暂时不可用，请检查网络后重试。");
        EXPECT_EQ(server.requestCount(), before + 1);
    }
}

TEST_F(KestrovaASRSessionClientTest, RefusesCredentialsThatAreNotTemporaryOrTooShortLived) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Credentials need strictly more than 60 s of life: 60 is refused here, and 61 is accepted
    // after the loop. A token of two spaces counts as missing, as does an empty app id.
    const Case cases[] = {
        {"30 s of life", testing::sessionBody(clock, 30)},
        {"exactly 60 s of life", testing::sessionBody(clock, 60)},
        {"already expired", testing::sessionBody(clock, -5)},
        {"blank token", testing::sessionBody(clock, 3600, "  ")},
        {"empty app id", testing::sessionBody(clock, 3600, "t", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(ScriptedResponse::json(200, c.body));
        auto client = clientFor(server.baseURL());
        EXPECT_EQ(sessionErrorOf(client), KestrovaASRSessionError::invalidServerResponse());
    }
    server.enqueue(ScriptedResponse::json(200, testing::sessionBody(clock, 61)));
    auto client = clientFor(server.baseURL());
    EXPECT_EQ(request(client).token, "session-token");
}

TEST_F(KestrovaASRSessionClientTest, AcceptsExpiryWithAndWithoutFractionalSeconds) {
    for (const char* expiry : {"2099-01-01T00:00:00Z", "2099-01-01T00:00:00.250Z"}) {
        SCOPED_TRACE(expiry);
        // The extra member at the end shows that keys the client does not know are ignored.
        server.enqueue(ScriptedResponse::json(
            200, std::string(R"({"appID":"a","secretID":"b","secretKey":"c","token":"d","expiresAt":")") + expiry +
                     R"(","extra":1})"));
        auto client = clientFor(server.baseURL());
        EXPECT_EQ(request(client).expiresAt, KestrovaControlPlaneJSON::parseDate(expiry));
    }
}

TEST_F(KestrovaASRSessionClientTest, UndecodableSuccessBodiesFailWithTheDecodingError) {
    struct Case {
        const char* name;
        const char* body;
        KestrovaControlPlaneDecodingError::Kind kind;
    };
    // A 200 reply that cannot be decoded gives a decoding error, not a session error. Its kind
    // separates an absent key, a value of the wrong JSON type, and content that cannot be read,
    // which covers both a date without a time and a body that is no JSON.
    const Case cases[] = {
        {"missing token", R"({"appID":"a","secretID":"b","secretKey":"c","expiresAt":"2099-01-01T00:00:00Z"})",
         KestrovaControlPlaneDecodingError::Kind::keyNotFound},
        {"date without time", R"({"appID":"a","secretID":"b","secretKey":"c","token":"d","expiresAt":"2099-01-01"})",
         KestrovaControlPlaneDecodingError::Kind::dataCorrupted},
        {"number for a key", R"({"appID":1,"secretID":"b","secretKey":"c","token":"d","expiresAt":"2099-01-01T00:00:00Z"})",
         KestrovaControlPlaneDecodingError::Kind::typeMismatch},
        {"not JSON", "ok", KestrovaControlPlaneDecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(ScriptedResponse::json(200, c.body));
        auto client = clientFor(server.baseURL());
        try {
            request(client);
            ADD_FAILURE() << "decoded";
        } catch (const KestrovaControlPlaneDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

TEST_F(KestrovaASRSessionClientTest, TransportFailuresPropagateUnchanged) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        double timeout;
        URLError::Code expected;
    };
    // The first row gives the client just 0.3 s. The second keeps 12 s, so that the dropped
    // connection and not the timeout ends the request.
    const Case cases[] = {
        {"no answer within the timeout", ScriptedResponse{200, {}, "{}", 5.0}, 0.3, URLError::Code::timedOut},
        {"dropped connection", ScriptedResponse::dropped(), 12.0, URLError::Code::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each row starts its request count at zero and keeps the failing default
        // reply away from the fixture's server.
        LoopbackHTTPServer failing;
        failing.setDefaultResponse(c.response);
        auto client = clientFor(failing.baseURL(), c.timeout);
        try {
            request(client);
            ADD_FAILURE() << "succeeded";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), c.expected);
        }
        // A transport failure is no authentication failure: nothing is retried.
        EXPECT_EQ(failing.requestCount(), 1u);
    }
}

TEST_F(KestrovaASRSessionClientTest, SendsNothingWithoutControlPlaneOrToken) {
    // The fixture's store does hold a token, so the missing configuration alone causes this
    // failure.
    KestrovaASRSessionClient unconfigured(std::make_shared<KestrovaControlPlaneTokenProvider>(std::nullopt, secrets),
                                          http, clock);
    EXPECT_FALSE(unconfigured.controlPlaneConfiguration());
    EXPECT_EQ(sessionErrorOf(unconfigured), KestrovaASRSessionError::brokerUnavailable("control_plane_unavailable"));

    // Here it is the other way round: the address is valid and the store is empty. The final count
    // of zero shows that the client gave up before sending a request without a token.
    auto tokenless = std::make_shared<InMemorySecretStore>();
    KestrovaASRSessionClient client(testing::tokenProviderFor(server.baseURL(), tokenless), http, clock);
    EXPECT_EQ(sessionErrorOf(client), KestrovaASRSessionError::brokerUnavailable("access_token_unavailable"));
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
} // namespace kestrova
