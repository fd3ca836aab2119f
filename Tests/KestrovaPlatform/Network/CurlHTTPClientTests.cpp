/*
 * Drives the libcurl-based HTTP client against servers on the loopback interface and checks what
 * the caller gets back: a response, a URLError, or nothing when the awaiting side has gone. Most
 * cases script the server first, send a request built by a shared helper, then compare both the
 * outcome and what the server recorded. Cases about timing hold the server's answer, wait until
 * the request has arrived, and only then cancel, release or destroy something, so the exchange is
 * known to be open at that moment. A raw socket server covers a body without an announced length,
 * and a fake client that keeps completions covers answers arriving after the awaiting context was
 * destroyed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Network/HTTPClientAwait.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

#include <boost/asio/post.hpp>
#include "Support/AwaitableRunner.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

// The ten second timeout bounds an exchange that gets no answer, so such a test ends in a failure
// instead of hanging. Cases that need another limit overwrite the field afterwards.
HTTPRequest requestTo(const std::string& url, const std::string& method = "GET") {
    auto parsed = URL::parse(url);
    EXPECT_TRUE(parsed) << url;
    HTTPRequest request(*parsed);
    request.method = method;
    request.timeoutSeconds = 10;
    return request;
}

// Reduces a failed exchange to its code so that a case can compare it in one line. If the exchange
// succeeds, a nonfatal failure is recorded and unknown is returned, which matches none of the
// codes expected here. The request is taken by value, so a caller can go on using its own copy.
URLError::Code errorCodeOf(CurlHTTPClient& client, HTTPRequest request) {
    try {
        client.sendAndWait(std::move(request));
    } catch (const URLError& error) {
        return error.code();
    }
    ADD_FAILURE() << "the exchange did not fail";
    return URLError::Code::unknown;
}

class CurlHTTPClientTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the client goes first, while the server it may
    // still be connected to is standing. Swapping the two would turn that around.
    LoopbackHTTPServer server;
    CurlHTTPClient client;
};

TEST_F(CurlHTTPClientTest, SendsMethodHeadersAndBodyAndReturnsTheResponse) {
    server.enqueue(ScriptedResponse{201, {{"X-Reply", "yes"}}, "{\"ok\":true}"});
    auto request = requestTo(server.baseURL() + "/v1/items?q=1", "POST");
    request.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
    request.body = "{\"events\":[]}";

    HTTPResponse response = client.sendAndWait(request);

    EXPECT_EQ(response.statusCode, 201);
    // The server sent X-Reply and the lookup uses lower case, so this also checks that header
    // names are matched without regard to case.
    EXPECT_EQ(response.header("x-reply"), "yes");
    EXPECT_EQ(response.body, "{\"ok\":true}");
    ASSERT_EQ(server.requestCount(), 1u);
    const auto recorded = server.requests().front();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, "/v1/items?q=1");
    EXPECT_EQ(recorded.header("Authorization"), "Bearer abc");
    EXPECT_EQ(recorded.header("Content-Type"), "application/json");
    EXPECT_EQ(recorded.body, "{\"events\":[]}");
}

TEST_F(CurlHTTPClientTest, AddsNoContentTypeOrAcceptTheCallerDidNotSet) {
    server.enqueue(ScriptedResponse{200, {}, ""});
    auto request = requestTo(server.baseURL() + "/empty", "POST");
    request.headers = {{"Authorization", "Bearer t"}};
    client.sendAndWait(request);
    const auto recorded = server.requests().front();
    // Left to its defaults, libcurl adds an Accept header to requests and a form Content-Type to a
    // POST, and may add Expect for larger bodies. The client has to suppress these for the
    // caller's headers to go out as given.
    EXPECT_FALSE(recorded.header("Content-Type"));
    EXPECT_FALSE(recorded.header("Accept"));
    EXPECT_FALSE(recorded.header("Expect"));
    // The length is still sent for an empty POST, because it tells the server that no body
    // follows.
    EXPECT_EQ(recorded.header("Content-Length"), "0");
}

TEST_F(CurlHTTPClientTest, ErrorStatusesAreResponsesNotFailures) {
    for (int status : {204, 401, 403, 500, 503}) {
        SCOPED_TRACE(status);
        // A 204 carries no body in HTTP, so only the other statuses get one. Of the five, 204 is
        // also the only one below 300 and so the only one expected to count as a success.
        server.enqueue(ScriptedResponse{status, {}, status == 204 ? "" : "{\"error\":\"x\"}"});
        HTTPResponse response = client.sendAndWait(requestTo(server.baseURL() + "/s"));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.isSuccess(), status < 300);
    }
}

TEST_F(CurlHTTPClientTest, TransportFailuresBecomeURLErrors) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        double timeout;
        URLError::Code expected;
    };
    // The first case delays the answer by 5 seconds against a limit of 0.3, so the timeout must
    // end it. The dropped connections keep a limit of 10 seconds, far above the 0.2 second delay,
    // so the loss is seen before any timeout could be.
    const Case cases[] = {
        {"server too slow for the timeout", ScriptedResponse{200, {}, "late", 5.0}, 0.3, URLError::Code::timedOut},
        {"connection dropped", ScriptedResponse::dropped(), 10, URLError::Code::networkConnectionLost},
        {"connection dropped after a while", ScriptedResponse::dropped(0.2), 10,
         URLError::Code::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.response);
        auto request = requestTo(server.baseURL() + "/slow");
        request.timeoutSeconds = c.timeout;
        EXPECT_EQ(errorCodeOf(client, request), c.expected);
    }
}

TEST_F(CurlHTTPClientTest, RefusedConnectionIsCannotConnect) {
    std::string closedURL;
    {
        // The inner server lives just long enough to obtain a port. Once the scope ends nothing
        // listens there, and the URL was copied out beforehand, so connecting to it is refused.
        LoopbackHTTPServer gone;
        closedURL = gone.baseURL() + "/";
    }
    EXPECT_EQ(errorCodeOf(client, requestTo(closedURL)), URLError::Code::cannotConnectToHost);
}

TEST_F(CurlHTTPClientTest, RefusesOtherSchemesAndUnsafeHeadersWithoutSending) {
    // libcurl can be built to handle file and ftp itself, so the refusal has to come from the
    // client's own choice of schemes.
    EXPECT_EQ(errorCodeOf(client, requestTo("file:///etc/hostname")), URLError::Code::unsupportedURL);
    EXPECT_EQ(errorCodeOf(client, requestTo("ftp://127.0.0.1:" + std::to_string(server.port()) + "/")),
              URLError::Code::unsupportedURL);

    auto injected = requestTo(server.baseURL() + "/h");
    // Written out unchanged, the CR LF would end the Authorization line and make X-Evil a header
    // of its own. The client rejects such a value, and a line break in a name below, with badURL
    // although the URL itself is fine.
    injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    EXPECT_EQ(errorCodeOf(client, injected), URLError::Code::badURL);
    auto badName = requestTo(server.baseURL() + "/h");
    badName.headers = {{"X-Bad\n", "v"}};
    EXPECT_EQ(errorCodeOf(client, badName), URLError::Code::badURL);
    // One check at the end covers all the refusals above: none of them led to a request on this
    // server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CurlHTTPClientTest, HTTPSIsNeverDowngradedToPlainText) {
    auto request = requestTo("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    const auto code = errorCodeOf(client, request);
    // The fixture's server speaks plain HTTP on this port, so the TLS handshake cannot complete.
    // Either code is accepted, since the failure may show as a broken handshake or as a closed
    // connection.
    EXPECT_TRUE(code == URLError::Code::secureConnectionFailed || code == URLError::Code::networkConnectionLost)
        << urlErrorCodeName(code);
    // A recorded target of "/" would mean that the request had been repeated without TLS.
    for (const auto& recorded : server.requests()) EXPECT_NE(recorded.target, "/");
}

TEST_F(CurlHTTPClientTest, RefusesACertificateNobodyVouchesFor) {
    // The fixture's server is plain, so this case brings one with TLS. Its default response is a
    // 200, so a client that accepted the certificate would succeed and errorCodeOf would report
    // the missing failure.
    LoopbackHTTPServer secure(/*tls=*/true);
    secure.setDefaultResponse(ScriptedResponse{200, {}, "should not be read"});
    EXPECT_EQ(errorCodeOf(client, requestTo(secure.baseURL() + "/")), URLError::Code::serverCertificateUntrusted);
    // Zero requests shows that the client gave up during the handshake, before it sent any HTTP.
    EXPECT_EQ(secure.requestCount(), 0u);
}

