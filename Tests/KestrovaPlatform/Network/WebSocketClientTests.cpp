#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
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
    const std::vector<std::size_t> sizes = {1280, 1, 6400, 16384, 16385, 40000, 0, 1280, 70000};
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

// Clients share the system's trusted certificates; a certificate one client trusts besides them stays its own, before
// and after clients that trust nothing more were made.
TEST(WebSocketClient, ACertificateTrustedByOneClientIsNotTrustedByOthers) {
    LoopbackRecognizerServer server({.tls = true});
    server.setDefaultScript({{Step::close(Trigger::onOpen, 1000, "bye")}});
    for (const bool trusting : {false, true, false, true, false}) {
        SCOPED_TRACE(trusting ? "trusting" : "not trusting");
        WebSocketClient::Options options;
        options.handshakeTimeoutSeconds = 2;
        if (trusting) options.additionalTrustedCertificatesPEM = {server.certificatePEM()};
        WebSocketClient client(options);
        DelegateRecorder recorder;
        auto connection = client.makeConnection(url(server, true));
        connection->resume(recorder.delegate());
        ASSERT_TRUE(recorder.waitForCount(trusting ? 2 : 1));
        const std::vector<std::string> expected =
            trusting ? std::vector<std::string>{"open", "close:1000:bye"} : std::vector<std::string>{"error:tls"};
        EXPECT_EQ(recorder.entries(), expected);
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

// Sending from several threads at once. Every message goes through the server's own WebSocket parser, so a frame
// torn by two writers, or a control frame written into the middle of a data frame, ends the connection there.

namespace sending {

// Numbered messages of several senders, told apart on arrival: byte 0 names the sender (an empty message belongs
// to sender 0, the only one that sends them), bytes 1-4 hold the number, the rest is a pattern of both.
std::string numberedMessage(std::size_t sender, std::size_t number, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t j = 0; j < size; ++j) data[j] = static_cast<char>((sender * 59 + number * 131 + j * 7) & 0xFF);
    if (size > 0) data[0] = static_cast<char>(sender);
    for (std::size_t j = 1; j < std::min<std::size_t>(size, 5); ++j)
        data[j] = static_cast<char>((number >> (8 * (j - 1))) & 0xFF);
    return data;
}

// Mostly audio-frame sized, with empty and one-byte messages, one just over a TLS record and one over several.
std::string senderMessage(std::size_t sender, std::size_t number) {
    static constexpr std::size_t sizes[] = {1280, 1, 1280, 16385, 1280, 40000, 1280, 0};
    std::size_t size = sizes[(number + sender) % std::size(sizes)];
    if (size == 0 && sender != 0) size = 1280;
    return numberedMessage(sender, number, size);
}

std::vector<std::string> senderMessages(std::size_t sender, std::size_t count) {
    std::vector<std::string> messages;
    for (std::size_t number = 0; number < count; ++number) messages.push_back(senderMessage(sender, number));
    return messages;
}

// What the server received, split by sender, in arrival order.
std::vector<std::vector<std::string>> bySender(const std::vector<std::string>& received, std::size_t senders) {
    std::vector<std::vector<std::string>> split(senders);
    for (const auto& data : received) {
        const std::size_t sender = data.empty() ? 0 : static_cast<std::uint8_t>(data[0]);
        EXPECT_LT(sender, senders) << "a message from no sender (torn or mixed up)";
        if (sender < senders) split[sender].push_back(data);
    }
    return split;
}

// Every send's completion: how often it was called and whether with an error. Errors must come on the client's
// network thread (learnt at onOpen), never inside send().
class SendLedger {
public:
    explicit SendLedger(const std::vector<std::vector<std::string>>& messages) {
        for (const auto& list : messages) {
            calls_.emplace_back(list.size(), 0);
            failed_.emplace_back(list.size(), false);
            expected_ += list.size();
        }
    }
    WebSocketConnection::Delegate watching(WebSocketConnection::Delegate delegate) {
        delegate.onOpen = [this, recorded = delegate.onOpen] {
            {
                std::lock_guard lock(mutex_);
                networkThread_ = std::this_thread::get_id();
            }
            recorded();
        };
        return delegate;
    }
    // `then` runs after the outcome is recorded (outside the ledger's lock), on the completion's thread.
    WebSocketConnection::SendCompletion completion(std::size_t sender, std::size_t number,
                                                   std::function<void()> then = {}) {
        return [this, sender, number, then = std::move(then)](std::optional<WebSocketError> error) {
            {
                std::lock_guard lock(mutex_);
                ++calls_[sender][number];
                if (error) {
                    failed_[sender][number] = true;
                    if (std::this_thread::get_id() != networkThread_) ++failuresOffTheNetworkThread_;
                }
                ++called_;
                changed_.notify_all();
            }
            if (then) then();
        };
    }
    std::size_t called() {
        std::lock_guard lock(mutex_);
        return called_;
    }
    bool waitForAll() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return called_ >= expected_; });
    }
    // Waits until the completions stop coming for a while (the kernel's buffers are full) or all came. Only
    // steers where the test acts; nothing is asserted on it.
    void waitUntilStalled() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
        std::size_t last = called();
        for (int quiet = 0; quiet < 4 && last < expected_ && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::size_t now = called();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }
    // Each completion called exactly once, errors on the network thread only, and each sender's successes a
    // prefix of its messages (nothing went out after one of its messages failed). Returns the successes.
    std::vector<std::size_t> checkOutcomes(bool failuresAllowed) {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(failuresOffTheNetworkThread_, 0u) << "a send failure was reported off the network thread";
        std::vector<std::size_t> successes;
        for (std::size_t sender = 0; sender < calls_.size(); ++sender) {
            std::size_t prefix = 0;
            while (prefix < failed_[sender].size() && !failed_[sender][prefix]) ++prefix;
            successes.push_back(prefix);
            for (std::size_t number = 0; number < calls_[sender].size(); ++number) {
                EXPECT_EQ(calls_[sender][number], 1) << "completion of sender " << sender << " message " << number;
                if (number > prefix) {
                    EXPECT_TRUE(failed_[sender][number])
                        << "sender " << sender << " message " << number << " succeeded after message " << prefix
                        << " failed";
                }
            }
            if (!failuresAllowed) {
                EXPECT_EQ(prefix, calls_[sender].size()) << "sender " << sender << " had a failure";
            }
        }
        return successes;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<int>> calls_;
    std::vector<std::vector<bool>> failed_;
    std::size_t expected_ = 0;
    std::size_t called_ = 0;
    std::size_t failuresOffTheNetworkThread_ = 0;
    std::thread::id networkThread_;
};

