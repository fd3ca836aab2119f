/*
 * Runs complete dictation sessions of the realtime transcription service, with simulated
 * microphones on one side and a scripted recogniser server on the loopback interface on the other.
 * A test sets features, signal and credentials, builds the service, scripts the server's replies,
 * starts a session and usually lets all audio through before it calls finish(). The outcome is
 * then read in three places: the events the recorder collected, what the server received, and the
 * service's log records. Tests that loop over cases call reset() first, so that one case does not
 * inherit the fixture state of the one before. Much of the work happens on other threads, which is
 * why results are mostly awaited with a limit before they are checked.
 */
#include <cmath>

#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"
#include "RealtimeRecognizerTestSupport.h"

namespace kestrova::testing {
namespace {


// Adds to the shared fixture what the session tests here need: a spoken signal, a reference
// capture to compare sent audio with, and a server script for a normal dictation.
class RealtimeRecognizerSession : public RealtimeRecognizerFixture {
protected:
    // Speech from espeak-ng followed by a second of silence, at the recording's own rate (22.05 kHz).
    std::shared_ptr<const SimulatedAudioSignal> speechWithTrailingSilence() {
        const auto file = folder.path() / "speech.wav";
        // A null result means that the speech could not be produced on this machine; the caller
        // skips the test then and does not count it as a failure.
        if (!speakToWAV("hello world, this is a dictation test", file)) return nullptr;
        const auto speech = SimulatedAudioSignal::fromWAVFile(file);
        std::vector<float> samples = speech->samples();
        // Appending as many zeros as the sample rate adds exactly one second: 22050 samples at
        // 22.05 kHz. The energy VAD needs this silence to have something to drop.
        samples.resize(samples.size() + static_cast<std::size_t>(speech->sampleRate()), 0.0f);
        return std::make_shared<SimulatedAudioSignal>(speech->sampleRate(), 1, std::move(samples));
    }

    // Runs the default device through a capture of its own (its own engine, so the session's playback is untouched)
    // and answers every byte of the frames it hands over, in order.
    std::string captureAlone(const AudioCaptureConfiguration& configuration) {
        auto ownEngine = std::make_shared<SimulatedAudioEngine>(hardware);
        AudioCaptureService ownCapture(ownEngine, std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel),
                                       hardware, defaults);
        // The frame callback runs on the capture's queue while this thread waits, so the collected
        // bytes are shared between threads and guarded by this lock.
        std::mutex mutex;
        std::string bytes;
        ownCapture.start(configuration, [&](const AudioPCMFrame& frame) {
            std::lock_guard lock(mutex);
            bytes.append(frame.pcm16LittleEndian.begin(), frame.pcm16LittleEndian.end());
        });
        // The order counts: first the engine has delivered the whole signal, then the queue has
        // handed on the frames already waiting, and only then is the capture stopped. Stopping
        // earlier could cut off the end, and the reference would be too short.
        const bool delivered = ownEngine->waitUntilSignalDelivered(kWait);
        ownCapture.callbackQueue()->waitUntilIdle();
        ownCapture.stop();
        std::lock_guard lock(mutex);
        // An incomplete delivery gives an empty string, which the caller rejects, so a truncated
        // capture is never taken for the reference.
        return delivered ? bytes : std::string();
    }

    // The first three replies rework the sentence with index 0 as audio arrives, after 3, 6 and 9
    // messages, and the third settles it, which shows as ":stable" in the recorded events. The
    // reply to the end message carries index 1, a new sentence to be appended to the first, and is
    // marked as the last one.
    static LoopbackRecognizerServer::Script dictationScript() {
        return {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(0, 0, "你好"), 3),
                 Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "你好世界"), 6),
                 Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(2, 0, "你好世界。"), 9),
                 Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 1, "这是测试。", true))}};
    }
};

