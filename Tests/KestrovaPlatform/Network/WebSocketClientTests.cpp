#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "KestrovaPlatform/Network/WebSocketClient.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/RawWebSocketPeer.h"

namespace kestrova {
namespace {

using testing::LoopbackRecognizerServer;
using testing::RawWebSocketPeer;
using Step = LoopbackRecognizerServer::Step;
using Trigger = Step::Trigger;

constexpr double kWait = 30; // a bound for a loaded machine, never reached when things work

// Everything the delegate saw, in order.
class DelegateRecorder {
public:
    WebSocketConnection::Delegate delegate() {
        return {[this] { add("open"); },
                [this](WebSocketMessage message) {
                    add(std::string(message.kind == WebSocketMessage::Kind::text ? "text:" : "binary:") +
                        message.data);
                },
                [this](int code, std::string reason) { add("close:" + std::to_string(code) + ":" + reason); },
                [this](WebSocketError error) { add(std::string("error:") + toString(error.kind)); }};
    }
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return entries_.size() >= count; });
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

std::string url(const LoopbackRecognizerServer& server, bool tls) {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) + "/asr/v2/1?a=b";
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(WebSocketClient, APeerThatKeepsTCPOpenCannotHoldTheClosingHandshakePastTheHandshakeLimit) {
    using Peer = RawWebSocketPeer;
    std::string twentyMiB = "\x82\x7f";
    for (int shift = 56; shift >= 0; shift -= 8) twentyMiB += static_cast<char>((std::uint64_t{20} << 20) >> shift);
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"close frame", Peer::closeFrame(4008, "idle"), "close:4008:idle"},
        {"masked frame", Peer::frame(0x81, "hello", true), "error:timedOut"},
        {"text that is not UTF-8", Peer::frame(0x81, "\xc3\x28"), "error:timedOut"},
        {"close reason over 123 bytes", Peer::closeFrame(1000, std::string(124, 'r')), "error:timedOut"},
        {"a 20 MiB message announced", twentyMiB, "error:timedOut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.bytes);
        WebSocketClient::Options options;
        options.handshakeTimeoutSeconds = 0.5;
        WebSocketClient client(options);
        DelegateRecorder recorder;
        auto connection = client.makeConnection(peer.url());
        connection->resume(recorder.delegate());
        // The client answers with its own close frame, and then waits for the peer to end TCP.
        ASSERT_TRUE(peer.waitForClientOpcode(8));
        std::optional<WebSocketError> queued;
        std::atomic<bool> queuedDone{false};
        connection->send(WebSocketMessage::text("late"), [&](auto error) {
            queued = error;
            queuedDone = true;
        });
        ASSERT_TRUE(recorder.waitForCount(2));
        EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open", c.expected}));
        ASSERT_TRUE(waitUntil([&] { return queuedDone.load(); }));
        EXPECT_TRUE(queued.has_value()) << "a send queued during the closing handshake never went out";
        EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));
        EXPECT_TRUE(peer.tcpClosedByClient());
        // Nothing more follows the one report.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(recorder.entries().size(), 2u);
    }
}

TEST(WebSocketClient, ExchangesTextAndBinaryMessagesOverPlainAndVerifiedTLS) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        LoopbackRecognizerServer server({.tls = tls});
        server.setDefaultScript({{Step::reply(Trigger::onOpen, "hello"), Step::reply(Trigger::afterAudioFrames, "two", 2),
                                  Step::close(Trigger::onEnd, 1000, "bye")}});
        WebSocketClient client({.additionalTrustedCertificatesPEM = {server.certificatePEM()}});
        DelegateRecorder recorder;
        auto connection = client.makeConnection(url(server, tls));
        // Sent before the connection opened: waits, then goes out in order.
        std::optional<WebSocketError> firstSend{WebSocketError{}};
        std::atomic<bool> firstSendDone{false};
        connection->send(WebSocketMessage::binary(std::string("\x01\x00\x02", 3)), [&](auto error) {
            firstSend = error;
            firstSendDone = true;
        });
        connection->resume(recorder.delegate());
        connection->send(WebSocketMessage::binary("xy"));
        connection->send(WebSocketMessage::text(R"({"type":"end"})"));
        ASSERT_TRUE(recorder.waitForCount(4));
        EXPECT_EQ(recorder.entries(),
                  (std::vector<std::string>{"open", "text:hello", "text:two", "close:1000:bye"}));
        ASSERT_TRUE(waitUntil([&] { return firstSendDone.load(); }));
        EXPECT_FALSE(firstSend.has_value());
        ASSERT_TRUE(server.waitFor(0, [](const auto& r) { return r.finished; }));
        const auto received = server.connection(0);
        EXPECT_EQ(received.target, "/asr/v2/1?a=b");
        EXPECT_EQ(received.audioFrames, (std::vector<std::string>{std::string("\x01\x00\x02", 3), "xy"}));
        EXPECT_EQ(received.texts, (std::vector<std::string>{R"({"type":"end"})"}));
        EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));
    }
}

