/*
 * Runs the smoke-test transcription against a scripted WebSocket server on 127.0.0.1. A test hands
 * the server its script first and then calls transcribe, which either returns an attempt with
 * counts and timings or throws. The first two tests then look at the server's side of the same
 * connection, such as the frames it received and the close code, and do so only once that
 * connection is marked finished. The third test never gets past the handshake and checks only the
 * error.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeClient.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalErrorType.h"
#include "Support/LoopbackRecognizerServer.h"

namespace kestrova {
namespace {

using Server = testing::LoopbackRecognizerServer;
using Step = Server::Step;
using Trigger = Step::Trigger;
using Client = KestrovaASRBrokerSmokeClient;

// Times come from the real clock at the moment of the call, the second being 600 seconds after the
// first. The server's signatureValid answer rests on the secret key given here.
TencentCloudRealtimeASRConfiguration configuration() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {TencentCloudASRCredentials("1300000000", "loopback-id", "loopback-secret-key", "temp-token"), "voice-1", now,
            now + 600, 12345, std::nullopt, false};
}

// Reads the port from a running server, so the server must be constructed before this is called
// and must outlive the transcription.
KestrovaFrozenTencentASRClient::Options loopback(const Server& server) {
    KestrovaFrozenTencentASRClient::Options options;
    options.endpoint = KestrovaFrozenTencentASRClient::Options::Endpoint{"ws", "127.0.0.1", server.port()};
    options.client.connectTimeoutSeconds = 10;
    return options;
}

TEST(KestrovaASRBrokerSmokeClientTest, CountsTrimmedRevisionsAndCharactersAndTimesThePhases) {
    Server server;
    Server::Script script;
    // Trimmed, the four replies read 你, 你好, 你好 and 你好吗, so only three of them change the visible
    // text.
    script.steps = {Step::reply(Trigger::afterAudioFrames, Server::sliceReply(1, 0, "你"), 1),
                    Step::reply(Trigger::afterAudioFrames, Server::sliceReply(1, 0, "你好 "), 2),
                    Step::reply(Trigger::onEnd, Server::sliceReply(1, 0, "你好")),
                    Step::reply(Trigger::onEnd, Server::sliceReply(2, 0, "你好吗", true))};
    server.setDefaultScript(script);
    // 19201 bytes make three full frames of 6400 and one byte over, which must still go out as a
    // fourth frame.
    const std::string pcm(6400 * 3 + 1, '\0');
    const auto attempt = Client::transcribe(pcm, configuration(), loopback(server));

    // 你好吗 takes nine bytes in UTF-8, so a byte count would give 9 here instead of 3.
    EXPECT_EQ(attempt.transcriptCharacters, 3);
    EXPECT_EQ(attempt.revisionCount, 3) << "\"你好 \" and \"你好\" are the same visible text";
    // Real time passes in this test, so only the order of the timings is checked, not their
    // values.
    EXPECT_LE(attempt.connectionMilliseconds, attempt.firstPartialMilliseconds);
    EXPECT_LE(attempt.firstPartialMilliseconds, attempt.durationMilliseconds);
    EXPECT_LE(attempt.finishToFinalMilliseconds, attempt.durationMilliseconds);
    // The client can return before the server has recorded the close, so the snapshot below is
    // taken only after this wait.
    ASSERT_TRUE(server.waitFor(0, [](const Server::Received& received) { return received.finished; }));
    const auto received = server.connection(0);
    EXPECT_TRUE(received.signatureValid);
    ASSERT_EQ(received.audioFrames.size(), 4u);
    EXPECT_EQ(received.audioFrames.back().size(), 1u);
    EXPECT_EQ(received.texts, std::vector<std::string>{R"({"type":"end"})"});
    EXPECT_EQ(received.clientCloseCode, std::optional<int>(1001));
}

TEST(KestrovaASRBrokerSmokeClientTest, FailuresAreTheCommandsOwnErrorWithTheirMessages) {
    struct Case {
        const char* name;
        std::string pcm;
        std::vector<Step> steps;
        std::string message;
        // The recogniser's own code and message, kept beside the text.
        std::optional<std::int64_t> code;
        std::optional<std::string> serverMessage;
    };
    const std::string frame(6400, '\0');
    // The server pads its message with spaces and the expected one has none, so trimming is
    // covered too. In the last case the script holds a usable final, yet with no audio the call
    // must still fail.
    const std::vector<Case> cases{
        {"error code", frame + frame,
         {Step::reply(Trigger::afterAudioFrames, Server::errorReply(4002, " authentication failed "), 1)},
         "腾讯云 ASR 返回错误码 4002", 4002, "authentication failed"},
        {"blank final", frame, {Step::reply(Trigger::onEnd, Server::sliceReply(2, 0, " \n ", true))},
         "腾讯云 ASR final 不包含转写文本", std::nullopt, std::nullopt},
        {"no audio", "", {Step::reply(Trigger::onEnd, Server::sliceReply(2, 0, "你好", true))},
         "腾讯云 ASR 未确认连接就绪", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Server server;
        server.setDefaultScript({.steps = c.steps});
        try {
            Client::transcribe(c.pcm, configuration(), loopback(server));
            // Reached only when transcribe returns normally, which is wrong for these cases.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const KestrovaEvalCommandError& error) {
            // The kind is the same for the three cases, so the message and the code are what tell
            // them apart.
            EXPECT_EQ(error.kind(), KestrovaEvalCommandError::Kind::invalidManifest) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
            EXPECT_EQ(error.recognizerErrorCode(), c.code) << c.name;
            EXPECT_EQ(error.serverMessage(), c.serverMessage) << c.name;
            EXPECT_EQ(evalErrorTypeName(std::current_exception()), "KestrovaEvalCommandError") << c.name;
            EXPECT_EQ(evalRecognizerErrorCode(std::current_exception()), c.code) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << evalErrorTypeName(std::current_exception()) << ": " << error.what();
        }
        // A failure was thrown, yet the connection must still be closed by the client with 1001,
        // just as after a success.
        ASSERT_TRUE(server.waitFor(0, [](const Server::Received& received) { return received.finished; })) << c.name;
        EXPECT_EQ(server.connection(0).clientCloseCode, std::optional<int>(1001)) << c.name;
    }
}

TEST(KestrovaASRBrokerSmokeClientTest, AHandshakeThatNeverCompletesIsASendTimeout) {
    Server server;
    // With no handshake there is no reply and no close from the server, so the client has to end
    // the wait by itself.
    server.setDefaultScript({.steps = {}, .stallBeforeHandshake = true});
    auto options = loopback(server);
    options.client.connectTimeoutSeconds = 60; // the smoke test's own first-frame limit must end the wait
    try {
        Client::transcribe(std::string(6400, '\0'), configuration(), options);
        ADD_FAILURE() << "no error";
    } catch (const KestrovaEvalCommandError& error) {
        EXPECT_EQ(std::string(error.what()), "腾讯云 ASR 连接或发送超时");
    }
}

} // namespace
} // namespace kestrova