// The server got a prefix of each sender's messages, whole and in order, holding at least every message whose
// send succeeded (`successes`, per sender); `all`: the whole of each.
void expectPrefixes(const LoopbackRecognizerServer::Received& received,
                    const std::vector<std::vector<std::string>>& sent, const std::vector<std::size_t>& successes,
                    bool all) {
    const auto split = bySender(received.audioFrames, sent.size());
    for (std::size_t sender = 0; sender < sent.size(); ++sender) {
        SCOPED_TRACE("sender " + std::to_string(sender));
        const auto& got = split[sender];
        ASSERT_LE(got.size(), sent[sender].size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i] == sent[sender][i]) << "message " << i << " is not the one sent there";
        EXPECT_GE(got.size(), successes[sender]) << "a message whose send succeeded never arrived";
        if (all) {
            EXPECT_EQ(got.size(), sent[sender].size());
        }
    }
}

std::size_t totalSize(const std::vector<std::vector<std::string>>& lists) {
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    return total;
}

// Runs body(0) … body(count - 1) on threads started together and joins them; false when they did not all return
// within kWait. A thread stuck in send() (a deadlock, a write waiting on a peer that does not read) cannot be
// joined: `unblock` is then tried, and if that does not free it the program ends with a message instead of
// hanging until the suite's time limit.
bool runConcurrently(std::size_t count, const std::function<void(std::size_t)>& body,
                     const std::function<void()>& unblock = {}) {
    std::latch start(1);
    std::atomic<std::size_t> returned{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            body(i);
            ++returned;
        });
    }
    start.count_down();
    const auto allReturned = [&] { return returned.load() == count; };
    const bool inTime = waitUntil(allReturned);
    if (!inTime && unblock) unblock();
    if (!inTime && !(unblock && waitUntil(allReturned))) {
        std::fprintf(stderr, "a thread is stuck in send() or cancel() and cannot be joined\n");
        std::abort();
    }
    for (auto& thread : threads) thread.join();
    return inTime;
}

} // namespace sending