// A connection keeps its TLS record buffers between messages: messages of every size (within one record, across
// several, empty) still arrive whole and in order, while replies are read between them, on a connection opened
// after another one closed as well.
TEST(WebSocketClient, StreamsMessagesOfEverySizeWholeAndInOrderOverTLS) {
    LoopbackRecognizerServer server({.tls = true});
    server.setDefaultScript({{Step::reply(Trigger::afterAudioFrames, "ten", 10),
                              Step::reply(Trigger::afterAudioFrames, "forty", 40),
                              Step::close(Trigger::onEnd, 1000, "bye")}});
    WebSocketClient client({.additionalTrustedCertificatesPEM = {server.certificatePEM()}});
    const std::vector<std::size_t> sizes = {1280, 1, 6400, 16384, 16385, 40000, 0, 1280};
    for (std::size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE("connection " + std::to_string(round));
        std::vector<std::string> frames;
        for (std::size_t i = 0; i < 60; ++i) {
            std::string frame(sizes[i % sizes.size()], '\0');
            for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<char>((i * 131 + j * 7 + round) & 0xFF);
            frames.push_back(std::move(frame));
        }
        DelegateRecorder recorder;
        auto connection = client.makeConnection(url(server, true));
        connection->resume(recorder.delegate());
        std::atomic<int> failedSends{0};
        const auto send = [&](std::size_t index) {
            connection->send(WebSocketMessage::binary(frames[index]), [&](auto error) {
                if (error) ++failedSends;
            });
        };
        // The first ten in one burst; then one at a time, each after the reply or the one before went out, so
        // the write buffer has drained between them.
        for (std::size_t i = 0; i < 10; ++i) send(i);
        ASSERT_TRUE(recorder.waitForCount(2));
        for (std::size_t i = 10; i < frames.size(); ++i) {
            std::atomic<bool> done{false};
            connection->send(WebSocketMessage::binary(frames[i]), [&](auto error) {
                if (error) ++failedSends;
                done = true;
            });
            ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        }
        connection->send(WebSocketMessage::text(R"({"type":"end"})"));
        ASSERT_TRUE(recorder.waitForCount(4));
        EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open", "text:ten", "text:forty", "close:1000:bye"}));
        EXPECT_EQ(failedSends.load(), 0);
        ASSERT_TRUE(server.waitFor(round, [](const auto& r) { return r.finished; }));
        const auto received = server.connection(round);
        ASSERT_EQ(received.audioFrames.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(received.audioFrames[i] == frames[i]) << "frame " << i;
        EXPECT_EQ(received.texts, (std::vector<std::string>{R"({"type":"end"})"}));
        EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));
    }
}

TEST(WebSocketClient, ReportsEachFailureKind) {
    LoopbackRecognizerServer tlsServer({.tls = true});
    LoopbackRecognizerServer plainServer;
    plainServer.enqueueScript({{Step::drop(Trigger::onOpen)}});
    plainServer.enqueueScript({.stallBeforeHandshake = true});
    plainServer.enqueueScript({{Step::close(Trigger::onOpen, 4001, "  signature  ")}});
    // A port that was free a moment ago: nothing listens there.
    std::uint16_t closedPort = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = acceptor.local_endpoint().port();
    }
    struct Case {
        const char* name;
        std::string url;
        bool trustServer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"dropped after upgrade", url(plainServer, false), false, "open,error:connectionLost"},
        {"upgrade never answered", url(plainServer, false), false, "error:timedOut"},
        {"server close", url(plainServer, false), false, "open,close:4001:  signature  "},
        {"refused", "ws://127.0.0.1:" + std::to_string(closedPort) + "/", false, "error:connectionFailed"},
        {"untrusted certificate", url(tlsServer, true), false, "error:tls"},
        {"plain text to a remote host", "ws://example.com/asr", false, "error:invalidURL"},
        {"not a WebSocket URL", "https://127.0.0.1/", false, "error:invalidURL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketClient::Options options;
        options.handshakeTimeoutSeconds = 0.5;
        if (c.trustServer) options.additionalTrustedCertificatesPEM = {tlsServer.certificatePEM()};
        WebSocketClient client(options);
        DelegateRecorder recorder;
        auto connection = client.makeConnection(c.url);
        connection->resume(recorder.delegate());
        const auto expectedCount = static_cast<std::size_t>(std::count(c.expected.begin(), c.expected.end(), ',') + 1);
        ASSERT_TRUE(recorder.waitForCount(expectedCount));
        std::string joined;
        for (const auto& entry : recorder.entries()) joined += (joined.empty() ? "" : ",") + entry;
        EXPECT_EQ(joined, c.expected);
        EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));
    }
}

TEST(WebSocketClient, CancelClosesWithTheCodeAndReportsNothingMore) {
    LoopbackRecognizerServer server;
    server.setDefaultScript({{Step::reply(Trigger::afterAudioFrames, "late", 1)}});
    WebSocketClient client;
    DelegateRecorder recorder;
    auto connection = client.makeConnection(url(server, false));
    connection->resume(recorder.delegate());
    ASSERT_TRUE(recorder.waitForCount(1));
    connection->cancel(1000, {});
    std::optional<WebSocketError> afterCancel;
    std::atomic<bool> done{false};
    connection->send(WebSocketMessage::binary("a"), [&](auto error) {
        afterCancel = error;
        done = true;
    });
    ASSERT_TRUE(server.waitFor(0, [](const auto& r) { return r.finished; }));
    EXPECT_EQ(server.connection(0).clientCloseCode, 1000);
    EXPECT_TRUE(server.connection(0).audioFrames.empty());
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(afterCancel.has_value());
    EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));
    EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open"}));
}

TEST(WebSocketClient, DestroyingTheClientDropsOpenConnections) {
    LoopbackRecognizerServer server;
    auto client = std::make_unique<WebSocketClient>();
    DelegateRecorder recorder;
    auto connection = client->makeConnection(url(server, false));
    connection->resume(recorder.delegate());
    ASSERT_TRUE(recorder.waitForCount(1));
    client.reset();
    EXPECT_TRUE(server.waitFor(0, [](const auto& r) { return r.finished; }));
    EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open"}));
}

} // namespace
} // namespace kestrova
