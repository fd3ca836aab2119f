/*
 * Runs recognition sessions against a loopback server and checks what the caller, the second
 * recogniser and the log each receive. A session goes from features and signal through
 * makeService, start, captured audio and finish to the server's scripted reply. A risky transcript
 * then goes to a second pass, whose answer may replace the cloud text in the final event. The
 * service is idle again before that pass ends, so tests that use it call waitForSecondPasses
 * before they read the outcome. Loops over cases call reset first, so that one case does not carry
 * over into the next.
 */
#include "KestrovaHost/Recognition/LocalVoiceRiskSecondPass.h"
#include "KestrovaHost/Recognition/SenseVoiceTestInstallation.h"
#include "KestrovaHost/Recognition/VoiceHostResolutionProbe.h"
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "RealtimeRecognizerTestSupport.h"

namespace kestrova::testing {
namespace {

class RealtimeRecognizerCompletion : public RealtimeRecognizerFixture {
protected:
    // A quiet three-second recording whose cloud text is two characters: risk 0.55 (very short transcript) plus
    // 0.3 (very low level), enough for a second pass.
    void startRiskySession(EventRecorder& events) {
        // The service is made in here, so callers choose the second pass and its feature before
        // calling.
        setFeature(VoiceQualityFeature::audioPipelineV2, true);
        useSignal(tone(3.0, 0.001));
        makeService();
        server->setDefaultScript(
            {{Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, "科斯", true))}});
        events.service = service;
        service->start("risky", VoicePersonalDictionary({VoicePersonalDictionaryTerm("K8", 5)}, {}), std::nullopt,
                       events.handler());
        ASSERT_TRUE(captureEverything());
        // Three seconds in frames of 40 ms are 75 frames. Waiting for them before finish means the
        // complete recording has reached the server, whatever the speed of the machine.
        ASSERT_TRUE(server->waitFor(0, [](const auto& r) { return r.audioFrames.size() >= 75; }));
        service->finish();
    }
};

TEST_F(RealtimeRecognizerCompletion, RiskySessionsAreRecognisedAgainAndReconciled) {
    struct Case {
        const char* name;
        bool switchOn;
        bool available;
        std::exception_ptr error;
        std::string expectedFinal;
        std::optional<std::string> secondPassEvent; // the second diagnostic of the pass, if any
        std::string reconciliationSource;
        std::string reconciliationReason;
        std::size_t expectedCalls;
    };
    // The fake is set to answer K8 in each case. K8 is the dictionary's hotword and the cloud text
    // lacks it, so the second text wins in the first case; in the others the cloud text stands,
    // whether the pass fails, is unavailable or is switched off. The empty source and reason of
    // the last two are not compared, because there is no second event to read.
    const std::vector<Case> cases = {
        {"second text recovers a hotword", true, true, nullptr, "K8", "second_pass_completed", "secondary",
         "active_hotword_recovered", 1},
        {"second pass times out", true, true,
         std::make_exception_ptr(LocalWhisperTranscriptionError::transcriptionTimedOut(20)), "科斯",
         "second_pass_failed", "primary", "LocalWhisperTranscriptionError", 1},
        {"local recogniser missing", true, false, nullptr, "科斯", std::nullopt, "", "", 0},
        {"switch off", false, true, nullptr, "科斯", std::nullopt, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // A new fake for each case lets its list of calls start empty.
        secondPass = std::make_shared<FakeSecondPass>();
        secondPass->available = c.available;
        secondPass->answer = "K8";
        secondPass->error = c.error;
        setFeature(VoiceQualityFeature::riskSecondPassASRV2, c.switchOn);
        startRiskySession(recorder);
        ASSERT_TRUE(recorder.waitForEndings(1));
        service->waitForSecondPasses();
        EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "partial:科斯:stable",
                                                                "final:" + c.expectedFinal, "ended"}));
        // The recorder notes the service's state during each event; by the time the final text is
        // handed over, the session must already be cleaned up.
        for (const auto& entry : recorder.entries()) {
            if (entry.event.as<VoiceRealtimeEvent::FinalTranscript>()) {
                EXPECT_EQ(entry.stateDuringEvent, State::idle);
            }
        }
        ASSERT_EQ(secondPass->calls.size(), c.expectedCalls);
        if (c.expectedCalls == 1) {
            // Exactly the audio that was streamed.
            std::string streamed;
            // The frames as the server received them are the reference, so bytes lost, added or
            // reordered on the way to the second pass show up.
            for (const auto& frame : server->connection(0).audioFrames) streamed += frame;
            const auto& call = secondPass->calls[0];
            EXPECT_EQ(std::string(call.pcm.begin(), call.pcm.end()), streamed);
            EXPECT_EQ(call.sampleRate, 16000);
            EXPECT_EQ(call.channelCount, 1);
        }
        const auto events = logEvents();
        // Only a count of exactly one is true, so a doubled event fails the cases that expect it
        // just as a missing one does.
        const bool requested = std::count(events.begin(), events.end(), "second_pass_requested") == 1;
        const bool unavailable = std::count(events.begin(), events.end(), "second_pass_unavailable") == 1;
        EXPECT_EQ(requested, c.switchOn && c.available);
        EXPECT_EQ(unavailable, c.switchOn && !c.available);
        if (c.switchOn) {
            const auto asked = logRecord(c.available ? "second_pass_requested" : "second_pass_unavailable");
            ASSERT_TRUE(asked.has_value());
            // The two reasons add up to 0.55 + 0.3 = 0.85, above the 0.6 asked for here.
            EXPECT_GE((*asked)["secondPassRiskScore"].get<double>(), 0.6);
            EXPECT_EQ((*asked)["secondPassAvailable"], c.available);
            EXPECT_NE((*asked)["secondPassRiskReasons"].dump().find("very_short_transcript"), std::string::npos);
        }
        if (c.secondPassEvent) {
            const auto record = logRecord(*c.secondPassEvent);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ((*record)["reconciliationSource"], c.reconciliationSource);
            EXPECT_EQ((*record)["reconciliationReason"], c.reconciliationReason);
            EXPECT_TRUE(record->contains("secondPassLatencyMs"));
        }
    }
}

