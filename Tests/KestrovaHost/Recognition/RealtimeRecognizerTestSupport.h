// Shared pieces of the realtime recogniser tests: a loopback recogniser, the real capture service over a simulated
// microphone, a recorder of the session's events, a scriptable second pass and the session's diagnostic log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "Support/LoopbackRecognizerRig.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

constexpr double kWait = 30.0; // a bound for a loaded machine, never reached when things work

using Step = LoopbackRecognizerServer::Step;
using State = TencentCloudRealtimeTranscriptionService::State;
using Trigger = Step::Trigger;

inline bool waitUntil(const std::function<bool()>& condition, double seconds = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every event of a session, with the state the service reported while the event was being handled.
class EventRecorder {
public:
    struct Entry {
        VoiceRealtimeEvent event;
        TencentCloudRealtimeTranscriptionService::State stateDuringEvent;
    };

    std::weak_ptr<TencentCloudRealtimeTranscriptionService> service;

    TencentCloudRealtimeTranscriptionService::EventHandler handler() {
        return [this](const VoiceRealtimeEvent& event) {
            auto state = TencentCloudRealtimeTranscriptionService::State::idle;
            if (auto strong = service.lock()) state = strong->state();
            std::lock_guard lock(mutex_);
            entries_.push_back({event, state});
            changed_.notify_all();
        };
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The events without audio levels, in order, each as a short text ("partial:text:stable", "final:text", ...).
    std::vector<std::string> summary() const {
        std::vector<std::string> result;
        for (const auto& entry : entries()) {
            const auto& event = entry.event;
            if (event.as<VoiceRealtimeEvent::AudioLevelUpdated>()) continue;
            if (auto p = event.as<VoiceRealtimeEvent::PartialTranscript>()) {
                result.push_back("partial:" + p->text + (p->isStable ? ":stable" : ""));
            } else if (auto f = event.as<VoiceRealtimeEvent::FinalTranscript>()) {
                result.push_back("final:" + f->text);
            } else if (auto t = event.as<VoiceRealtimeEvent::TransportFailed>()) {
                result.push_back("transport:" + std::string(rawValue(t->failure)));
            } else if (auto failed = event.as<VoiceRealtimeEvent::Failed>()) {
                result.push_back("failed:" + failed->message);
            } else if (event.as<VoiceRealtimeEvent::SessionStarted>()) {
                result.push_back("started");
            } else if (event.as<VoiceRealtimeEvent::SessionEnded>()) {
                result.push_back("ended");
            } else {
                result.push_back("other");
            }
        }
        return result;
    }
    std::size_t audioLevelCount() const {
        std::size_t count = 0;
        for (const auto& entry : entries()) count += entry.event.as<VoiceRealtimeEvent::AudioLevelUpdated>() ? 1 : 0;
        return count;
    }
    // Waits until an event that ends a session has arrived `count` times in all.
    bool waitForEndings(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(kWait), [&] {
            std::size_t endings = 0;
            for (const auto& entry : entries_) {
                const auto& e = entry.event;
                if (e.as<VoiceRealtimeEvent::SessionEnded>() || e.as<VoiceRealtimeEvent::Failed>() ||
                    e.as<VoiceRealtimeEvent::TransportFailed>())
                    ++endings;
            }
            return endings >= count;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

class RealtimeRecognizerFixture : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SimulatedAudioHardware> hardware = std::make_shared<SimulatedAudioHardware>();
    std::shared_ptr<SimulatedAudioEngine> engine = std::make_shared<SimulatedAudioEngine>(hardware);
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<SimulatedMicrophoneAuthorization> authorization =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);
    std::shared_ptr<FakeSecondPass> secondPass = std::make_shared<FakeSecondPass>();
    std::shared_ptr<VoiceRiskSecondPassRecognizing> secondPassOverride; // used instead of the fake when set
    std::unique_ptr<LoopbackRecognizerServer> server;
    std::shared_ptr<WebSocketClient> client;
    std::unique_ptr<TencentCloudASRDiagnosticsLogger> logger;
    std::shared_ptr<AudioCaptureService> capture;
    std::shared_ptr<TencentCloudRealtimeTranscriptionService> service;
    EventRecorder recorder;
    std::optional<bool> probeAnswer = true; // the host-name probe's answer for services made after it is set
    std::function<TencentCloudASRCredentials()> credentialLoader = [] { return loopbackCredentials(); };

    // A device playing `signal` in 40 ms buffers at 16 kHz (or the signal's own rate).
    void useSignal(std::shared_ptr<const SimulatedAudioSignal> signal,
                   SimulatedAudioPacing pacing = SimulatedAudioPacing::asFastAsPossible) {
        auto device = SimulatedAudioDevice::playing(1, "mic", "Microphone", std::move(signal));
        device.bufferFrameCount = 0;
        device.pacing = pacing;
        hardware->addDevice(device);
        hardware->setDefaultInputDevice(1);
    }
    std::shared_ptr<const SimulatedAudioSignal> tone(double seconds, double amplitude = 0.3) {
        return SimulatedAudioSignal::generated(16000, 1, {{seconds, 440, amplitude}});
    }

    // Waits until the microphone has played its whole signal and the capture queue has handed every frame over.
    bool captureEverything() {
        if (!engine->waitUntilSignalDelivered(kWait)) return false;
        capture->callbackQueue()->waitUntilIdle();
        return true;
    }

    void setFeature(VoiceQualityFeature feature, bool on) {
        defaults->setBool("Kestrova.QualityFeature." + std::string(rawValue(feature)), on);
    }
    void setPlaintextDiagnostics(bool on) { defaults->setBool("Kestrova.QualityPrivacy.plaintextDiagnostics", on); }

    void makeService(bool tls = false, double watchdogSeconds = 5.0,
                     TencentCloudRealtimeTranscriptionService::Options options = {},
                     std::optional<int> portOverride = std::nullopt) {
        if (!server) server = std::make_unique<LoopbackRecognizerServer>(LoopbackRecognizerServer::Options{.tls = tls});
        WebSocketClient::Options clientOptions;
        clientOptions.handshakeTimeoutSeconds = 60; // the service's own watchdog decides
        if (tls) clientOptions.additionalTrustedCertificatesPEM = {server->certificatePEM()};
        client = std::make_shared<WebSocketClient>(clientOptions);
        logger = std::make_unique<TencentCloudASRDiagnosticsLogger>(folder.path() / "TencentCloudASR.jsonl");
        capture = std::make_shared<AudioCaptureService>(
            engine, std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel), hardware, defaults);
        options.endpoint = TencentCloudRealtimeTranscriptionService::Endpoint{tls ? "wss" : "ws", "127.0.0.1",
                                                                              portOverride.value_or(server->port())};
        options.microphonePermission = std::make_shared<MicrophonePermissionService>(authorization);
        options.userDefaults = defaults;
        options.environment = Environment{};
        options.diagnosticsLogger = logger.get();
        service = std::make_shared<TencentCloudRealtimeTranscriptionService>(
            capture, client, watchdogSeconds,
            secondPassOverride ? secondPassOverride : std::shared_ptr<VoiceRiskSecondPassRecognizing>(secondPass),
            // The probe runs on a thread of its own that may outlive the test: it keeps its own copy of the answer.
            [answer = probeAnswer](const std::string&, double) { return answer; },
            [this] { return credentialLoader(); }, options);
        recorder.service = service;
    }

    void startSession(std::optional<std::string> sessionID = std::string("session-1"),
                      const VoicePersonalDictionary& dictionary = {}) {
        service->start(sessionID, dictionary, std::nullopt, recorder.handler());
    }

    // The log's records, once everything handed over has been written.
    std::vector<json::JSON> logRecords() {
        logger->waitUntilIdle();
        std::vector<json::JSON> records;
        std::ifstream file(logger->fileURL());
        std::string line;
        while (std::getline(file, line)) {
            if (auto parsed = json::parse(line)) records.push_back(*parsed);
        }
        return records;
    }
    std::vector<std::string> logEvents() {
        std::vector<std::string> names;
        for (const auto& record : logRecords()) names.push_back(record.value("event", ""));
        return names;
    }
    std::optional<json::JSON> logRecord(const std::string& event) {
        for (const auto& record : logRecords()) {
            if (record.value("event", "") == event) return record;
        }
        return std::nullopt;
    }

    // Drops the service, client and server, so a case of a table starts afresh.
    void reset() {
        if (service) service->cancel();
        if (service) service->waitForSecondPasses();
        // A callback in flight may hold the service a moment longer; the client must outlive it, or its last
        // owner would be its own network thread.
        const std::weak_ptr<TencentCloudRealtimeTranscriptionService> weak = service;
        service.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        capture.reset();
        client.reset();
        server.reset();
        recorder.clear();
        std::filesystem::remove(folder.path() / "TencentCloudASR.jsonl");
    }

    void TearDown() override { reset(); }

};

} // namespace kestrova::testing