TEST_F(RealtimeRecognizerSession, SpeechThroughCaptureReachesTheServerAndEndsWithTheFinalTextInContractOrder) {
    const auto signal = speechWithTrailingSilence();
    if (!signal) GTEST_SKIP() << "espeak-ng cannot run here";
    // The same speech and server script run through both pipelines. The events have to be
    // identical; the two differ only in which frames are sent and in the profile that is logged.
    for (const bool pipelineV2 : {true, false}) {
        SCOPED_TRACE(pipelineV2 ? "raw PCM pipeline" : "energy VAD pipeline");
        reset();
        setFeature(VoiceQualityFeature::audioPipelineV2, pipelineV2);
        setPlaintextDiagnostics(true);
        // Real-time pacing is needed for the check on the time span below; audio delivered at full
        // speed would arrive in a burst in either case.
        useSignal(signal, SimulatedAudioPacing::realTime);
        makeService();
        server->setDefaultScript(dictationScript());
        startSession();
        ASSERT_TRUE(captureEverything());
        // Four entries are "started" and the three partial texts. Finishing before they arrived
        // could mix them with the reply to the end message.
        ASSERT_TRUE(waitUntil([&] { return recorder.summary().size() >= 4; })); // the three live slices arrived
        service->finish();
        ASSERT_TRUE(recorder.waitForEndings(1));

        EXPECT_EQ(recorder.summary(),
                  (std::vector<std::string>{"started", "partial:你好", "partial:你好世界", "partial:你好世界。:stable",
                                            "partial:你好世界。这是测试。:stable", "final:你好世界。这是测试。",
                                            "ended"}));
        // By the time the handler sees the final text, the service must already be idle, so state
        // read inside the callback no longer shows a running session.
        for (const auto& entry : recorder.entries()) {
            if (entry.event.as<VoiceRealtimeEvent::FinalTranscript>()) {
                EXPECT_EQ(entry.stateDuringEvent, State::idle);
            }
        }
        EXPECT_GT(recorder.audioLevelCount(), 0u);
        EXPECT_EQ(service->state(), State::idle);

        ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return r.finished; }));
        const auto received = server->connection(0);
        EXPECT_TRUE(received.signatureValid) << "the signed query must verify on the server";
        // A search that may only match at position 0 is a test for the prefix; the signed
        // parameters after the question mark are left to the server's own signature check.
        EXPECT_EQ(received.target.rfind("/asr/v2/1300000001?", 0), 0u);
        EXPECT_EQ(received.texts, (std::vector<std::string>{R"({"type":"end"})"}));
        // 1000 is the WebSocket code for a normal closure, so the client took its leave properly
        // and did not just drop the connection.
        EXPECT_EQ(received.clientCloseCode, 1000);
        ASSERT_FALSE(received.audioFrames.empty());
        // A full packet is 40 ms at 16000 samples per second and 2 bytes each: 640 samples or 1280
        // bytes. Rounding the total up to whole packets gives the expected number of messages, so
        // 3000 bytes would have to arrive as 3 messages.
        std::size_t bytes = 0;
        for (const auto& frame : received.audioFrames) bytes += frame.size();

        const auto quality = logRecord("audio_quality");
        ASSERT_TRUE(quality.has_value());
        const auto observed = (*quality)["audioObservedFrameCount"].get<std::int64_t>();
        const auto forwarded = (*quality)["audioForwardedFrameCount"].get<std::int64_t>();
        // Whatever the captured buffers' sizes, the audio goes out in whole 40 ms packets.
        EXPECT_EQ(received.audioFrames.size(), (bytes + 1279) / 1280);
        if (pipelineV2) {
            EXPECT_EQ(forwarded, observed) << "without the VAD every frame is sent";
            EXPECT_EQ((*quality)["audioPipelineProfile"], "fidelityRawPCM");
            // Contiguous: the whole recording arrives as 16 kHz mono 16-bit audio, nothing dropped.
            EXPECT_NEAR(static_cast<double>(bytes) / 32000.0, signal->durationSeconds(), 0.1);
            // Paced as captured, not sent in one burst: the frames span most of the recording.
            const auto span = received.audioFrameTimes.back() - received.audioFrameTimes.front();
            // Half the duration is a loose lower bound that tolerates a slow start or a busy
            // machine, but still rules out audio that was held back and sent all at once.
            EXPECT_GT(std::chrono::duration<double>(span).count(), signal->durationSeconds() * 0.5);
        } else {
            EXPECT_LT(forwarded, observed) << "the energy VAD drops the trailing silence";
            EXPECT_EQ((*quality)["audioPipelineProfile"], "legacyEnergyVAD");
        }
    }
}