TEST_F(RealtimeRecognizerCompletion, TheLocalScriptRunsWithItsArgumentsAndAHangingOneGivesWayToTheCloudText) {
    struct Case {
        const char* name;
        bool hangs;
        double timeoutSeconds;
        std::string expectedFinal;
        std::string secondPassEvent;
    };
    // Twenty seconds leave a busy machine room to answer, while one second is soon used up by a
    // script that does not end.
    const std::vector<Case> cases = {
        {"the script answers", false, 20.0, "K8", "second_pass_completed"},
        {"the script hangs past its limit", true, 1.0, "科斯", "second_pass_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        SenseVoiceTestInstallation installation;
        const std::string args = installation.record("args").string();
        // A shell script takes Python's place. The answering one writes its arguments one per line
        // for the check below and prints the JSON result. The hanging one ignores TERM, so a
        // polite stop has no effect and the child must be killed outright.
        installation.setPython(c.hangs ? "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n"
                                       : "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args +
                                             "'\nprintf '{\"text\": \"K8\"}'\n");
        auto local = std::make_shared<VoiceRiskSecondPassASRService>(
            installation.configuration(),
            std::make_shared<SenseVoiceCommandTranscriber>(Environment{{"PATH", "/usr/bin:/bin"}},
                                                           std::vector<std::filesystem::path>{installation.scriptPath()}),
            c.timeoutSeconds, Environment{{"TMPDIR", (installation.root() / "tmp").string()}});
        // Puts a second pass that runs a real command where the other tests have a fake. It must
        // be set before startRiskySession, which makes the service.
        secondPassOverride = std::make_shared<LocalVoiceRiskSecondPass>(local);
        setFeature(VoiceQualityFeature::riskSecondPassASRV2, true);
        startRiskySession(recorder);
        ASSERT_TRUE(recorder.waitForEndings(1));
        service->waitForSecondPasses();
        EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "partial:科斯:stable",
                                                                "final:" + c.expectedFinal, "ended"}));
        const auto record = logRecord(c.secondPassEvent);
        ASSERT_TRUE(record.has_value());
        if (c.hangs) {
            EXPECT_EQ((*record)["reconciliationReason"], "LocalWhisperTranscriptionError");
            // The final text may arrive before the child is gone, so the count is polled and not
            // read just once.
            EXPECT_TRUE(waitUntil([] { return runningChildProcessCount() == 0; })) << "the child is killed and reaped";
        } else {
            const auto arguments = readLines(installation.record("args"));
            ASSERT_EQ(arguments.size(), 13u);
            // Element 6 is the path of the recording, which the test cannot know beforehand. It is
            // taken from what the script received and handed to the expected list, so the other
            // twelve arguments are the ones really checked. The size assertion above makes the
            // index valid.
            EXPECT_EQ(arguments, installation.configuration().pythonArguments(installation.scriptPath(), arguments[6]));
            EXPECT_FALSE(std::filesystem::exists(arguments[6])) << "the recording is deleted";
        }
        secondPassOverride.reset();
    }
}

