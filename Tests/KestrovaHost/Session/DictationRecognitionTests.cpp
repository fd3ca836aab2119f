// A dictation through the real recogniser client: the microphone plays a WAV recording, the client streams it to a
// loopback recogniser, and the recogniser's replies reach the event hub on the main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "DictationTestSupport.h"
#include "KestrovaCore/Audio/AudioWaveFileWriter.h"
#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"
#include "KestrovaHost/Rewriting/RewriteServiceTestSupport.h"
#include "KestrovaHost/Session/CloudRealtimeTranscription.h"
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"
#include "KestrovaPlatform/Network/WebSocketClient.h"
#include "Support/LoopbackRecognizerServer.h"

namespace kestrova::testing {
namespace {

using Step = LoopbackRecognizerServer::Step;
using Trigger = Step::Trigger;

// Fixture that joins the simulated microphone, the recogniser client, the loopback recogniser and
// a loopback chat server inside one launched shell. The constructor only prepares the parts and
// extends `shell.configure`; a test sets the server's script, then launches the shell and begins
// the transcription. Tests can also reach `service` directly, and it is the same object the
// delegate's recogniser was built on.
class DictationRecognition : public DictationTest {
public:
    DictationRecognition() {
        // Two seconds of a tone at 16 kHz, written as a WAV file and played by the default microphone.
        std::vector<std::uint8_t> pcm;
        // 32000 samples at 16000 per second give the two seconds, and two bytes per sample make
        // 64000 bytes of PCM.
        for (int sample = 0; sample < 32000; ++sample) {
            // The peak of 9000 stays well inside the 16-bit range. Sample 10, for example, has a
            // sine of about 0.988 and becomes 8889, or 0x22B9, which is stored low byte first as
            // B9 22.
            const auto value = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * sample / 16000.0));
            pcm.push_back(static_cast<std::uint8_t>(value & 0xff));
            pcm.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
        }
        const std::vector<std::uint8_t> wav = AudioWaveFileWriter::wavData(pcm, 16000, 1);
        const std::filesystem::path file = shell.folder / "dictation.wav";
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is therefore complete before the next statement names it as the device's signal.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                    static_cast<std::streamsize>(wav.size()));
        auto device = SimulatedAudioDevice::playing(1, "mic", "Microphone", SimulatedAudioSignal::fromWAVFile(file));
        device.bufferFrameCount = 0;
        hardware->addDevice(device);
        // The number must match the id given to the simulated device above.
        hardware->setDefaultInputDevice(1);

        // Every captured frame goes to the recogniser.
        recognizerDefaults->setBool("Kestrova.QualityFeature.audioPipelineV2", true);
        WebSocketClient::Options clientOptions;
        clientOptions.handshakeTimeoutSeconds = 60;
        client = std::make_shared<WebSocketClient>(clientOptions);
        logger = std::make_unique<TencentCloudASRDiagnosticsLogger>(shell.folder / "TencentCloudASR.jsonl");
        TencentCloudRealtimeTranscriptionService::Options options;
        // The members are built before this body runs, so the server can already tell its port
        // here.
        options.endpoint = TencentCloudRealtimeTranscriptionService::Endpoint{"ws", "127.0.0.1", server.port()};
        options.microphonePermission = std::make_shared<MicrophonePermissionService>(microphone);
        options.userDefaults = recognizerDefaults;
        options.environment = Environment{};
        // This is a raw pointer, so the fixture keeps ownership and the logger has to outlive the
        // service.
        options.diagnosticsLogger = logger.get();
        auto capture = std::make_shared<AudioCaptureService>(
            engine, std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel), hardware, recognizerDefaults);
        service = std::make_shared<TencentCloudRealtimeTranscriptionService>(
            capture, client, 5.0, nullptr, [](const std::string&, double) { return std::optional<bool>(true); },
            [] {
                TencentCloudASRCredentials credentials;
                credentials.appID = "1300000001";
                credentials.secretID = "AKIDloopback";
                credentials.secretKey = "loopback-secret-key";
                return credentials;
            },
            options);