TEST_F(RealtimeRecognizerSession, EachTransportFailureEndsTheSessionAndTheKeptRequestReconnects) {
    std::uint16_t closedPort = 0;
    {
        // The probe server exists only to obtain a port number. It is destroyed at the end of the
        // block, so nothing listens on that port and a connection to it is refused.
        LoopbackRecognizerServer probe;
        closedPort = probe.port();
    }
    struct Case {
        const char* name;
        LoopbackRecognizerServer::Script script;
        // What the host name check will answer: true for a known host, false for an unknown one,
        // and no value when the check itself ran out of time.
        std::optional<bool> probeAnswer;
        // Sends the service to the closed port instead of the scripted server; the script of such
        // a case is never used.
        bool refused;
        VoiceRealtimeTransportFailure failure;
        std::string messagePrefix;
    };
    const std::string notReady = "腾讯云 ASR WebSocket 在 5 秒内未连接就绪";
    // The three stalled handshakes behave alike on the wire and differ only in the probe's answer:
    // false alone turns the timeout into a name resolution failure, while no answer is treated
    // like a known host. In the close rows the reason arrives with blanks around it and is
    // expected trimmed in the message.
    const std::vector<Case> cases = {
        {"refused connection", {}, true, true, VoiceRealtimeTransportFailure::connectionUnavailable,
         "腾讯云 ASR 连接失败："},
        {"handshake stall, host resolves", {.stallBeforeHandshake = true}, true, false,
         VoiceRealtimeTransportFailure::connectionTimedOut, notReady},
        {"handshake stall, probe timed out", {.stallBeforeHandshake = true}, std::nullopt, false,
         VoiceRealtimeTransportFailure::connectionTimedOut, notReady},
        {"handshake stall, host unknown", {.stallBeforeHandshake = true}, false, false,
         VoiceRealtimeTransportFailure::nameResolutionUnavailable, notReady},
        {"server error code 4002",
         {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::errorReply(4002, "鉴权失败"), 2)}},
         true, false, VoiceRealtimeTransportFailure::serviceUnavailable, "腾讯云 ASR 错误 4002：鉴权失败"},
        {"server error code 5001",
         {{Step::reply(Trigger::onOpen, LoopbackRecognizerServer::errorReply(5001, "busy"))}}, true, false,
         VoiceRealtimeTransportFailure::serviceUnavailable, "腾讯云 ASR 错误 5001：busy"},
        {"server close mid-stream", {{Step::close(Trigger::afterAudioFrames, 4008, "  客户端超时 \n", 3)}}, true,
         false, VoiceRealtimeTransportFailure::connectionLost, "腾讯云 ASR 连接失败：WebSocket 已关闭（4008）：客户端超时"},
        {"server close without reason", {{Step::close(Trigger::afterAudioFrames, 4001, "   ", 3)}}, true, false,
         VoiceRealtimeTransportFailure::connectionLost, "腾讯云 ASR 连接失败：WebSocket 已关闭（4001）"},
        {"dropped mid-stream", {{Step::drop(Trigger::afterAudioFrames, 3)}}, true, false,
         VoiceRealtimeTransportFailure::connectionLost, "腾讯云 ASR 连接失败："},
        {"undecodable reply", {{Step::reply(Trigger::afterAudioFrames, "{not json", 2)}}, true, false,
         VoiceRealtimeTransportFailure::serviceUnavailable, "腾讯云 ASR 响应解析失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setFeature(VoiceQualityFeature::audioPipelineV2, true);
        setPlaintextDiagnostics(true);
        useSignal(tone(2.0));
        probeAnswer = c.probeAnswer;
        // A new server counts its connections from zero, so the wait for two connections further
        // down means this case's first attempt and its retry.
        server = std::make_unique<LoopbackRecognizerServer>();
        server->enqueueScript(c.script);
        // Only the refused case replaces the port; the others let the service reach the server
        // created just above.
        makeService(false, 0.5, {}, c.refused ? std::optional<int>(closedPort) : std::nullopt);
        startSession("retry-me");
        ASSERT_TRUE(recorder.waitForEndings(1));
        // A transport failure closes the event list by itself: neither a final text nor "ended"
        // may follow it.
        EXPECT_EQ(recorder.summary(),
                  (std::vector<std::string>{"started", "transport:" + std::string(rawValue(c.failure))}));
        const auto status = service->status();
        EXPECT_EQ(status.state, State::idle);
        // The request is kept although the session is over and no current identifier remains; this
        // is what the retry further down draws on.
        EXPECT_TRUE(status.hasPendingTransportRetryRequest);
        EXPECT_FALSE(status.currentSessionID.has_value());
        const auto record = logRecord("transport_" + std::string(rawValue(c.failure)));
        ASSERT_TRUE(record.has_value());
        const std::string message = record->value("errorMessage", "");
        EXPECT_EQ(message.rfind(c.messagePrefix, 0), 0u) << message;
        // The signed query contains a parameter of this name, so finding the word in the message
        // would mean that the URL had leaked into the log.
        EXPECT_EQ(message.find("signature"), std::string::npos) << "the signed URL never shows";
        const auto events = logEvents();
        const auto quality = std::find(events.begin(), events.end(), "audio_quality");
        const auto transport = std::find(events.begin(), events.end(), record->value("event", ""));
        // Comparing positions also covers a missing summary: its iterator would then be the end of
        // the list, which is not before the transport event.
        EXPECT_LT(quality, transport) << "the audio summary is handed over before the transport event";

        // The kept request starts the same session again with the same handler.
        service->retryLastTransportFailure();
        // The closed port refuses the retry as well, so there the second failure is awaited. In
        // the other cases the retry reaches the server again and the session has to be running
        // under its old identifier.
        if (c.refused) {
            // The refused retry may fail again before the status is read, so only its outcome is checked.
            ASSERT_TRUE(recorder.waitForEndings(2));
            EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "transport:connection_unavailable",
                                                                    "started", "transport:connection_unavailable"}));
            EXPECT_TRUE(service->status().hasPendingTransportRetryRequest) << "the failed retry is kept again";
        } else {
            EXPECT_EQ(service->status().currentSessionID, "retry-me");
            // Starting the retry uses up the kept request; it would be kept again only if this
            // attempt failed too, as the refused case shows.
            EXPECT_FALSE(service->status().hasPendingTransportRetryRequest);
            EXPECT_EQ(recorder.summary().back(), "started");
            EXPECT_TRUE(server->waitForConnections(2));
        }
        // Cancelling also discards a request that is still kept, as in the refused case, so the
        // retry that follows has nothing to work with and throws.
        service->cancel();
        EXPECT_THROW(service->retryLastTransportFailure(), LocalWhisperTranscriptionError);
    }
}