TEST_F(RealtimeRecognizerCompletion, ASecondPassStillRunningWhenTheNextSessionStartsAnswersItsOwnSession) {
    setFeature(VoiceQualityFeature::riskSecondPassASRV2, true);
    secondPass->answer = "K8";
    // The delay holds the first session's answer back long enough for the next session to start
    // meanwhile.
    secondPass->delaySeconds = 1.0;
    startRiskySession(recorder);
    // Waits until the pass has really begun. The list of calls is shared with the thread that runs
    // the pass, hence the lock.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(secondPass->mutex);
        return !secondPass->calls.empty();
    }));
    EXPECT_EQ(service->state(), State::idle) << "completion cleans up before the second pass";

    EventRecorder next;
    next.service = service;
    // Started while K8 is still outstanding. The late answer must reach the first recorder through
    // its own handler and leave the new session's events, id and state untouched.
    service->start("next", {}, std::nullopt, next.handler());
    service->waitForSecondPasses();
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "partial:科斯:stable", "final:K8", "ended"}));
    EXPECT_EQ(next.summary(), (std::vector<std::string>{"started"}));
    EXPECT_EQ(service->status().currentSessionID, "next");
    EXPECT_EQ(service->state(), State::running);
}

TEST_F(RealtimeRecognizerCompletion, DiagnosticsCarryEachEventsFieldsAndUserTextOnlyWithConsent) {
    for (const bool plaintext : {false, true}) {
        SCOPED_TRACE(plaintext ? "plaintext diagnostics on" : "plaintext diagnostics off");
        reset();
        setPlaintextDiagnostics(plaintext);
        setFeature(VoiceQualityFeature::audioPipelineV2, true);
        useSignal(tone(0.5));
        makeService();
        // The first reply comes after two audio frames and the second when the stream ends, which
        // gives one partial and one final text.
        server->setDefaultScript(
            {{Step::reply(Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "第一句"), 2),
              Step::reply(Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, "第一句话。", true))}});
        startSession("diagnosed", VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 5)}, {}));
        ASSERT_TRUE(captureEverything());
        // The start and the first partial must both have arrived before finish, or the order of
        // log events expected below would depend on timing.
        ASSERT_TRUE(waitUntil([&] { return recorder.summary().size() >= 2; }));
        service->finish();
        ASSERT_TRUE(recorder.waitForEndings(1));

        EXPECT_EQ(logEvents(), (std::vector<std::string>{"started", "connection_ready", "result", "first_partial",
                                                         "audio_quality", "finish_requested", "result", "final"}));
        for (const auto& record : logRecords()) {
            EXPECT_EQ(record["sessionID"], "diagnosed");
            // Ten characters of date, a T, eight of time, four for the milliseconds and a Z make
            // 24.
            EXPECT_EQ(record["timestamp"].get<std::string>().size(), 24u) << "ISO 8601 with milliseconds";
        }
        const auto started = *logRecord("started");
        EXPECT_EQ(started["engineModelType"], "16k_zh_en");
        EXPECT_EQ(started["frameDurationMilliseconds"], 40);
        EXPECT_EQ(started["needVAD"], true);
        EXPECT_EQ(started["vadSilenceTime"], 800);
        EXPECT_EQ(started["maxSpeakTime"], 90000);
        EXPECT_EQ(started["hasHotwords"], true);
        EXPECT_EQ(started["hotwordCount"], 1);
        EXPECT_EQ(started["audioPipelineProfile"], "fidelityRawPCM");
        EXPECT_EQ(started["clientVADEnabled"], false);
        // Comparing with plaintext checks both directions: the field is there with consent and
        // missing without it. The counts are logged either way.
        EXPECT_EQ(started.contains("selectedHotwords"), plaintext);

        // There are two result events; this reads the first, the partial with slice type 1. Its
        // length is 3 characters, not the nine bytes they take in UTF-8.
        const auto result = *logRecord("result");
        EXPECT_EQ(result["sliceType"], 1);
        EXPECT_EQ(result["resultIndex"], 0);
        EXPECT_EQ(result["transcriptRevision"], 1);
        EXPECT_EQ(result["transcriptCharacters"], 3);
        EXPECT_EQ(result["bestAvailableCharacters"], 3);
        EXPECT_EQ(result["isStreamFinal"], false);
        EXPECT_EQ(result.contains("transcriptPreview"), plaintext);
        EXPECT_EQ(result.contains("bestAvailablePreview"), plaintext);

        const auto firstPartial = *logRecord("first_partial");
        EXPECT_EQ(firstPartial["partialCharacters"], 3);
        EXPECT_EQ(firstPartial.contains("partialPreview"), plaintext);

        const auto quality = *logRecord("audio_quality");
        EXPECT_EQ(quality["audioObservedFrameCount"], quality["audioForwardedFrameCount"]);
        EXPECT_TRUE(quality.contains("audioMeanRMS"));
        EXPECT_TRUE(quality.contains("audioPeak"));

        const auto final = *logRecord("final");
        EXPECT_EQ(final["finalCharacters"], 5);
        EXPECT_TRUE(final.contains("latencyMs"));
        EXPECT_TRUE(final.contains("finishToFinalMs"));
        EXPECT_EQ(final.contains("finalPreview"), plaintext);
        if (plaintext) {
            EXPECT_EQ(final["finalPreview"], "第一句话。");
            EXPECT_EQ(started["selectedHotwords"], json::JSON::array({"Kestrova"}));
        }

        // The file is searched as raw text and in both modes, so a match in any field fails, with
        // consent to user text or without.
        std::ifstream file(logger->fileURL());
        const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(log.find("AKIDloopback"), std::string::npos) << "no key or signed URL in the log";
        EXPECT_EQ(log.find("signature"), std::string::npos);
    }
}

