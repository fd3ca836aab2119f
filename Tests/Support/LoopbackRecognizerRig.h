// The realtime recogniser as tests run it for real: a loopback recogniser server, the capture service over a
// simulated microphone, the signed WebSocket client and the recogniser service between them, with credentials the
// server accepts and a second pass that answers what the test scripts. Shared by the recogniser's own tests and
// the dictation session's end-to-end tests. Header-only: the including test links the host libraries.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"
#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaHost/Audio/MicrophonePermissionService.h"
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "Support/LoopbackRecognizerServer.h"

extern char** environ;

namespace kestrova::testing {

inline std::string secretKey() { return "loopback-secret-key"; }

inline TencentCloudASRCredentials loopbackCredentials() {
    TencentCloudASRCredentials credentials;
    credentials.appID = "1300000001";
    credentials.secretID = "AKIDloopback";
    credentials.secretKey = secretKey();
    return credentials;
}

// Writes `text` spoken by espeak-ng (22.05 kHz mono) to `file`; false when espeak-ng cannot run.
inline bool speakToWAV(const std::string& text, const std::filesystem::path& file) {
    const std::string path = file.string();
    std::vector<std::string> arguments = {"espeak-ng", "-v", "en", "-s", "170", "-w", path, text};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(file);
}

// A second pass that answers what the test scripts and records what it was given.
class FakeSecondPass final : public VoiceRiskSecondPassRecognizing {
public:
    FakeSecondPass()
        : configuration_(SpeechRecognitionLanguage::simplifiedChinese, "/nonexistent/SenseVoice", true, 4) {}

    const LocalSenseVoiceTranscriptionConfiguration& configuration() const override { return configuration_; }
    bool isAvailable() const override { return available; }
    std::string transcribe(const std::vector<std::uint8_t>& pcm, std::int64_t sampleRate,
                           std::int64_t channelCount) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back({pcm, sampleRate, channelCount});
        }
        if (delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
        if (error) std::rethrow_exception(error);
        return answer;
    }

    struct Call {
        std::vector<std::uint8_t> pcm;
        std::int64_t sampleRate;
        std::int64_t channelCount;
    };
    std::atomic<bool> available{true};
    std::string answer;
    std::exception_ptr error;
    double delaySeconds = 0;
    std::mutex mutex;
    std::vector<Call> calls;

private:
    LocalSenseVoiceTranscriptionConfiguration configuration_;
};

// One recogniser wired to its own loopback server. The microphone plays what `play` gives it; every session the
// service starts connects to `server` and follows the script queued there.
struct LoopbackRecognizerRig {
    std::shared_ptr<SimulatedAudioHardware> hardware = std::make_shared<SimulatedAudioHardware>();
    std::shared_ptr<SimulatedAudioEngine> engine = std::make_shared<SimulatedAudioEngine>(hardware);
    std::shared_ptr<SimulatedMicrophoneAuthorization> authorization =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);
    std::shared_ptr<FakeSecondPass> secondPass = std::make_shared<FakeSecondPass>();
    LoopbackRecognizerServer server;
    std::shared_ptr<WebSocketClient> client;
    std::shared_ptr<AudioCaptureService> capture;
    std::shared_ptr<TencentCloudRealtimeTranscriptionService> service;

    // `logFile` receives the recogniser's diagnostics; `defaults` are the recogniser's user defaults.
    LoopbackRecognizerRig(const std::filesystem::path& logFile, std::shared_ptr<const UserDefaults> defaults,
                          double watchdogSeconds = 5.0)
        : logger_(std::make_unique<TencentCloudASRDiagnosticsLogger>(logFile)) {
        secondPass->available = false;
        WebSocketClient::Options clientOptions;
        clientOptions.handshakeTimeoutSeconds = 60; // the service's own watchdog decides
        client = std::make_shared<WebSocketClient>(clientOptions);
        capture = std::make_shared<AudioCaptureService>(
            engine, std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel), hardware, defaults);
        TencentCloudRealtimeTranscriptionService::Options options;
        options.endpoint = TencentCloudRealtimeTranscriptionService::Endpoint{"ws", "127.0.0.1", server.port()};
        options.microphonePermission = std::make_shared<MicrophonePermissionService>(authorization);
        options.userDefaults = std::move(defaults);
        options.environment = Environment{};
        options.diagnosticsLogger = logger_.get();
        service = std::make_shared<TencentCloudRealtimeTranscriptionService>(
            capture, client, watchdogSeconds, secondPass, [](const std::string&, double) { return std::optional(true); },
            [] { return loopbackCredentials(); }, options);
    }

    ~LoopbackRecognizerRig() {
        service->cancel();
        service->waitForSecondPasses();
        // A callback in flight may hold the service a moment longer; the client must outlive it, or its last owner
        // would be its own network thread.
        const std::weak_ptr<TencentCloudRealtimeTranscriptionService> weak = service;
        service.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        capture.reset();
        client.reset();
    }
    LoopbackRecognizerRig(const LoopbackRecognizerRig&) = delete;
    LoopbackRecognizerRig& operator=(const LoopbackRecognizerRig&) = delete;

    // The default microphone plays `signal` from the start of the next capture, as fast as the capture takes it
    // unless paced in real time.
    void play(std::shared_ptr<const SimulatedAudioSignal> signal,
              SimulatedAudioPacing pacing = SimulatedAudioPacing::asFastAsPossible) {
        auto device = SimulatedAudioDevice::playing(1, "mic", "Microphone", std::move(signal));
        device.bufferFrameCount = 0;
        device.pacing = pacing;
        hardware->addDevice(device);
        hardware->setDefaultInputDevice(1);
    }

    TencentCloudASRDiagnosticsLogger& logger() { return *logger_; }

private:
    std::unique_ptr<TencentCloudASRDiagnosticsLogger> logger_;
};

} // namespace kestrova::testing