// The server's own code and message say why a session ended; they are the server's words, not the user's, so the
// record keeps them even without plain-text consent (which drops the composed error message).
TEST_F(RealtimeRecognizerSession, TheServersCodeAndMessageReachTheFailureRecordWithoutPlainTextConsent) {
    struct Case {
        const char* name;
        LoopbackRecognizerServer::Script script;
        VoiceRealtimeTransportFailure failure;
        std::int64_t code;
        // No value means that the record must not have the field at all; an empty string would be
        // a failure.
        std::optional<std::string> message;
    };
    // The rows cover both ways in which a server can give its reason: an error reply in the stream
    // and a WebSocket close. The blanks around the close reason have to be gone in the record.
    const std::vector<Case> cases = {
        {"an error reply", {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::errorReply(4008, "客户端超时"), 2)}},
         VoiceRealtimeTransportFailure::serviceUnavailable, 4008, "客户端超时"},
        {"a close with a reason", {{Step::close(Trigger::afterAudioFrames, 4008, " client timed out \n", 3)}},
         VoiceRealtimeTransportFailure::connectionLost, 4008, "client timed out"},
        {"a close without a reason", {{Step::close(Trigger::afterAudioFrames, 4001, "", 3)}},
         VoiceRealtimeTransportFailure::connectionLost, 4001, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setFeature(VoiceQualityFeature::audioPipelineV2, true);
        // Consent is withheld here, unlike in the test of the transport failures, so that the
        // record shows what remains without it.
        setPlaintextDiagnostics(false);
        useSignal(tone(2.0));
        server = std::make_unique<LoopbackRecognizerServer>();
        server->enqueueScript(c.script);
        makeService(false, 0.5);
        startSession("server-says");
        ASSERT_TRUE(recorder.waitForEndings(1));
        const auto record = logRecord("transport_" + std::string(rawValue(c.failure)));
        ASSERT_TRUE(record.has_value());
        EXPECT_FALSE(record->contains("errorMessage"));
        // The default of 0 is not a code that any row expects, so a record without the field fails
        // here.
        EXPECT_EQ(record->value("serverCode", std::int64_t{0}), c.code);
        if (c.message) {
            EXPECT_EQ(record->value("serverMessage", std::string()), *c.message);
        } else {
            EXPECT_FALSE(record->contains("serverMessage"));
        }
    }
}

// A sound server may hand over buffers of a few samples; each became a message of its own, down to two bytes.
TEST_F(RealtimeRecognizerSession, LiveAudioGoesOutInWhole40MillisecondPacketsWhateverTheCapturedBufferSizes) {
    setFeature(VoiceQualityFeature::audioPipelineV2, true); // every captured frame is forwarded
    struct Case {
        const char* name;
        int deviceRate;
        std::uint32_t bufferFrames;
    };
    // At 16 kHz, 5 samples of a 48 kHz device are less than 2 samples, or about 3 bytes. A buffer
    // of 1024 samples at 44.1 kHz makes about 371 samples, which never lines up with a packet. In
    // the last row a buffer of 640 samples is exactly one packet of 1280 bytes.
    const Case cases[] = {
        {"48 kHz in buffers of 5 samples", 48000, 5},
        {"44.1 kHz in buffers of 1024 samples", 44100, 1024},
        {"16 kHz in buffers of 640 samples", 16000, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto device = SimulatedAudioDevice::playing(
            1, "mic", "Microphone", SimulatedAudioSignal::generated(c.deviceRate, 1, {{0.75, 440, 0.3}}));
        device.bufferFrameCount = c.bufferFrames;
        hardware->addDevice(device);
        hardware->setDefaultInputDevice(1);
        // What capture alone makes of this device, on an engine of its own: the bytes the recogniser must get.
        const std::string captured = captureAlone(VoiceAudioPipelinePolicy::configuration(40, true));
        ASSERT_FALSE(captured.empty());
        makeService();
        server->setDefaultScript({{Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(0, 0, "好", true))}});
        startSession();
        ASSERT_TRUE(captureEverything());
        service->finish();
        ASSERT_TRUE(recorder.waitForEndings(1));
        ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return r.finished; }));

        const auto received = server->connection(0);
        ASSERT_FALSE(received.audioFrames.empty());
        std::string sent;
        // Joins the messages again while checking their sizes. Only the last one may be shorter
        // than 1280 bytes, as it carries the rest when the session finishes, and it has to hold an
        // even number of bytes because a sample takes two.
        for (std::size_t index = 0; index < received.audioFrames.size(); ++index) {
            const std::size_t size = received.audioFrames[index].size();
            sent.append(received.audioFrames[index].begin(), received.audioFrames[index].end());
            if (index + 1 < received.audioFrames.size()) {
                EXPECT_EQ(size, 1280u) << "message " << index;
            } else {
                EXPECT_GT(size, 0u);
                EXPECT_LE(size, 1280u);
                EXPECT_EQ(size % 2, 0u) << "the last message splits a sample";
            }
        }
        // Nothing captured is lost, reordered or added: the messages hold exactly the captured samples.
        EXPECT_EQ(sent.size(), captured.size());
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two long
        // strings of binary audio.
        EXPECT_TRUE(sent == captured) << "the packets differ from the captured audio";
        EXPECT_EQ(received.texts, (std::vector<std::string>{R"({"type":"end"})"}));
        ASSERT_TRUE(received.endReceivedAt.has_value());
        // The remaining audio has to be flushed before the end message, since the server treats
        // everything as received once that arrives.
        EXPECT_LE(received.audioFrameTimes.back(), *received.endReceivedAt) << "the last packet came after the end";
    }
}