        // The earlier configuration is copied out first because the new lambda replaces it and
        // calls it. Calling `shell.configure` from inside the lambda would call the lambda itself
        // without end. The base runs first, so the two assignments after it win.
        auto base = shell.configure;
        shell.configure = [this, base](AppDelegate::Platform& platform) {
            base(platform);
            auto recognizer = std::make_shared<CloudRealtimeTranscription>(service);
            // Each call hands back the same recogniser, so a test that calls `service->finish()`
            // ends the session that the delegate started.
            platform.makeTranscriptionService = [recognizer] { return recognizer; };
            // The final text is rewritten against a loopback chat server.
            platform.finalRewriteService = rewriting.service();
        };
    }

    // Teardown order matters: recognition is cancelled, the delegate goes, the work still queued
    // on the context is run, and only then are the service and the client released.
    ~DictationRecognition() override {
        service->cancel();
        shell.delegate.reset();
        // Handlers run by one poll can queue more work or log again, so each pass waits for the
        // rewrite logger, restarts the context and polls it. The loop ends once the context
        // reports itself stopped straight after a poll.
        shell.pumpUntil([this] {
            rewriting.logger->waitUntilIdle();
            shell.context.restart();
            shell.context.poll();
            return shell.context.stopped();
        });
        // The client must outlive the service: its callbacks may hold the service a moment longer.
        const std::weak_ptr<TencentCloudRealtimeTranscriptionService> weak = service;
        // This drops only the fixture's reference. The weak pointer shows when the last other
        // holder has let go, and the wait is capped at 30 seconds so that a leaked reference fails
        // the test instead of hanging it.
        service.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(weak.expired());
        client.reset();
    }

    // The events the overlay was given, audio levels left out.
    std::vector<VoiceRealtimeEvent> shownEvents() const {
        // Tests compare events by position and count, and interleaved audio levels would shift
        // both.
        std::vector<VoiceRealtimeEvent> shown;
        for (const VoiceRealtimeEvent& event : panel->appliedEvents) {
            if (!event.as<VoiceRealtimeEvent::AudioLevelUpdated>()) shown.push_back(event);
        }
        return shown;
    }

    RewriteHarness rewriting;
    LoopbackRecognizerServer server;
    // Declared before the engine, whose initialiser uses it. Members are built in the order they
    // are declared.
    std::shared_ptr<SimulatedAudioHardware> hardware = std::make_shared<SimulatedAudioHardware>();
    std::shared_ptr<SimulatedAudioEngine> engine = std::make_shared<SimulatedAudioEngine>(hardware);
    std::shared_ptr<InMemoryUserDefaults> recognizerDefaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<WebSocketClient> client;
    std::unique_ptr<TencentCloudASRDiagnosticsLogger> logger;
    std::shared_ptr<TencentCloudRealtimeTranscriptionService> service;
};

