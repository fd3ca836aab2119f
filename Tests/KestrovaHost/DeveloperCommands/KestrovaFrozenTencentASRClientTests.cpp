/*
 * Drives the streaming recogniser client against loopback peers and checks the frames it sends,
 * the result it assembles and the error type each kind of failure raises. The scripted server
 * replies when a trigger fires, such as a number of audio frames or the end message; `transcribe`
 * blocks until it has a result or an error, and the test then reads what the server recorded. The
 * last two tests work as a pair: the second starts this same binary again to run the first in a
 * child process with different memory settings.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaFrozenPCM.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenASRServerError.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"
#include "KestrovaCore/Shared/Text.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/RawWebSocketPeer.h"

// POSIX leaves this declaration to the program. The last test copies the variables for its child
// process.
extern char** environ;

namespace kestrova {
namespace {

using Server = testing::LoopbackRecognizerServer;
using Step = Server::Step;
using Trigger = Step::Trigger;
using Client = KestrovaFrozenTencentASRClient;

// The times are read from the clock at each call, so the signed period starts when the test runs.
// The key must agree with the one a default `Server` checks, or `signatureValid` would be false.
TencentCloudRealtimeASRConfiguration configuration() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {TencentCloudASRCredentials("1300000000", "loopback-id", "loopback-secret-key"), "voice-1", now, now + 600,
            12345, std::nullopt, true};
}

Client::Options loopback(const Server& server) {
    Client::Options options;
    options.endpoint = Client::Options::Endpoint{"ws", "127.0.0.1", server.port()};
    options.client.connectTimeoutSeconds = 10;
    return options;
}

// Without the variable the path is relative to the current directory, so the binary then has to be
// started from the source root.
std::string recording() {
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    return KestrovaFrozenPCM::read(std::filesystem::path(source ? source : ".") / "Tests/EvalDataset/en/en-002.wav").data;
}

TEST(KestrovaFrozenTencentASRClientTest, StreamsFramesAtRealTimePaceThenCollectsSortedSentences) {
    Server server;
    Server::Script script;
    // The sentence with index 1 arrives before the last version of index 0, and "Please" replaces
    // the earlier "please". The client therefore has to sort by index and overwrite, not append.
    script.steps = {Step::reply(Trigger::afterAudioFrames, Server::sliceReply(1, 0, "please"), 2),
                    Step::reply(Trigger::onEnd, Server::sliceReply(2, 1, " send me the report ")),
                    Step::reply(Trigger::onEnd, Server::sliceReply(2, 0, "Please")),
                    Step::reply(Trigger::onEnd, Server::finalReply())};
    server.setDefaultScript(script);
    const auto pcm = recording();
    const auto result = Client::transcribe(pcm, configuration(), loopback(server));

    // `transcribe` can return before the server has noted the close, so the record is read only
    // once the connection is finished.
    ASSERT_TRUE(server.waitFor(0, [](const Server::Received& received) { return received.finished; }));
    const auto received = server.connection(0);
    EXPECT_TRUE(received.signatureValid);
    // Rounds up to whole frames of 6400 bytes: 12800 bytes give 2 frames, and 12801 give (12801 +
    // 6399) / 6400 = 3.
    const std::size_t frames = (pcm.size() + 6399) / 6400;
    ASSERT_EQ(received.audioFrames.size(), frames);
    for (std::size_t i = 0; i + 1 < frames; ++i) EXPECT_EQ(received.audioFrames[i].size(), 6400u) << i;
    // The last frame holds just the remainder and is not padded; for 12801 bytes it would be 1
    // byte.
    EXPECT_EQ(received.audioFrames.back().size(), pcm.size() - 6400 * (frames - 1));
    EXPECT_EQ(received.texts, std::vector<std::string>{R"({"type":"end"})"});
    // 1001 is the WebSocket code for "going away", sent here by the client.
    EXPECT_EQ(received.clientCloseCode, std::optional<int>(1001));
    // Real-time pace: a lower bound only (a loaded machine can only make it slower).
    const auto span = received.audioFrameTimes.back() - received.audioFrameTimes.front();
    // n frames have n - 1 gaps of 0.2 s. For 11 frames the bound is 0.2 * 10 * 0.95 = 1.9 s, with
    // 5 % allowed for timer jitter.
    EXPECT_GE(std::chrono::duration<double>(span).count(), 0.2 * static_cast<double>(frames - 1) * 0.95);

    // Three slices make two segments, because two of them share index 0.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].index, 0);
    EXPECT_EQ(result.segments[1].text, "send me the report") << "sentences are trimmed and sorted by index";
    EXPECT_GE(result.revisionCount, 2);
    EXPECT_FALSE(result.transcript.empty());
    EXPECT_EQ(result.transcript, text::trimmed(result.transcript));
}

// An empty `message` marks the row where a transport error is expected; its text is not pinned,
// only that it leaks no key. The short `finalTimeout` keeps the "no final" row from waiting long.
TEST(KestrovaFrozenTencentASRClientTest, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double finalTimeout;
        std::string message;
        bool stopsSending;
    };
    const Case cases[] = {
        {"error code while sending", {Step::reply(Trigger::afterAudioFrames, Server::errorReply(4008, "secret text"), 2)}, 20,
         "腾讯云 ASR 返回错误码 4008：secret text", true},
        {"no final", {Step::reply(Trigger::onEnd, Server::sliceReply(1, 0, "x"))}, 0.5, "腾讯云 ASR 等待 final 超时", false},
        {"server drops", {Step::drop(Trigger::afterAudioFrames, 1)}, 20, "", true},
    };
    const auto pcm = recording();
    const std::size_t frames = (pcm.size() + 6399) / 6400;
    for (const auto& c : cases) {
        Server server;
        server.setDefaultScript({c.steps});
        auto options = loopback(server);
        options.finalTimeoutSeconds = c.finalTimeout;
        try {
            Client::transcribe(pcm, configuration(), options);
            // Without this a call that returned normally would pass, since the checks are in the
            // catch blocks.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const KestrovaEvalCommandError& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        } catch (const KestrovaFrozenASRServerError& error) {
            // The recogniser's own code and message, not a manifest error.
            EXPECT_EQ(error.what(), c.message) << c.name;
            EXPECT_EQ(error.code(), 4008) << c.name;
        } catch (const KestrovaFrozenASRTransportError& error) {
            EXPECT_TRUE(c.message.empty()) << c.name << ": " << error.what();
            EXPECT_EQ(std::string(error.what()).find("loopback-secret"), std::string::npos);
        }
        server.waitFor(0, [](const Server::Received& received) { return received.finished; }, 10);
        const auto received = server.connection(0);
        // The "no final" row is left out because there the whole recording is sent before the wait
        // begins.
        if (c.stopsSending) {
            EXPECT_LT(received.audioFrames.size(), frames) << c.name << ": sending stopped at the server's error";
            // No text message means the end marker was not sent after the failure either.
            EXPECT_TRUE(received.texts.empty()) << c.name;
        }
    }
}

TEST(KestrovaFrozenTencentASRClientTest, RefusedConnectionIsATransportError) {
    std::uint16_t port = 0;
    {
        Server server; // bound, then gone: nothing listens on its port any more
        port = server.port();
    }
    Client::Options options;
    options.endpoint = Client::Options::Endpoint{"ws", "127.0.0.1", port};
    EXPECT_THROW(Client::transcribe(std::string(12800, '\0'), configuration(), options), KestrovaFrozenASRTransportError);
}

// The scenario of the next test, in a process of its own: a frame send still in flight when the client gives up
// on it (the peer closed and keeps TCP open, so the socket holds the frame back until the client drops the
// connection, after the call returned).
TEST(KestrovaFrozenTencentASRClientTest, SendGivenUpInFlightScenario) {
    // An ordinary run of the binary skips this; only the child started below sets the variable.
    if (!std::getenv("KESTROVA_FROZEN_ASR_IN_FLIGHT_SCENARIO")) GTEST_SKIP() << "run by the next test";
    testing::RawWebSocketPeer peer(testing::RawWebSocketPeer::closeFrame(1000, "bye"));
    Client::Options options;
    options.endpoint = Client::Options::Endpoint{"ws", "127.0.0.1", peer.port()};
    options.client.handshakeTimeoutSeconds = 60; // the closing handshake outlasts the call
    // These short limits make the client give up while the 60 s closing handshake is still open,
    // which is the overlap the scenario needs.
    options.firstFrameSendTimeoutSeconds = 0.5;
    options.frameSendTimeoutSeconds = 0.5;
    // Twenty frames leave plenty unsent when the peer closes. Giving up on a send counts as the
    // command's own error, not a transport error.
    EXPECT_THROW(Client::transcribe(std::string(6400 * 20, '\0'), configuration(), options), KestrovaEvalCommandError);
}

// The send's completion comes when the client drops the connection, after the call's own state is gone. Memory
// that was freed is filled with 0xFF here, so a completion that still reached it would not pass unnoticed.
TEST(KestrovaFrozenTencentASRClientTest, ASendGivenUpInFlightCompletesWithoutTouchingTheCallsFreedState) {
    const char* current = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        // The old entry is dropped because a second one of the same name would leave it unclear
        // which value the child sees.
        if (std::string(*entry).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*entry);
    }
    // Existing options stay in front and the fill settings follow, so `a=1` becomes
    // `a=1:max_free_fill_size=...`. They matter only in a build with AddressSanitizer.
    environment.push_back(std::string("ASAN_OPTIONS=") + (current ? std::string(current) + ":" : "") +
                          "max_free_fill_size=4096:free_fill_byte=255");
    environment.push_back("KESTROVA_FROZEN_ASR_IN_FLIGHT_SCENARIO=1");
    std::vector<std::string> arguments = {"/proc/self/exe",
                                          "--gtest_filter=KestrovaFrozenTencentASRClientTest.SendGivenUpInFlightScenario"};
    // `posix_spawn` wants null-terminated arrays of pointers. These point into the strings above,
    // so the two vectors must not change until the child has been started.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t done = 0;
    // With `WNOHANG`, 0 means the child is still running. Its process id, or -1 on an error, ends
    // the loop before the deadline.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        // Collects the killed child, which would otherwise remain as a zombie until this process
        // ends.
        waitpid(child, &status, 0);
        FAIL() << "the scenario hung";
    }
    // Death by a signal is reported apart from an ordinary failure in the child, which exits
    // normally with a non-zero status and is caught by the next check.
    ASSERT_TRUE(WIFEXITED(status)) << "the scenario crashed (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace kestrova