TEST_F(RealtimeRecognizerSession, KeepAliveSendsSilentFramesWhileNothingElseGoesOutAndStopsAtFinish) {
    setFeature(VoiceQualityFeature::audioPipelineV2, false); // the energy VAD drops all of this silence
    useSignal(tone(1.0, 0.0));
    TencentCloudRealtimeTranscriptionService::Options options;
    // The idle threshold of 0.08 s is shorter than the check interval of 0.1 s, so with no other
    // audio going out each check finds the connection idle long enough and a frame is due every
    // time.
    options.keepAliveCheckIntervalSeconds = 0.1;
    options.keepAliveIdleThresholdSeconds = 0.08;
    makeService(false, 5.0, options);
    server->setDefaultScript({}); // never answers the end message: the session stays finishing
    startSession();
    // The VAD lets none of the silence through, so three frames at the server can only come from
    // the keep-alive.
    ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return r.audioFrames.size() >= 3; }));
    service->finish();
    // Messages on one connection arrive in order. Once the end message is there, every frame sent
    // before it has been counted, and the number taken next is final.
    ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return !r.texts.empty(); }));
    const auto atFinish = server->connection(0).audioFrames.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // six check intervals
    const auto received = server->connection(0);
    EXPECT_EQ(received.audioFrames.size(), atFinish) << "no keep-alive frame after finish()";
    for (const auto& frame : received.audioFrames) {
        // A keep-alive frame is an ordinary 40 ms packet of zero samples, 1280 bytes long.
        EXPECT_EQ(frame, std::string(1280, '\0'));
    }
    const auto events = logEvents();
    // One log entry per frame: as nothing else was sent, the entries have to equal the frames the
    // server received.
    EXPECT_EQ(static_cast<std::size_t>(std::count(events.begin(), events.end(), "audio_keepalive")), atFinish);
    EXPECT_EQ(service->state(), State::finishing);
}

TEST_F(RealtimeRecognizerSession, CancelMidStreamLeavesNoSocketTimerOrEventBehind) {
    setFeature(VoiceQualityFeature::audioPipelineV2, true);
    // Five seconds in real time make sure that the microphone is still delivering when the cancel
    // comes.
    useSignal(tone(5.0), SimulatedAudioPacing::realTime);
    makeService();
    server->setDefaultScript(
        {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "一二"), 2)}});
    startSession();
    // Waits for "started" and the first partial text, so the cancel hits a session that is
    // connected and has a transcript to discard.
    ASSERT_TRUE(waitUntil([&] { return recorder.summary().size() >= 2; }));
    service->cancel();

    // These checks follow without any waiting: when cancel() returns, the state, the capture and
    // the transcript must already be cleared.
    EXPECT_EQ(service->state(), State::idle);
    EXPECT_EQ(capture->state(), AudioCaptureService::State::idle);
    EXPECT_FALSE(service->currentTranscriptSnapshot().has_value());
    ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return r.finished; }));
    EXPECT_EQ(server->connection(0).clientCloseCode, 1000);
    // The socket and the timers are released on other threads, so here a short wait is allowed,
    // unlike for the state above.
    EXPECT_TRUE(waitUntil([&] { return client->liveConnectionCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return service->pendingTimerCount() == 0; }));
    const auto eventsAtCancel = recorder.entries().size();
    // Gives late callbacks time to show themselves; a cancelled session must not report anything
    // more, neither a final text nor an end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.entries().size(), eventsAtCancel);
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "partial:一二"}));
    EXPECT_THROW(service->retryLastTransportFailure(), LocalWhisperTranscriptionError);
    const auto events = logEvents();
    // The audio summary is written exactly once for a cancelled session, not left out and not
    // repeated by the clean-up.
    EXPECT_EQ(std::count(events.begin(), events.end(), "audio_quality"), 1);

    // A new session after the cancel starts cleanly on a new connection.
    startSession("second");
    EXPECT_TRUE(server->waitForConnections(2));
    EXPECT_EQ(service->status().currentSessionID, "second");
}