// Threads stream numbered messages of mixed sizes while the server replies and pings (answered while long runs of
// frames go out); messages sent from inside onOpen, onMessage and a send completion keep their order too.
TEST(WebSocketClientSending, ConcurrentSendersKeepTheirOrderWhileRepliesAndPingsCrossTheStream) {
    using namespace sending;
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kPerThread = 60;
    constexpr std::size_t kChained = 30;
    constexpr std::size_t callbackSender = kThreads;
    constexpr std::size_t chainSender = kThreads + 1;
    constexpr std::size_t threadMessages = kThreads * kPerThread;
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        LoopbackRecognizerServer::Script script;
        std::vector<std::string> pings;
        std::vector<std::string> replies;
        for (std::size_t n = 7; n <= threadMessages; n += 7) {
            pings.push_back("ping-" + std::to_string(n));
            script.steps.push_back(Step::ping(Trigger::afterAudioFrames, pings.back(), n));
        }
        for (std::size_t n = 11; n <= threadMessages; n += 23) {
            replies.push_back("reply-" + std::to_string(n));
            script.steps.push_back(Step::reply(Trigger::afterAudioFrames, replies.back(), n));
        }
        script.steps.push_back(Step::close(Trigger::onEnd, 1000, "bye"));
        LoopbackRecognizerServer server({.tls = tls});
        server.setDefaultScript(script);

        std::vector<std::vector<std::string>> sent;
        for (std::size_t t = 0; t < kThreads; ++t) sent.push_back(senderMessages(t, kPerThread));
        sent.push_back(senderMessages(callbackSender, 1 + replies.size())); // one at onOpen, one per reply
        sent.push_back(senderMessages(chainSender, kChained));
        SendLedger ledger(sent);

        WebSocketClient client({.additionalTrustedCertificatesPEM = {server.certificatePEM()}});
        auto connection = client.makeConnection(url(server, tls));
        WebSocketConnection* raw = connection.get(); // the delegate must not own its connection
        DelegateRecorder recorder;
        auto delegate = ledger.watching(recorder.delegate());
        std::size_t callbackSent = 0; // network thread only
        const auto sendFromCallback = [&] {
            if (callbackSent >= sent[callbackSender].size()) return;
            raw->send(WebSocketMessage::binary(sent[callbackSender][callbackSent]),
                      ledger.completion(callbackSender, callbackSent));
            ++callbackSent;
        };
        delegate.onOpen = [recorded = delegate.onOpen, &sendFromCallback] {
            recorded();
            sendFromCallback();
        };
        delegate.onMessage = [recorded = delegate.onMessage, &sendFromCallback](WebSocketMessage message) {
            recorded(std::move(message));
            sendFromCallback();
        };
        // Each completion sends the next one, from whichever thread it is called on.
        std::function<void(std::size_t)> sendChained = [&](std::size_t number) {
            raw->send(WebSocketMessage::binary(sent[chainSender][number]),
                      ledger.completion(chainSender, number, [&sendChained, number] {
                          if (number + 1 < kChained) sendChained(number + 1);
                      }));
        };
        connection->resume(delegate);
        ASSERT_TRUE(recorder.waitForCount(1));

        ASSERT_TRUE(runConcurrently(kThreads + 1, [&](std::size_t t) {
            if (t == kThreads) return sendChained(0);
            for (std::size_t number = 0; number < kPerThread; ++number)
                raw->send(WebSocketMessage::binary(sent[t][number]), ledger.completion(t, number));
        }));

        ASSERT_TRUE(ledger.waitForAll());
        const std::size_t total = totalSize(sent);
        ASSERT_TRUE(server.waitFor(0, [&](const auto& r) { return r.audioFrames.size() >= total || r.finished; }));
        ASSERT_TRUE(server.waitFor(0, [&](const auto& r) { return r.pongs.size() >= pings.size() || r.finished; }));
        connection->send(WebSocketMessage::text(R"({"type":"end"})"));
        ASSERT_TRUE(recorder.waitForCount(2 + replies.size()));
        std::vector<std::string> expectedEntries = {"open"};
        for (const auto& reply : replies) expectedEntries.push_back("text:" + reply);
        expectedEntries.push_back("close:1000:bye");
        EXPECT_EQ(recorder.entries(), expectedEntries);
        EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));

        ledger.checkOutcomes(false);
        const auto received = server.connection(0);
        expectPrefixes(received, sent, std::vector<std::size_t>(sent.size(), 0), true);
        EXPECT_EQ(received.pongs, pings) << "every ping is answered once, with its payload";
        EXPECT_EQ(received.texts, (std::vector<std::string>{R"({"type":"end"})"}));
    }
}