TEST_F(CurlHTTPClientTest, RedirectsAreFollowedOnlyWithoutAuthorization) {
    server.setHandler([this](const testing::RecordedRequest& request) {
        if (request.target == "/start") return ScriptedResponse{302, {{"Location", server.baseURL() + "/final"}}, ""};
        return ScriptedResponse{200, {}, "final"};
    });

    HTTPResponse plain = client.sendAndWait(requestTo(server.baseURL() + "/start"));
    EXPECT_EQ(plain.statusCode, 200);
    EXPECT_EQ(plain.body, "final");
    // The count runs on through the test: /start and /final make 2 here, and the authorized
    // request may add only its own /start, making 3 below.
    ASSERT_EQ(server.requestCount(), 2u);

    auto authorized = requestTo(server.baseURL() + "/start");
    authorized.headers = {{"Authorization", "Bearer secret"}};
    HTTPResponse stopped = client.sendAndWait(authorized);
    // The redirect comes back as an ordinary response, not as an error, and the caller decides
    // what to do with it. The Authorization header is thereby never carried on to the Location
    // target.
    EXPECT_EQ(stopped.statusCode, 302);
    ASSERT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(server.requests().back().target, "/start");
}

TEST_F(CurlHTTPClientTest, OnlyGetAndHeadFollowRedirects) {
    server.setHandler([this](const testing::RecordedRequest& request) {
        if (request.target == "/start") return ScriptedResponse{302, {{"Location", server.baseURL() + "/final"}}, ""};
        return ScriptedResponse{200, {}, "final"};
    });
    struct Case {
        const char* method;
        int status;
        std::size_t requests;
    };
    // The last number is how many requests one send causes. GET and HEAD reach /start and then
    // /final, so 2 requests and a 200; the others stop at /start, so 1 request and the 302 itself.
    const Case cases[] = {{"GET", 200, 2}, {"HEAD", 200, 2}, {"POST", 302, 1}, {"PUT", 302, 1}, {"DELETE", 302, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The server keeps its recordings across the loop, so each case is measured as a
        // difference from this count.
        const std::size_t before = server.requestCount();
        auto request = requestTo(server.baseURL() + "/start");
        request.method = c.method;
        if (request.method != "GET" && request.method != "HEAD") request.body = "{\"report\": 1}";
        const HTTPResponse response = client.sendAndWait(request);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(server.requestCount() - before, c.requests);
        EXPECT_EQ(server.requests().back().method, c.method) << "a redirect never changes the method";
    }
}

TEST_F(CurlHTTPClientTest, RunsExchangesConcurrently) {
    // No answer leaves before every request has arrived, which only a client that runs them together reaches.
    constexpr int count = 4;
    // Each response echoes its own target, which later lets an outcome be matched to the request
    // that caused it.
    server.setHandler([](const testing::RecordedRequest& request) {
        return ScriptedResponse::held(ScriptedResponse{200, {}, request.target});
    });
    std::vector<std::future<HTTPOutcome>> results;
    for (int i = 0; i < count; ++i) {
        // The completion shares ownership of the promise, so the promise lasts until the outcome
        // is set, independently of this loop's iteration.
        auto promise = std::make_shared<std::promise<HTTPOutcome>>();
        results.push_back(promise->get_future());
        client.start(requestTo(server.baseURL() + "/" + std::to_string(i)),
                     [promise](HTTPOutcome outcome) { promise->set_value(std::move(outcome)); });
    }
    // This check is nonfatal, so the held responses are released even if some requests never
    // arrived, and the futures below can still become ready.
    EXPECT_TRUE(server.waitForRequests(count));
    server.releaseHeldResponses();
    // Futures are read in starting order, whatever order the exchanges ended in. Number 2 must
    // hold the body "/2", so answers swapped between exchanges would show.
    for (int i = 0; i < count; ++i) {
        HTTPOutcome outcome = results[i].get();
        ASSERT_TRUE(std::holds_alternative<HTTPResponse>(outcome));
        EXPECT_EQ(std::get<HTTPResponse>(outcome).statusCode, 200);
        EXPECT_EQ(std::get<HTTPResponse>(outcome).body, "/" + std::to_string(i));
    }
}

TEST_F(CurlHTTPClientTest, CompletionCanBePostedToTheMainQueue) {
    server.enqueue(ScriptedResponse{200, {}, "queued"});
    ManualMainQueue queue;
    std::optional<HTTPOutcome> received;
    client.send(requestTo(server.baseURL() + "/q"), queue, [&](HTTPOutcome outcome) { received = std::move(outcome); });
    // Waits up to 1000 times 10 ms, about 10 seconds, for the completion to be queued. The queue
    // is not run meanwhile.
    for (int i = 0; i < 1000 && queue.pendingCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The completion is queued by now but must not have run: it belongs to whoever runs the queue,
    // here the test's own thread in the next step.
    EXPECT_FALSE(received.has_value());
    queue.runUntilIdle();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(std::get<HTTPResponse>(*received).body, "queued");
}

TEST_F(CurlHTTPClientTest, AwaitableResumesWithTheResponseOrThrows) {
    // By path, because libcurl retries a request once when a reused connection turns out closed.
    server.setHandler([](const testing::RecordedRequest& request) {
        // Every request for /b is dropped, a repeat included, so a retry cannot turn the expected
        // failure into an answer.
        return request.target == "/a" ? ScriptedResponse{200, {}, "awaited"} : ScriptedResponse::dropped();
    });
    HTTPResponse response = testing::runAwaitable(asyncSend(client, requestTo(server.baseURL() + "/a")));
    EXPECT_EQ(response.body, "awaited");
    EXPECT_THROW(testing::runAwaitable(asyncSend(client, requestTo(server.baseURL() + "/b"))), URLError);
}

TEST_F(CurlHTTPClientTest, CancellingEndsAnOpenExchange) {
    server.setDefaultResponse(ScriptedResponse::held(ScriptedResponse{200, {}, "too late"}));
    auto cancellation = std::make_shared<HTTPCancellation>();
    auto promise = std::make_shared<std::promise<HTTPOutcome>>();
    auto future = promise->get_future();
    client.start(requestTo(server.baseURL() + "/c"), [promise](HTTPOutcome outcome) { promise->set_value(outcome); },
                 cancellation);
    // Cancelling only after the server has seen the request makes sure that an exchange under way
    // is ended, not one still waiting to start.
    ASSERT_TRUE(server.waitForRequests(1));
    cancellation->cancel();
    // The response is still held, so only the cancellation can produce the expected code. Were it
    // ignored, the ten second timeout would end the wait with a different one.
    HTTPOutcome outcome = future.get();
    ASSERT_TRUE(std::holds_alternative<URLError>(outcome));
    EXPECT_EQ(std::get<URLError>(outcome).code(), URLError::Code::cancelled);
    server.releaseHeldResponses();
}

TEST_F(CurlHTTPClientTest, CancellingTheAwaitingTaskCancelsTheExchange) {
    server.setDefaultResponse(ScriptedResponse::held(ScriptedResponse{200, {}, "too late"}));
    boost::asio::io_context context;
    std::optional<URLError::Code> failure;
    // The lambda needs a name: its coroutine reaches the captures through the closure object,
    // which must therefore outlive the run below. Calling a temporary lambda would leave the
    // coroutine with dangling references.
    auto body = [&]() -> Task<void> {
        try {
            co_await asyncSend(client, requestTo(server.baseURL() + "/t"));
        } catch (const URLError& error) {
            failure = error.code();
        }
    };
    TaskHandle handle = spawnTask(context, body());
    // Tasks start on a later turn: the second turn from now finds the exchange under way.
    boost::asio::post(context, [&] {
        boost::asio::post(context, [&] {
            // This wait blocks the context's only thread, so the request can arrive only because
            // the client does its transfer on another thread.
            ASSERT_TRUE(server.waitForRequests(1));
            handle.cancel();
        });
    });
    context.run();
    // The optional stays empty if the task ends without an error, and an empty optional does not
    // equal any code, so that case fails too.
    EXPECT_EQ(failure, URLError::Code::cancelled);
    server.releaseHeldResponses();
}

TEST_F(CurlHTTPClientTest, AnAnnouncedBodyPastTheRequestsLimitFails) {
    constexpr std::size_t limit = 64 * 1024;
    struct Case {
        const char* name;
        std::optional<std::size_t> limit; // none: the default
        std::size_t bodyBytes;
        bool accepted;
    };
    // The limit is inclusive: 65536 bytes pass and 65537 fail. The third and fourth bodies are
    // both 1048576 bytes, refused under the small limit and accepted when the request keeps its
    // default.
    const Case cases[] = {
        {"at the limit", limit, limit, true},
        {"one byte past it", limit, limit + 1, false},
        {"far past it", limit, 16 * limit, false},
        {"a generous answer under the default", std::nullopt, 1024 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(ScriptedResponse{200, {}, std::string(c.bodyBytes, 'a')});
        auto request = requestTo(server.baseURL() + "/large");
        if (c.limit) request.responseBodyLimitBytes = *c.limit;
        if (c.accepted) {
            EXPECT_EQ(client.sendAndWait(request).body.size(), c.bodyBytes);
        } else {
            EXPECT_EQ(errorCodeOf(client, request), URLError::Code::dataLengthExceedsMaximum);
        }
    }
}

// Answers one request with a body of no announced length, streamed until the client hangs up; it stops after
// `maximumBytes` so that a client that never stops still ends the test.
class EndlessBodyServer {
public:
    explicit EndlessBodyServer(std::size_t maximumBytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one. getsockname then writes the
        // chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and port are ready. If the setup above fails there is no
        // thread, which is why the joins elsewhere first ask whether it is joinable.
        thread_ = std::thread([this, maximumBytes] { serve(maximumBytes); });
    }
    ~EndlessBodyServer() {
        ::shutdown(listener_, SHUT_RDWR); // ends an accept still waiting
        // The join comes before the close, so the descriptor stays valid, and its number cannot be
        // reused, while serve() may still be using it.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
    // Waits until the server has stopped sending; the bytes it sent.
    std::size_t bytesSentOnceDone() {
        // Joining makes the count final. It blocks until a client has connected and that
        // connection has ended, so call it only after an exchange; the destructor then finds
        // nothing left to join.
        if (thread_.joinable()) thread_.join();
        return sent_.load();
    }

private:
    void serve(std::size_t maximumBytes) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string head;
        char buffer[4096];
        // Searches everything received so far, because the blank line that ends the request head
        // may be split between two reads.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
            if (received <= 0) {
                ::close(connection);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(received));
        }
        // With neither a length nor chunked encoding, the body ends only when the connection
        // closes. The client cannot refuse it from the headers and has to count the bytes as they
        // come.
        const std::string header =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        (void)::send(connection, header.data(), header.size(), MSG_NOSIGNAL);
        const std::string chunk(64 * 1024, 'x');
        while (sent_.load() < maximumBytes) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the whole test process. A send may also take only part of the
            // chunk, so the count uses its result.
            const ssize_t written = ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (written <= 0) break; // the client hung up
            sent_ += static_cast<std::size_t>(written);
        }
        ::close(connection);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

TEST(CurlHTTPClientBodyLimitTest, ABodyStreamedWithoutALengthStopsAtTheLimit) {
    constexpr std::size_t limit = 256 * 1024;
    // The server counts bytes handed to the kernel, which run ahead of what the client has read.
    // At 64 MiB, 256 times the limit, there is ample room for data sitting in socket buffers.
    constexpr std::size_t serverMaximum = 64 * 1024 * 1024;
    EndlessBodyServer server(serverMaximum);
    CurlHTTPClient client;
    auto request = requestTo(server.url());
    request.responseBodyLimitBytes = limit;
    try {
        const HTTPResponse response = client.sendAndWait(request);
        ADD_FAILURE() << "a body of " << response.body.size() << " bytes was accepted";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::dataLengthExceedsMaximum) << error.what();
        // For this limit the text has to contain 262144, the plain byte count.
        EXPECT_NE(std::string(error.what()).find(std::to_string(limit)), std::string::npos)
            << "the message names the limit: " << error.what();
    }
    // The client hung up at the limit instead of reading on.
    EXPECT_LT(server.bytesSentOnceDone(), serverMaximum);
}

TEST(CurlHTTPClientLifetimeTest, TheLastOwnerMayLetGoFromInsideACompletion) {
    // A service that owns its own client can be released by the completion of that client's last exchange; the
    // client is then destroyed on its own worker thread.
    LoopbackHTTPServer server;
    server.setDefaultResponse(ScriptedResponse::held(ScriptedResponse{200, {}, "done"}));
    auto destroyed = std::make_shared<std::promise<void>>();
    auto destroyedFuture = destroyed->get_future();
    // The deleter signals only after delete has returned, so a ready future means that the
    // destructor ran to its end, whichever thread it ran on.
    std::shared_ptr<CurlHTTPClient> client(new CurlHTTPClient, [destroyed](CurlHTTPClient* c) {
        delete c;
        destroyed->set_value();
    });
    auto answered = std::make_shared<std::promise<int>>();
    auto answeredFuture = answered->get_future();
    // The completion holds a reference to the client that runs it. After the reset below it is the
    // last one, so letting go of the completion destroys the client.
    client->start(requestTo(server.baseURL() + "/last"), [client, answered](HTTPOutcome outcome) {
        const auto* response = std::get_if<HTTPResponse>(&outcome);
        // A failed exchange is reported as 0, so the test sees a wrong status and the promise is
        // set either way.
        answered->set_value(response ? response->statusCode : 0);
    });
    client.reset();
    ASSERT_TRUE(server.waitForRequests(1));
    server.releaseHeldResponses();

    ASSERT_EQ(answeredFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answeredFuture.get(), 200);
    // Generous: only there so that a client that is never destroyed fails instead of hanging.
    EXPECT_EQ(destroyedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Holds every exchange until the test ends it, from a thread of its own as a real client's worker would.
class HeldHTTPClient final : public HTTPClient {
public:
    struct Exchange {
        HTTPCompletion completion;
        std::shared_ptr<HTTPCancellation> cancellation;
    };
    using HTTPClient::start;
    // The request is dropped unread, so no network is touched and the address a test passes does
    // not matter.
    void start(HTTPRequest, HTTPCompletion completion, std::shared_ptr<HTTPCancellation> cancellation) override {
        exchanges.push_back({std::move(completion), std::move(cancellation)});
    }
    // The thread is joined before returning, so capturing both arguments by reference is sound,
    // and the caller can check the completion's effects straight away.
    void endOnAnotherThread(Exchange& exchange, HTTPOutcome outcome) {
        std::thread([&exchange, &outcome] { exchange.completion(std::move(outcome)); }).join();
    }
    std::vector<Exchange> exchanges;
};

// What quitting does: the main queue's io_context goes (main() returns) while exchanges are still away, some of
// them cancelled by the quit, and their ends come later on the client's thread.
TEST(HTTPClientAwaitLifetimeTest, AnExchangeEndingAfterItsContextIsGoneTouchesNothingOfIt) {
    struct Case {
        const char* name;
        bool cancelledBeforeQuitting;
        bool answered;
    };
    const Case cases[] = {
        {"answered after the quit", false, true},
        {"failed after the quit", false, false},
        {"cancelled by the quit, reported later", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldHTTPClient client;
        bool resumed = false;
        bool frameGone = false;
        {
            auto context = std::make_unique<boost::asio::io_context>();
            auto body = [&]() -> Task<void> {
                // It lives in the coroutine's frame, so its destructor runs even if the frame is
                // destroyed while suspended. It keeps its own reference to the flag, because the
                // closure is destroyed before the context is.
                struct Witness {
                    bool& gone;
                    ~Witness() { gone = true; }
                } witness{frameGone};
                try {
                    co_await asyncSend(client, requestTo("http://127.0.0.1:9/away"));
                } catch (const URLError&) {
                }
                // Reached after an answer as well as after a caught URLError, so the flag reveals
                // a resumption with either outcome.
                resumed = true;
            };
            TaskHandle handle = spawnTask(*context, body());
            // poll() runs what is ready and returns without waiting. That takes the task as far as
            // its co_await, which leaves one exchange with the fake client.
            context->poll();
            ASSERT_EQ(client.exchanges.size(), 1u);
            if (c.cancelledBeforeQuitting) {
                handle.cancel();
                context->poll(); // the cancellation reaches the task on its own thread
                // Cancelling only marks the exchange; the fake client has not reported its end
                // yet, so the task is still suspended when the context goes.
                EXPECT_TRUE(client.exchanges.front().cancellation->isCancelled());
            }
            context->stop();
        }
        EXPECT_TRUE(frameGone) << "the context dropped the awaiting task with itself";
        if (c.answered) {
            client.endOnAnotherThread(client.exchanges.front(), HTTPResponse{200, {}, "late"});
        } else {
            client.endOnAnotherThread(client.exchanges.front(), URLError(URLError::Code::cancelled));
        }
        EXPECT_FALSE(resumed);
    }
}

TEST(HTTPClientAwaitLifetimeTest, ARealExchangeAnsweredAfterItsContextIsGoneTouchesNothingOfIt) {
    LoopbackHTTPServer server;
    server.setDefaultResponse(ScriptedResponse::held(ScriptedResponse{200, {}, "too late"}));
    auto client = std::make_unique<CurlHTTPClient>();
    bool resumed = false;
    {
        auto context = std::make_unique<boost::asio::io_context>();
        auto body = [&]() -> Task<void> {
            co_await asyncSend(*client, requestTo(server.baseURL() + "/upload", "POST"));
            resumed = true;
        };
        TaskHandle handle = spawnTask(*context, body());
        // Alternates a short wait for the request with a poll of the context, for at most 1000
        // turns. The loop ends with the task still awaiting, which is the state the context has to
        // be destroyed in.
        for (int turn = 0; turn < 1000 && !server.waitForRequests(1, 0.01); ++turn) context->poll();
        ASSERT_EQ(server.requestCount(), 1u);
    }
    // The answer, or at the latest the client's end, finishes the exchange with the context gone.
    server.releaseHeldResponses();
    client.reset();
    EXPECT_FALSE(resumed);
}

} // namespace
} // namespace kestrova