TEST_F(RealtimeRecognizerSession, StartRefusesWithoutChangingTheService) {
    useSignal(tone(5.0), SimulatedAudioPacing::realTime);
    makeService();
    server->setDefaultScript({});

    authorization->setStatus(CaptureAuthorizationStatus::denied);
    // The error is caught by hand because EXPECT_THROW checks only its type, and the same type is
    // used for other refusals such as alreadyRunning.
    try {
        startSession();
        FAIL() << "expected microphonePermissionMissing";
    } catch (const LocalWhisperTranscriptionError& error) {
        EXPECT_EQ(error.kind(), LocalWhisperTranscriptionError::Kind::microphonePermissionMissing);
    }
    authorization->setStatus(CaptureAuthorizationStatus::authorized);

    // An exception from the loader has to reach the caller unchanged. The second loader returns
    // credentials with an empty secret key, which the service itself has to refuse with an error
    // of its own type.
    credentialLoader = []() -> TencentCloudASRCredentials { throw std::runtime_error("no keys"); };
    EXPECT_THROW(startSession(), std::runtime_error);
    credentialLoader = [] {
        auto credentials = loopbackCredentials();
        credentials.secretKey.clear();
        return credentials;
    };
    EXPECT_THROW(startSession(), TencentCloudRealtimeASRError);
    // After the refused starts nothing may have happened: no state change, no connection and not
    // even an event, since the caller already learned of the failure through the exception.
    EXPECT_EQ(service->state(), State::idle);
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(recorder.entries().empty());

    credentialLoader = [] { return loopbackCredentials(); };
    // The identifier is trimmed before use; the checks below rely on the trimmed form staying in
    // place while further starts are refused.
    startSession("  padded id \n");
    EXPECT_EQ(service->status().currentSessionID, "padded id");
    // While running: the permission check still comes first, then the state check.
    authorization->setStatus(CaptureAuthorizationStatus::denied);
    EXPECT_THROW(startSession(), LocalWhisperTranscriptionError);
    authorization->setStatus(CaptureAuthorizationStatus::authorized);
    try {
        startSession();
        FAIL() << "expected alreadyRunning";
    } catch (const LocalWhisperTranscriptionError& error) {
        EXPECT_EQ(error.kind(), LocalWhisperTranscriptionError::Kind::alreadyRunning);
    }
    // The refused starts must leave the running session alone.
    EXPECT_EQ(service->status().currentSessionID, "padded id");
    // A session that is still running has no failed request to repeat, so the retry throws here as
    // well.
    EXPECT_THROW(service->retryLastTransportFailure(), LocalWhisperTranscriptionError);
    service->finish();
    service->finish(); // does nothing more
    EXPECT_EQ(service->state(), State::finishing);
    // Waits for the first end message and then another 100 ms, so that a second one caused by the
    // repeated finish() would have arrived before the count.
    ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return !r.texts.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->connection(0).texts.size(), 1u);
    service->cancel();

    startSession("   ");
    const auto generated = service->status().currentSessionID.value_or("");
    // The text form of a UUID has 36 characters: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(generated.size(), 36u) << "a blank identifier becomes a new UUID";
}

TEST_F(RealtimeRecognizerSession, CaptureThatCannotStartReportsOneFailureAndNoStart) {
    auto device = SimulatedAudioDevice::playing(1, "mic", "Microphone", tone(1.0));
    // Makes the simulated device report an error status when it is started, so the failure comes
    // from the audio side and not from the network.
    device.startFailureStatus = -10851;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    makeService();
    // The caller gets an exception and the handler gets one "failed:" event; "started" must not
    // appear, as the microphone never ran.
    EXPECT_ANY_THROW(startSession());
    ASSERT_EQ(recorder.summary().size(), 1u);
    EXPECT_EQ(recorder.summary()[0].rfind("failed:", 0), 0u);
    EXPECT_EQ(service->state(), State::idle);
    // Only transport failures keep a request for a retry. A microphone that does not start is not
    // one of them.
    EXPECT_FALSE(service->status().hasPendingTransportRetryRequest);
    // A connection may have been opened alongside the capture, so the test waits until none is
    // left.
    EXPECT_TRUE(waitUntil([&] { return client->liveConnectionCount() == 0; }));
}