// A cancel from another thread while threads keep sending, at a different point each round (before the first
// send, in the middle, after the last): every completion is called once, each sender's successes are a prefix that
// arrived whole before the close frame, and the delegate hears nothing of the closing.
TEST(WebSocketClientSending, ACancelRacingSendersCompletesEverySendOnceAndLeavesEachSenderAPrefix) {
    using namespace sending;
    constexpr std::size_t kThreads = 3;
    constexpr std::size_t kPerThread = 80;
    constexpr std::size_t kRounds = 10;
    const LoopbackRecognizerServer::Script script{{Step::reply(Trigger::afterAudioFrames, "five", 5),
                                                   Step::reply(Trigger::afterAudioFrames, "ninety", 90)}};
    LoopbackRecognizerServer tlsServer({.tls = true});
    LoopbackRecognizerServer plainServer;
    tlsServer.setDefaultScript(script);
    plainServer.setDefaultScript(script);
    WebSocketClient client({.additionalTrustedCertificatesPEM = {tlsServer.certificatePEM()}});
    for (std::size_t round = 0; round < kRounds; ++round) {
        const bool tls = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (tls ? " wss" : " ws"));
        LoopbackRecognizerServer& server = tls ? tlsServer : plainServer;
        const std::size_t serverIndex = round / 2;
        const int code = 4000 + static_cast<int>(round);
        const std::size_t cancelAfter = round * kThreads * kPerThread / (kRounds - 1);

        std::vector<std::vector<std::string>> sent;
        for (std::size_t t = 0; t < kThreads; ++t) sent.push_back(senderMessages(t, kPerThread));
        SendLedger ledger(sent);
        DelegateRecorder recorder;
        auto connection = client.makeConnection(url(server, tls));
        connection->resume(ledger.watching(recorder.delegate()));
        ASSERT_TRUE(recorder.waitForCount(1));

        std::atomic<std::size_t> sendsMade{0};
        ASSERT_TRUE(runConcurrently(kThreads + 1, [&](std::size_t t) {
            if (t == kThreads) {
                while (sendsMade.load() < cancelAfter) std::this_thread::yield();
                return connection->cancel(code, "race");
            }
            for (std::size_t number = 0; number < kPerThread; ++number) {
                connection->send(WebSocketMessage::binary(sent[t][number]), ledger.completion(t, number));
                ++sendsMade;
            }
        }));

        ASSERT_TRUE(ledger.waitForAll());
        ASSERT_TRUE(server.waitFor(serverIndex, [](const auto& r) { return r.finished; }));
        EXPECT_TRUE(waitUntil([&] { return client.liveConnectionCount() == 0; }));
        const auto received = server.connection(serverIndex);
        EXPECT_EQ(received.clientCloseCode, code) << "the close frame never arrived after whole frames";
        const auto successes = ledger.checkOutcomes(true);
        expectPrefixes(received, sent, successes, false);
        // Replies may still land before the cancel takes effect; no close or error report ever follows it.
        const auto entries = recorder.entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0], "open");
        for (std::size_t i = 1; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].rfind("text:", 0), 0u) << "after the cancel: " << entries[i];
    }
}