TEST_F(RealtimeRecognizerCompletion, ASessionCancelledRightAfterStartSummarisesNoAudio) {
    SimulatedAudioDevice silentDevice;
    silentDevice.id = 1;
    silentDevice.uid = "mic";
    silentDevice.name = "Microphone";
    silentDevice.sampleRate = 16000;
    hardware->addDevice(silentDevice);
    hardware->setDefaultInputDevice(1);
    makeService();
    startSession("short");
    // Cancelled without finish, so the log has no finish_requested or final, and the caller gets
    // neither a final text nor an ending.
    service->cancel();
    // The connection may or may not have become ready before the cancel, as the machine is busy.
    std::vector<std::string> events = logEvents();
    std::erase(events, "connection_ready");
    EXPECT_EQ(events, (std::vector<std::string>{"started", "audio_quality"}));
    const auto quality = *logRecord("audio_quality");
    EXPECT_EQ(quality["audioObservedFrameCount"], 0);
    EXPECT_EQ(quality["audioForwardedFrameCount"], 0);
    // Without frames there is nothing to average, so the fields are left out; a 0 would read like
    // measured silence.
    EXPECT_FALSE(quality.contains("audioMeanRMS"));
    EXPECT_FALSE(quality.contains("audioPeak"));
    EXPECT_FALSE(quality.contains("audioClippingRatio"));
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started"}));
}

TEST_F(RealtimeRecognizerCompletion, ALongSessionKeepsExactlyItsFirstNinetySecondsForTheSecondPass) {
    setFeature(VoiceQualityFeature::audioPipelineV2, true);
    setFeature(VoiceQualityFeature::riskSecondPassASRV2, true);
    secondPass->answer = "长";
    useSignal(tone(91.0));
    makeService();
    // No text for all that audio: the riskiest session there is.
    server->setDefaultScript({{Step::reply(Trigger::onEnd, LoopbackRecognizerServer::finalReply())}});
    startSession();
    ASSERT_TRUE(captureEverything());
    service->finish();
    ASSERT_TRUE(recorder.waitForEndings(1));
    service->waitForSecondPasses();
    // The cloud gave no text, so there is no partial, and the final text is the second pass's
    // answer.
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"started", "final:长", "ended"}));
    ASSERT_EQ(secondPass->calls.size(), 1u);
    std::string streamed;
    for (const auto& frame : server->connection(0).audioFrames) streamed += frame;
    // Without this the test could pass on a recording too short to be cut.
    ASSERT_GT(streamed.size(), TencentCloudRealtimeTranscriptionService::riskSecondPassPCMLimit);
    const auto& kept = secondPass->calls[0].pcm;
    EXPECT_EQ(kept.size(), TencentCloudRealtimeTranscriptionService::riskSecondPassPCMLimit);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), streamed.substr(0, kept.size()));
}

// The expected value is an optional that holds true, so an empty result fails just as false does.
TEST(VoiceHostResolutionProbe, AnswersTrueForANameTheSystemResolves) {
    // "localhost" comes from the hosts file: no query leaves the machine.
    EXPECT_EQ(VoiceHostResolutionProbe::resolve("localhost", 10.0), std::optional<bool>(true));
}

} // namespace
} // namespace kestrova::testing