TEST_F(RealtimeRecognizerSession, FinalRepliesWithoutTextEndWithTheNoSpeechFailure) {
    setFeature(VoiceQualityFeature::audioPipelineV2, true);
    useSignal(tone(0.5));
    makeService();
    // The last reply holds nothing but white space, which has to count as no text: there is
    // neither a partial nor a final event, only the failure message.
    server->setDefaultScript({{Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, "  \n ", true))}});
    startSession();
    ASSERT_TRUE(captureEverything());
    service->finish();
    ASSERT_TRUE(recorder.waitForEndings(1));
    EXPECT_EQ(recorder.summary(),
              (std::vector<std::string>{"started", "failed:没有识别到语音，请确认麦克风输入后再试。"}));
    EXPECT_TRUE(logRecord("no_speech").has_value());
}

TEST_F(RealtimeRecognizerSession, WorksOverVerifiedTLS) {
    setFeature(VoiceQualityFeature::audioPipelineV2, true);
    useSignal(tone(0.5));
    // The first argument switches the connection to TLS; the script and the expected events are
    // those of a plain session.
    makeService(true);
    server->setDefaultScript({{Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, "加密", true))}});
    startSession();
    ASSERT_TRUE(captureEverything());
    service->finish();
    ASSERT_TRUE(recorder.waitForEndings(1));
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "partial:加密:stable", "final:加密", "ended"}));
    const auto received = server->connection(0);
    EXPECT_TRUE(received.signatureValid);
    // A 16 kHz microphone gives one 40 ms frame per message: 12 whole frames and the half frame left.
    ASSERT_EQ(received.audioFrames.size(), 13u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(received.audioFrames[i].size(), 1280u) << "frame " << i;
    EXPECT_EQ(received.audioFrames[12].size(), 640u);
}

TEST_F(RealtimeRecognizerSession, RepliesTaggedForAnotherStreamNeverReachTheSession) {
    setFeature(VoiceQualityFeature::audioPipelineV2, true);
    useSignal(tone(0.5));
    makeService();
    const std::string other = "another-stream";
    // The foreign replies come before the session's own at both points, so accepting one would
    // show at once: the error would end the session as a transport failure, and the foreign final
    // replies would end it with the wrong text or before its own text came.
    server->setDefaultScript(
        {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "别人的话", false, other), 2),
          Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::errorReply(4002, "not yours", other), 2),
          Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "自己的"), 3),
          Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, "别人的最终", true, other)),
          Step::reply(Trigger::onEnd, LoopbackRecognizerServer::finalReply(other)),
          Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, "自己的话", true))}});
    startSession();
    ASSERT_TRUE(captureEverything());
    // Waits for "started" and the session's own partial text; the foreign replies were scripted
    // for an earlier audio message and have had their chance by then.
    ASSERT_TRUE(waitUntil([&] { return recorder.summary().size() >= 2; }));
    service->finish();
    ASSERT_TRUE(recorder.waitForEndings(1));
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "partial:自己的", "partial:自己的话:stable",
                                                            "final:自己的话", "ended"}));
    // The session's own replies carried the id it connected with.
    const std::string target = server->connection(0).target;
    EXPECT_NE(target.find("voice_id="), std::string::npos);
}

// The recogniser stays silent after the end message, with the connection open.
TEST_F(RealtimeRecognizerSession, ASilentRecogniserAfterTheEndMessageEndsTheSessionAtTheLimit) {
    struct Case {
        const char* name;
        LoopbackRecognizerServer::Script script;
        std::vector<std::string> expected;
        // With text in hand the session ends normally and there is nothing to repeat. Without text
        // it counts as a transport failure, and the request is kept for a reconnect.
        bool keepsRetryRequest;
    };
    // In the first row the second sentence is still unsettled when the server falls silent, and it
    // is still part of the final text. None of the scripts answers the end message, so only the
    // time limit can end these sessions.
    const std::vector<Case> cases = {
        {"text recognised so far becomes the final text",
         {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(2, 0, "说到一半，"), 2),
           Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 1, "还有"), 3)}},
         {"started", "partial:说到一半，:stable", "partial:说到一半，还有", "final:说到一半，还有", "ended"},
         false},
        {"nothing recognised ends as a transport failure",
         {},
         {"started", "transport:connection_timed_out"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setFeature(VoiceQualityFeature::audioPipelineV2, true);
        useSignal(tone(0.5));
        TencentCloudRealtimeTranscriptionService::Options options;
        // Shortens the wait for the final result so that the limit is reached quickly in the test.
        options.finalResultTimeoutSeconds = 0.3;
        makeService(false, 5.0, options);
        server->setDefaultScript(c.script);
        startSession();
        ASSERT_TRUE(captureEverything());
        // Leaves out the last two expected entries, which come only after finish(). For the first
        // row 5 - 2 = 3 entries have to be there: "started" and both partial texts. For the second
        // row 2 - 2 = 0, so there is nothing to wait for.
        ASSERT_TRUE(waitUntil([&] { return recorder.summary().size() >= c.expected.size() - 2; }));
        service->finish();
        ASSERT_TRUE(recorder.waitForEndings(1));
        EXPECT_EQ(recorder.summary(), c.expected);
        EXPECT_EQ(service->state(), State::idle);
        EXPECT_EQ(service->status().hasPendingTransportRetryRequest, c.keepsRetryRequest);
        EXPECT_TRUE(server->waitFor(0, [](const auto& r) { return r.finished; }));
        EXPECT_TRUE(waitUntil([&] { return client->liveConnectionCount() == 0; }));
        EXPECT_TRUE(waitUntil([&] { return service->pendingTimerCount() == 0; }));
    }
}