// Runs one session in two halves: the partial results that come while audio is streaming, then the
// final text after the session is finished.
TEST_F(DictationRecognition, PartialsAndTheFinalTextReachTheHubOnTheMainThread) {
    // Three replies are tied to 3, 6 and 9 audio frames, and the last waits for the end of the
    // stream. The second argument numbers the sentence: the first three replies revise sentence 0,
    // and the last adds sentence 1. Only the reply with a first argument of 2 is expected to give
    // a partial marked `true`.
    server.setDefaultScript(
        {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(0, 0, "你好"), 3),
          Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "你好世界"), 6),
          Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(2, 0, "你好世界。"), 9),
          Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 1, "这是测试。", true))}});
    shell.launch();
    // Drops whatever the launch itself showed, so that the session's start is the first event
    // compared below.
    panel->appliedEvents.clear();

    delegate().beginTranscription();
    // This has to be an ASSERT, because the comparison below steps four elements into the vector.
    ASSERT_TRUE(shell.pumpUntil([&] { return shownEvents().size() >= 4; }));
    const std::vector<VoiceRealtimeEvent> shown = shownEvents();
    EXPECT_EQ(std::vector<VoiceRealtimeEvent>(shown.begin(), shown.begin() + 4),
              (std::vector<VoiceRealtimeEvent>{VoiceRealtimeEvent::sessionStarted(),
                                               VoiceRealtimeEvent::partialTranscript("你好", false),
                                               VoiceRealtimeEvent::partialTranscript("你好世界", false),
                                               VoiceRealtimeEvent::partialTranscript("你好世界。", true)}));
    // The recogniser runs the session under the quality session's id, and the overlay's diagnostics follow it.
    ASSERT_TRUE(state().qualitySessionIDForCurrentSession);
    EXPECT_EQ(panel->diagnosticSessionID, state().qualitySessionIDForCurrentSession);
    EXPECT_EQ(panel->diagnosticInteractionMode, std::optional<std::string>("voice_input"));
    ASSERT_FALSE(panel->syncedTranscripts.empty());

    // Ending the session is what lets the scripted `onEnd` reply go out.
    service->finish();
    // The final transcript is the first event to measure the recognition's latency.
    ASSERT_TRUE(shell.pumpUntil([&] { return state().qualityASRLatencyMsForCurrentSession.has_value(); }));
    // The final text reached the overlay (the session's recoverable copy may already be gone: the rewrite and its
    // insertion can finish within the same turns).
    const std::vector<VoiceRealtimeEvent> afterFinal = shownEvents();
    // The expected text is sentence 0 joined to sentence 1, "你好世界。" and "这是测试。". It is searched
    // for rather than looked up by position, as other events may come before or after it.
    EXPECT_NE(std::find(afterFinal.begin(), afterFinal.end(), VoiceRealtimeEvent::finalTranscript("你好世界。这是测试。")),
              afterFinal.end());
    EXPECT_EQ(routes("voice_session_started").size(), 1u);
    const std::vector<std::string> milestones = milestoneStatuses();
    EXPECT_NE(std::find(milestones.begin(), milestones.end(), "asr_running"), milestones.end());
    // The recogniser's record of the connection is read only once it has seen the stream finish.
    ASSERT_TRUE(server.waitFor(0, [](const auto& received) { return received.finished; }));
    EXPECT_TRUE(server.connection(0).signatureValid);
    EXPECT_FALSE(server.connection(0).audioFrames.empty());
}

} // namespace
} // namespace kestrova::testing

namespace kestrova {
namespace {

// Each row puts one value in a fresh environment and compares the endpoint that is parsed from it,
// or the refusal.
TEST(RecognizerEndpointOverride, IsHonouredOnlyForTheLoopbackAddresses) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        // No value means that the override must be refused.
        std::optional<std::string> expected; // scheme://host:port
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"IPv4 loopback", "ws://127.0.0.1:8765", "ws://127.0.0.1:8765"},
        {"IPv6 loopback, trimmed", "  wss://[::1]:9443/ ", "wss://[::1]:9443"},
        {"default port", "ws://127.0.0.1", "ws://127.0.0.1:80"},
        {"a name for this machine", "ws://localhost:8765", std::nullopt},
        {"another machine", "wss://asr.example.com:443", std::nullopt},
        {"another loopback spelling", "ws://127.0.0.2:8765", std::nullopt},
        {"not a WebSocket", "http://127.0.0.1:8765", std::nullopt},
        {"user part hiding a host", "ws://127.0.0.1@evil.example.com:80", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        Environment environment;
        // A row without a value leaves the key out altogether.
        if (c.value) environment[CloudRealtimeTranscription::recognizerEndpointEnvironmentKey] = *c.value;
        const auto endpoint = CloudRealtimeTranscription::loopbackEndpointOverride(environment);
        std::optional<std::string> got;
        // The parts are joined without adding brackets, so the IPv6 row also requires `host` to
        // keep its own. A missing port shows up as the scheme's default, 80 for `ws`.
        if (endpoint) got = endpoint->scheme + "://" + endpoint->host + ":" + std::to_string(endpoint->port);
        // The row's name identifies a failure, and EXPECT lets the remaining rows run.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrova
