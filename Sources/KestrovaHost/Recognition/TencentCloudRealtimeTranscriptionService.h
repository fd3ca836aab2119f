// The client of the cloud realtime speech recogniser: one session at a time records the microphone, streams it over
// one signed WebSocket, reports the live transcript and ends with one final text or one failure, all through the
// handler given to start(). Every public member may be called from any thread; the handler is called on the
// service's own threads (capture queue, network thread, timer thread, second-pass thread, or the caller of start),
// never while the service's lock is held. Create it with std::make_shared: its callbacks hold it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRMessage.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeTranscriptBuffer.h"
#include "KestrovaCore/Recognition/VoiceASRConnectionLifecycle.h"
#include "KestrovaCore/Recognition/VoiceASRRiskPolicy.h"
#include "KestrovaCore/Recognition/VoiceRealtimeEvent.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaHost/Audio/MicrophonePermissionService.h"
#include "KestrovaHost/Recognition/Internal/RecognizerTimerQueue.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassRecognizing.h"
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Network/WebSocketClient.h"

namespace kestrova {

namespace recognition {
struct HostResolutionState;
} // namespace recognition

class TencentCloudRealtimeTranscriptionService final
    : public std::enable_shared_from_this<TencentCloudRealtimeTranscriptionService> {
public:
    enum class State { idle, running, finishing };

    using EventHandler = std::function<void(const VoiceRealtimeEvent&)>;
    using CredentialLoader = std::function<TencentCloudASRCredentials()>;
    // (host, timeout seconds) → true: resolves, false: does not, none: no answer in time. May block up to the
    // timeout; it runs on a thread of its own.
    using HostResolutionProbe = std::function<std::optional<bool>(const std::string& host, double timeoutSeconds)>;

    // Where the recogniser is reached. The product always uses "wss" and the recogniser's own host; tests point it
    // at a loopback server. The URL is still signed for the recogniser's host.
    struct Endpoint {
        std::string scheme = "wss";
        std::string host;
        int port = 443;
    };

    // Seams for tests and tools; the application passes none of them.
    struct Options {
        std::optional<Endpoint> endpoint;
        double keepAliveCheckIntervalSeconds = 5.0;
        double keepAliveIdleThresholdSeconds = 4.8;
        // How long the final result may take after the end message went out; a recogniser silent past it ends the
        // session (see finish()).
        double finalResultTimeoutSeconds = 20.0;
        std::shared_ptr<MicrophonePermissionService> microphonePermission; // none: the process's
        std::shared_ptr<const UserDefaults> userDefaults;                  // none: the standard defaults
        std::optional<Environment> environment;                           // none: the process environment
        TencentCloudASRDiagnosticsLogger* diagnosticsLogger = nullptr;     // none: the shared logger
        const Clock* clock = nullptr;                                      // none: the system clock
    };

    // What the application shell reads in one locked step.
    struct Status {
        State state = State::idle;
        bool hasPendingTransportRetryRequest = false;
        std::optional<std::string> currentSessionID;
    };

    static constexpr double hostResolutionTimeoutSeconds = 3.0;
    static constexpr std::size_t riskSecondPassPCMLimit = 2'880'000; // 90 s of 16 kHz mono 16-bit audio
    static constexpr std::int64_t initialKeepAliveFrameBytes = 1280;   // one 40 ms frame
    // Live audio goes out in data messages of exactly this size (40 ms of 16 kHz mono 16-bit audio), whatever
    // size the captured buffers have; only the last message of a session may be shorter.
    static constexpr std::size_t audioPacketBytes = 1280;

    // `session` none: a WebSocket client of the service's own, made on first use and kept. The readiness
    // watchdog waits `connectionTimeoutSeconds` (the application passes 5).
    TencentCloudRealtimeTranscriptionService(std::shared_ptr<AudioCaptureService> captureService,
                                             std::shared_ptr<WebSocketClient> session,
                                             double connectionTimeoutSeconds,
                                             std::shared_ptr<VoiceRiskSecondPassRecognizing> riskSecondPassService,
                                             HostResolutionProbe hostResolutionProbe,
                                             CredentialLoader credentialLoader, Options options);
    TencentCloudRealtimeTranscriptionService(std::shared_ptr<AudioCaptureService> captureService,
                                             std::shared_ptr<WebSocketClient> session,
                                             double connectionTimeoutSeconds,
                                             std::shared_ptr<VoiceRiskSecondPassRecognizing> riskSecondPassService,
                                             HostResolutionProbe hostResolutionProbe,
                                             CredentialLoader credentialLoader);
    ~TencentCloudRealtimeTranscriptionService();
    TencentCloudRealtimeTranscriptionService(const TencentCloudRealtimeTranscriptionService&) = delete;
    TencentCloudRealtimeTranscriptionService& operator=(const TencentCloudRealtimeTranscriptionService&) = delete;

    // Returns with the session running, or throws: LocalWhisperTranscriptionError (microphonePermissionMissing,
    // alreadyRunning), the credential loader's error, TencentCloudRealtimeASRError, or the capture error (after
    // `onEvent` got failed(message:)). A cancel() while the start is still under way wins: the start then returns
    // (or throws what failed meanwhile) with no microphone, no connection and no event. A second start while one is
    // under way throws alreadyRunning.
    void start(const std::optional<std::string>& sessionID, const VoicePersonalDictionary& personalDictionary,
               const std::optional<VoiceRewriteContext>& rewriteContext, EventHandler onEvent);
    // Stops capture and asks the server for the final result; does nothing unless running. When no final result
    // comes within `Options::finalResultTimeoutSeconds`, the text recognised so far is delivered as the final text,
    // or, when there is none, the session ends with the connectionTimedOut transport failure.
    void finish();
    // Starts again the session that last ended with a transport failure, with its handler. Throws alreadyRunning
    // when not idle or nothing is kept, or what start throws.
    void retryLastTransportFailure();
    // Abandons the running session, or a start still under way, without any event; safe in every state.
    void cancel();

    State state() const;
    Status status() const;
    std::optional<RealtimeTranscriptSnapshot> currentTranscriptSnapshot() const;

    // For tests: scheduled watchdog and keep-alive work still pending (none once a session is over).
    std::size_t pendingTimerCount() const;
    // For tests: waits until every second pass started so far has delivered.
    void waitForSecondPasses();

private:
    struct StartRequest {
        std::string sessionID;
        VoicePersonalDictionary personalDictionary;
        std::optional<VoiceRewriteContext> rewriteContext;
        EventHandler handler;
    };

    struct CompletionSnapshot {
        std::string primaryText;
        EventHandler handler;
        std::optional<std::string> sessionID;
        std::optional<WallTime> startedAt;
        std::optional<WallTime> finishRequestedAt;
        bool secondPassEnabled = false;
        std::vector<std::uint8_t> secondPassPCM;
        std::int64_t sampleRate = 16000;
        std::int64_t channelCount = 1;
        std::optional<VoiceRewriteContext> rewriteContext;
        std::vector<std::string> activeHotwords;
        std::int64_t transcriptRevision = 0;
        double audioDurationSeconds = 0;
        std::optional<double> audioMeanRMS;
        std::optional<double> audioClippingRatio;
    };

    using Socket = std::shared_ptr<WebSocketConnection>;
    using Generation = std::int64_t;

    // Session (start, finish, cancel, cleanup).
    // The start proper, once the caller reserved it (isStarting_ set under lock_).
    void startReserved(const std::optional<std::string>& sessionID, const VoicePersonalDictionary& personalDictionary,
                       const std::optional<VoiceRewriteContext>& rewriteContext, EventHandler onEvent);
    bool isStartCancelled() const;
    void startFinalResultTimeout(const Socket& task, Generation generation);
    void handleFinalResultTimeout(const Socket& task, Generation generation);
    bool isCurrentConnection(const WebSocketConnection* task, Generation generation) const; // under lock_
    void cleanup(bool cancelWebSocket, bool preserveTransportRetry);
    void stopCapture();
    std::shared_ptr<WebSocketClient> webSocketSession();

    // Transport.
    WebSocketConnection::Delegate makeSocketDelegate(const Socket& task, Generation generation);
    WebSocketConnection::SendCompletion sendCompletion(const Socket& task, Generation generation);
    void handleWebSocketOpened(const Socket& task);
    void handleWebSocketClosed(const Socket& task, int closeCode, const std::string& reason);
    void startConnectionWatchdog(const Socket& task, Generation generation);
    void handleConnectionTimeout(const Socket& task, Generation generation,
                                 std::optional<bool> nameResolutionAvailable);
    void receive(const Socket& task, Generation generation, const WebSocketMessage& message);
    void send(const AudioPCMFrame& frame, Generation generation);
    // The audio waiting for a whole packet, as whole samples, leaving none behind (under lock_).
    std::string takeLastAudioPacket();
    void startAudioKeepAlive(const std::string& sessionID);
    void sendKeepAliveFrame(std::int64_t byteCount, const std::string& sessionID);
    // What the server said when it ended the session (a reply's error, or its close), for the diagnostics record.
    struct ServerError {
        std::int64_t code = 0;
        std::string message;
    };
    void handleTransportError(const WebSocketError& error, const Socket& task, Generation generation,
                              std::optional<ServerError> serverError = std::nullopt);
    void failTransport(VoiceRealtimeTransportFailure failure, const std::string& diagnosticMessage,
                       const Socket& task, Generation generation, std::optional<ServerError> serverError = std::nullopt);

    // Results.
    void markConnectionReady(const Socket& task, Generation generation);
    void handle(const WebSocketMessage& message, const Socket& task, Generation generation);
    void complete(const Socket& task, Generation generation);
    void completeWithSecondPass(CompletionSnapshot snapshot, VoiceASRRiskAssessment risk);
    void deliver(const std::string& text, const CompletionSnapshot& snapshot);
    void fail(const std::string& message);

    // Diagnostics.
    void recordMetrics(const AudioCaptureService::FrameMetrics& metrics, Generation generation);
    void logAudioQualityIfNeeded(const std::string& sessionID);
    void logASR(const std::string& sessionID, const std::string& event, TencentCloudASRDiagnosticEvent fields);
    std::optional<std::int64_t> millisecondsSince(const std::optional<WallTime>& date) const;

    bool featureEnabled(VoiceQualityFeature feature) const;
    const Environment& environment() const;
    const UserDefaults& userDefaults() const;

    // Fixed collaborators.
    std::shared_ptr<AudioCaptureService> captureService_;
    std::shared_ptr<WebSocketClient> injectedSession_;
    std::uint64_t connectionTimeoutNanoseconds_;
    std::shared_ptr<VoiceRiskSecondPassRecognizing> riskSecondPassService_;
    HostResolutionProbe hostResolutionProbe_;
    CredentialLoader credentialLoader_;
    Options options_;
    Environment environment_;
    std::shared_ptr<const UserDefaults> userDefaults_;
    std::shared_ptr<MicrophonePermissionService> microphonePermission_;
    TencentCloudASRDiagnosticsLogger& diagnosticsLogger_;
    const Clock& clock_;
    std::unique_ptr<recognition::RecognizerTimerQueue> timers_;

    std::mutex managedSessionLock_;
    std::shared_ptr<WebSocketClient> managedSession_;

    // Capture start and stop are not safe to run at once (cancel on one thread, a failure on another).
    std::mutex captureLock_;
    // Taken before lock_ around cutting audio packets and sending them, so packets, the keep-alive and the end
    // message leave in the order they were cut. Never held while waiting for capture.
    std::mutex audioSendLock_;

    // Session state, guarded by lock_.
    mutable std::mutex lock_;
    State stateStorage_ = State::idle;
    // Shared, so the capture queue takes it for every 40 ms frame without copying (and allocating) the function.
    std::shared_ptr<const EventHandler> eventHandler_;
    EventHandler handlerCopy() const { return eventHandler_ ? *eventHandler_ : EventHandler{}; } // under lock_
    Socket webSocketTask_;
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> connectionWatchdogTask_;
    std::shared_ptr<recognition::HostResolutionState> connectionResolutionTask_;
    VoiceASRConnectionLifecycle connectionLifecycle_;
    std::optional<Generation> activeConnectionGeneration_;
    std::optional<StartRequest> activeStartRequest_;
    std::optional<StartRequest> pendingTransportRetryRequest_;
    TencentCloudRealtimeTranscriptBuffer transcriptBuffer_;
    std::optional<std::string> currentSessionID_;
    // The stream identifier the connection was opened with; replies tagged for another stream are not ours.
    std::string currentVoiceID_;
    // A start between its state check and its return; a cancel() meanwhile marks it cancelled.
    bool isStarting_ = false;
    bool isStartCancelled_ = false;
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> finalResultTimeoutTask_;
    std::optional<WallTime> startedAt_;
    std::optional<WallTime> finishRequestedAt_;
    bool hasReceivedTranscript_ = false;
    std::optional<WallTime> lastAudioFrameSentAt_;
    std::int64_t keepAliveFrameBytes_ = initialKeepAliveFrameBytes;
    // Captured audio not yet making up a whole packet.
    std::string pendingAudioPacket_;
    std::int64_t transcriptRevision_ = 0;
    VoiceAudioPipelineProfile audioPipelineProfile_ = VoiceAudioPipelineProfile::legacyEnergyVAD;
    std::int64_t audioObservedFrameCount_ = 0;
    std::int64_t audioSpeechFrameCount_ = 0;
    std::int64_t audioForwardedFrameCount_ = 0;
    std::int64_t audioObservedSampleCount_ = 0;
    std::int64_t audioClippedSampleCount_ = 0;
    double audioRMSSum_ = 0;
    double audioPeak_ = 0;
    bool didLogAudioQuality_ = false;
    bool riskSecondPassEnabled_ = false;
    std::vector<std::uint8_t> riskSecondPassPCM_;
    std::int64_t riskSecondPassSampleRate_ = 16000;
    std::int64_t riskSecondPassChannelCount_ = 1;
    std::vector<std::string> activeHotwordsForReconciliation_;

    // The keep-alive loop, outside lock_ as the receive side is (its own small lock).
    std::mutex keepAliveLock_;
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> audioKeepAliveTask_;

    // Second passes still running, joined before the service goes.
    std::mutex secondPassLock_;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> secondPassThreads_;
};

} // namespace kestrova