// The peer upgrades and then reads nothing while the client sends more than the kernel's buffers hold. send()
// never blocks; then the cancel (whose close frame cannot go out), the client's end, or the peer reading again ends
// it: every pending send fails (or, read again, succeeds), and what reached the peer is each sender's prefix, whole.
TEST(WebSocketClientSending, APeerThatStopsReadingBlocksNoSenderAndLosesNoOrder) {
    using namespace sending;
    enum class End { cancel, destroyClient, readAgain };
    struct Case {
        const char* name;
        bool tls;
        End end;
    };
    const std::vector<Case> cases = {
        {"cancel over TLS", true, End::cancel},
        {"cancel over plain TCP", false, End::cancel},
        {"destroying the client", true, End::destroyClient},
        {"the peer reads again over TLS", true, End::readAgain},
        {"the peer reads again over plain TCP", false, End::readAgain},
    };
    // More than the client's send buffer can grow to and the server's (small) receive buffer hold together.
    std::size_t sendBufferLimit = 4 << 20;
    {
        std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        std::size_t low = 0, initial = 0, high = 0;
        if (wmem >> low >> initial >> high) sendBufferLimit = high;
    }
    constexpr std::size_t kThreads = 2;
    constexpr int kReceiveBuffer = 64 << 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<LoopbackRecognizerServer>(
            LoopbackRecognizerServer::Options{.tls = c.tls, .receiveBufferBytes = kReceiveBuffer});
        // Read again, the peer pings at once (the client is mid-frame with its socket full) and while the backlog
        // drains: each pong waits for the frame being written. A peer whose client is gone only reads.
        std::vector<std::string> pings;
        LoopbackRecognizerServer::Script script{{Step::stopReading(Trigger::onOpen)}};
        if (c.end == End::readAgain) {
            pings = {"after the stall", "while draining"};
            script.steps.push_back(Step::ping(Trigger::onOpen, pings[0]));
            script.steps.push_back(Step::ping(Trigger::afterAudioFrames, pings[1], 200));
        }
        script.steps.push_back(Step::close(Trigger::onEnd, 1000, "bye"));
        server->setDefaultScript(script);
        std::vector<std::vector<std::string>> sent(kThreads);
        for (std::size_t bytes = 0; bytes < sendBufferLimit + (2 << 20);) {
            for (std::size_t t = 0; t < kThreads; ++t) {
                sent[t].push_back(senderMessage(t, sent[t].size()));
                bytes += sent[t].back().size();
            }
        }
        SendLedger ledger(sent);
        WebSocketClient::Options options;
        options.handshakeTimeoutSeconds = 0.5;
        options.additionalTrustedCertificatesPEM = {server->certificatePEM()};
        auto client = std::make_unique<WebSocketClient>(options);
        DelegateRecorder recorder;
        auto connection = client->makeConnection(url(*server, c.tls));
        connection->resume(ledger.watching(recorder.delegate()));
        ASSERT_TRUE(recorder.waitForCount(1));

        const bool sendsReturned = runConcurrently(
            kThreads,
            [&](std::size_t t) {
                // The second sender hands over bytes it keeps, from one buffer it overwrites as soon as send()
                // returns: what has to wait must have been copied.
                std::vector<std::uint8_t> scratch;
                for (std::size_t number = 0; number < sent[t].size(); ++number) {
                    if (t == 0) {
                        connection->send(WebSocketMessage::binary(sent[t][number]), ledger.completion(t, number));
                        continue;
                    }
                    scratch.assign(sent[t][number].begin(), sent[t][number].end());
                    connection->send(WebSocketMessage::Kind::binary, scratch, ledger.completion(t, number));
                    std::fill(scratch.begin(), scratch.end(), std::uint8_t{0xEE});
                }
            },
            [&] { server.reset(); }); // a send blocked on the full socket: dropping the peer frees it
        ASSERT_TRUE(sendsReturned) << "send() blocked while the peer did not read";
        ledger.waitUntilStalled();

        switch (c.end) {
        case End::cancel:
            connection->cancel(1000, {});
            ASSERT_TRUE(ledger.waitForAll());
            break;
        case End::destroyClient:
            client.reset();
            EXPECT_EQ(ledger.called(), totalSize(sent)) << "the client is gone with sends not completed";
            break;
        case End::readAgain:
            server->resumeReading();
            ASSERT_TRUE(ledger.waitForAll());
            break;
        }
        if (c.end == End::cancel) {
            EXPECT_TRUE(waitUntil([&] { return client->liveConnectionCount() == 0; }));
        }
        const auto successes = ledger.checkOutcomes(c.end != End::readAgain);
        if (c.end != End::readAgain) {
            std::size_t succeeded = 0;
            for (const auto count : successes) succeeded += count;
            EXPECT_LT(succeeded, totalSize(sent)) << "more went out than the buffers of a peer not reading hold";
            EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open"}));
            server->resumeReading();
        } else {
            ASSERT_TRUE(server->waitFor(0, [&](const auto& r) { return r.pongs.size() >= pings.size() || r.finished; }));
            EXPECT_EQ(server->connection(0).pongs, pings);
            connection->send(WebSocketMessage::text(R"({"type":"end"})"));
            ASSERT_TRUE(recorder.waitForCount(2));
            EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open", "close:1000:bye"}));
            EXPECT_TRUE(waitUntil([&] { return client->liveConnectionCount() == 0; }));
        }
        // Whatever the kernel had taken before the end is still delivered to the peer, now that it reads.
        ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return r.finished; }));
        expectPrefixes(server->connection(0), sent, successes, c.end == End::readAgain);
    }
}