// Escape while the recogniser is still starting (fetching credentials): the cancel wins over the start, for a
// dictation start and for the Reconnect restart alike.
TEST_F(RealtimeRecognizerSession, ACancelDuringTheStartLeavesNoMicrophoneConnectionOrEvent) {
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnect" : "start");
        reset();
        setFeature(VoiceQualityFeature::audioPipelineV2, true);
        useSignal(tone(5.0), SimulatedAudioPacing::realTime);
        // Guards inLoader and open, which the starting thread and the test thread both use; the
        // condition variable announces changes of either.
        std::mutex gateLock;
        std::condition_variable gateChanged;
        bool inLoader = false;
        // Shut, so the start waits in the loader until the cancel was made (a reconnect's first, failing session
        // opens it for itself).
        bool open = false;
        // Holds the start at a known point: it reports that it has arrived and then waits until
        // the test opens the gate. The lock is released while waiting, so the test thread can look
        // at inLoader and set open.
        credentialLoader = [&] {
            std::unique_lock lock(gateLock);
            inLoader = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
            return loopbackCredentials();
        };
        // A reconnect needs a failed session first. The server drops the connection after one
        // audio message, which leaves a request to retry.
        if (reconnect) {
            server = std::make_unique<LoopbackRecognizerServer>();
            server->enqueueScript({{Step::drop(Trigger::afterAudioFrames, 1)}});
            {
                // The lock is confined to this block because the loader takes the same mutex;
                // holding it across startSession() would block the start for good.
                std::lock_guard lock(gateLock);
                open = true;
            }
            makeService();
            startSession();
            ASSERT_TRUE(recorder.waitForEndings(1));
            ASSERT_TRUE(service->status().hasPendingTransportRetryRequest);
            // Events of the failed first session are removed, so the recorder can be expected to
            // stay empty afterwards. The gate is then shut again for the restart.
            recorder.clear();
            std::lock_guard lock(gateLock);
            open = false;
            inLoader = false;
        } else {
            makeService();
        }
        // The baseline is 1 for the reconnect, which has already connected once, and 0 for a first
        // start. The checks below count from here.
        const std::size_t connectionsBefore = server->connectionCount();

        // The start blocks inside the loader, so it needs a thread of its own while this one
        // cancels. An exception leaving the thread function would end the whole process, so the
        // test also requires that an overtaken start returns without throwing.
        std::thread starter([&] {
            if (reconnect) {
                service->retryLastTransportFailure();
            } else {
                startSession();
            }
        });
        {
            std::unique_lock lock(gateLock);
            // Not a fatal assertion on purpose: returning from the test here would destroy a
            // thread that has not been joined, which terminates the process.
            EXPECT_TRUE(gateChanged.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return inLoader; }));
        }
        // Comes while the start is certain to be waiting in the loader. Opening the gate first
        // would turn this into an ordinary cancel of a running session.
        service->cancel();
        {
            std::lock_guard lock(gateLock);
            open = true;
            gateChanged.notify_all();
        }
        // Only after the join has the start run to its end with the credentials in hand, so the
        // checks below see what it did after the cancel.
        starter.join();

        EXPECT_EQ(service->state(), State::idle);
        EXPECT_EQ(capture->state(), AudioCaptureService::State::idle) << "the microphone stays off";
        // Leaves time for a connection or an event that the overtaken start might still cause on
        // another thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(server->connectionCount(), connectionsBefore) << "no connection after the cancel";
        EXPECT_TRUE(recorder.entries().empty()) << "no event after the cancel";
        EXPECT_EQ(client->liveConnectionCount(), 0u);
        EXPECT_TRUE(waitUntil([&] { return service->pendingTimerCount() == 0; }));
        // A cancel made during a reconnect also gives up the request that was being retried.
        EXPECT_FALSE(service->status().hasPendingTransportRetryRequest);

        // The next start is not held back by the cancelled one.
        startSession("after");
        EXPECT_EQ(service->status().currentSessionID, "after");
        EXPECT_TRUE(server->waitForConnections(connectionsBefore + 1));
        service->cancel();
    }
    // The previous loader refers to the gate variables of the loop body, which no longer exist
    // here, so it must not stay in the fixture.
    credentialLoader = [] { return loopbackCredentials(); };
}

} // namespace
} // namespace kestrova::testing