// Each message sent by the completion of the one before (a completion may run inside send()): a long chain goes out
// whole and in order without the sending thread's stack growing with it.
TEST(WebSocketClientSending, AChainOfSendsEachMadeByTheCompletionOfTheOneBeforeGoesOutInOrder) {
    LoopbackRecognizerServer server({.tls = true});
    server.setDefaultScript({{Step::close(Trigger::onEnd, 1000, "bye")}});
    WebSocketClient client({.additionalTrustedCertificatesPEM = {server.certificatePEM()}});
    DelegateRecorder recorder;
    auto connection = client.makeConnection(url(server, true));
    connection->resume(recorder.delegate());
    ASSERT_TRUE(recorder.waitForCount(1));
    constexpr int kChain = 20000;
    std::atomic<int> failedSends{0};
    std::function<void(int)> sendFrom = [&](int index) {
        if (index == kChain) return connection->send(WebSocketMessage::text(R"({"type":"end"})"));
        connection->send(WebSocketMessage::binary(std::to_string(index)), [&, index](auto error) {
            if (error) ++failedSends;
            sendFrom(index + 1);
        });
    };
    sendFrom(0);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.entries(), (std::vector<std::string>{"open", "close:1000:bye"}));
    EXPECT_EQ(failedSends.load(), 0);
    ASSERT_TRUE(server.waitFor(0, [](const auto& r) { return r.finished; }));
    const auto received = server.connection(0);
    ASSERT_EQ(received.audioFrames.size(), static_cast<std::size_t>(kChain));
    for (int i = 0; i < kChain; ++i) ASSERT_EQ(received.audioFrames[i], std::to_string(i)) << "frame " << i;
}

} // namespace
} // namespace kestrova
