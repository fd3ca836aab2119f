// The session: construction, start, finish, retry, cancel and the common tear-down.
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"

#include <chrono>
#include <random>

#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaCore/Recognition/VoiceContextualHotwordSelector.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Recognition/Internal/HostResolutionState.h"

namespace kestrova {

namespace {

// The device is local to the call, so starts on different threads share no generator that would
// need a lock.
std::int64_t randomNonce() {
    // 1 ... 9,999,999,999, uniformly, from the system's strong generator.
    std::random_device device;
    // The type must be 64 bits wide: the upper bound 9,999,999,999 is above 4,294,967,295, the
    // largest value 32 bits can hold.
    std::uniform_int_distribution<std::int64_t> distribution(1, 9'999'999'999LL);
    return distribution(device);
}

// The cast drops the fraction, so a time 12.9 seconds after the epoch gives 12.
std::int64_t unixSeconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

} // namespace

// Absent collaborators are replaced here, except an empty probe, which stays empty. A negative
// timeout counts as zero, and 5 seconds become 5,000,000,000 nanoseconds. The later initialisers
// read options_, not the moved-from parameter, so options_ must stay declared before the members
// built from it. An injected logger or clock is kept by reference and must outlive the service.
TencentCloudRealtimeTranscriptionService::TencentCloudRealtimeTranscriptionService(
    std::shared_ptr<AudioCaptureService> captureService, std::shared_ptr<WebSocketClient> session,
    double connectionTimeoutSeconds, std::shared_ptr<VoiceRiskSecondPassRecognizing> riskSecondPassService,
    HostResolutionProbe hostResolutionProbe, CredentialLoader credentialLoader, Options options)
    : captureService_(captureService ? std::move(captureService) : std::make_shared<AudioCaptureService>()),
      injectedSession_(std::move(session)),
      connectionTimeoutNanoseconds_(static_cast<std::uint64_t>(std::max(connectionTimeoutSeconds, 0.0) * 1e9)),
      riskSecondPassService_(std::move(riskSecondPassService)),
      hostResolutionProbe_(hostResolutionProbe ? std::move(hostResolutionProbe) : HostResolutionProbe{}),
      credentialLoader_(std::move(credentialLoader)), options_(std::move(options)),
      environment_(options_.environment ? *options_.environment : processEnvironment()),
      userDefaults_(options_.userDefaults ? options_.userDefaults : standardUserDefaults()),
      microphonePermission_(options_.microphonePermission ? options_.microphonePermission
                                                          : std::make_shared<MicrophonePermissionService>()),
      diagnosticsLogger_(options_.diagnosticsLogger ? *options_.diagnosticsLogger
                                                    : TencentCloudASRDiagnosticsLogger::shared()),
      clock_(options_.clock ? *options_.clock : systemClock()),
      timers_(std::make_unique<recognition::RecognizerTimerQueue>()) {}

TencentCloudRealtimeTranscriptionService::TencentCloudRealtimeTranscriptionService(
    std::shared_ptr<AudioCaptureService> captureService, std::shared_ptr<WebSocketClient> session,
    double connectionTimeoutSeconds, std::shared_ptr<VoiceRiskSecondPassRecognizing> riskSecondPassService,
    HostResolutionProbe hostResolutionProbe, CredentialLoader credentialLoader)
    : TencentCloudRealtimeTranscriptionService(std::move(captureService), std::move(session), connectionTimeoutSeconds,
                                               std::move(riskSecondPassService), std::move(hostResolutionProbe),
                                               std::move(credentialLoader), Options{}) {}

// The wait runs in the destructor body, while every member still exists for the second-pass
// threads to use.
TencentCloudRealtimeTranscriptionService::~TencentCloudRealtimeTranscriptionService() {
    waitForSecondPasses();
}

const Environment& TencentCloudRealtimeTranscriptionService::environment() const { return environment_; }

const UserDefaults& TencentCloudRealtimeTranscriptionService::userDefaults() const { return *userDefaults_; }

// The flag is asked for at each call. A start stores what it needs for the session, so a change of
// the defaults does not switch a running session halfway.
bool TencentCloudRealtimeTranscriptionService::featureEnabled(VoiceQualityFeature feature) const {
    return VoiceQualityFeatureFlags::isEnabled(feature, userDefaults(), environment());
}

// The injected client is set once by the constructor and needs no lock. The service's own is made
// under the lock, so two callers at once get the same one.
std::shared_ptr<WebSocketClient> TencentCloudRealtimeTranscriptionService::webSocketSession() {
    if (injectedSession_) return injectedSession_;
    std::lock_guard guard(managedSessionLock_);
    if (!managedSession_) managedSession_ = std::make_shared<WebSocketClient>();
    return managedSession_;
}

void TencentCloudRealtimeTranscriptionService::start(const std::optional<std::string>& sessionID,
                                                     const VoicePersonalDictionary& personalDictionary,
                                                     const std::optional<VoiceRewriteContext>& rewriteContext,
                                                     EventHandler onEvent) {
    // Checked before anything is reserved, so this throw leaves no reservation to undo.
    if (microphonePermission_->authorizationStatus() != MicrophoneAuthorizationStatus::authorized)
        throw LocalWhisperTranscriptionError::microphonePermissionMissing();
    {
        std::lock_guard guard(lock_);
        // Both tests are needed: the state stays idle until startReserved() publishes the session,
        // and until then only isStarting_ keeps a second start out.
        if (stateStorage_ != State::idle || isStarting_) throw LocalWhisperTranscriptionError::alreadyRunning();
        isStarting_ = true;
        // Clears the mark a cancelled earlier start left behind; otherwise this one would end at
        // its first check.
        isStartCancelled_ = false;
    }
    startReserved(sessionID, personalDictionary, rewriteContext, std::move(onEvent));
}

namespace {

// Ends the reservation of a start on every way out of it.
struct StartReservation {
    // The destructor takes this mutex, which is not recursive, so the object must not go out of
    // scope on a thread that still holds it.
    std::mutex& lock;
    bool& isStarting;
    ~StartReservation() {
        std::lock_guard guard(lock);
        isStarting = false;
    }
};

} // namespace

// Takes lock_ itself. Code that already holds lock_ must read the field directly, as
// startReserved() does, or it would deadlock.
bool TencentCloudRealtimeTranscriptionService::isStartCancelled() const {
    std::lock_guard guard(lock_);
    return isStartCancelled_;
}

// Works in stages: credentials, hotwords and URL are prepared without lock_, the session is
// published in one locked step, then the watchdog, the microphone and the connection are switched
// on in that order. The slow stages leave room for a cancel(), so the cancellation is checked
// again after them.
void TencentCloudRealtimeTranscriptionService::startReserved(const std::optional<std::string>& sessionID,
                                                             const VoicePersonalDictionary& personalDictionary,
                                                             const std::optional<VoiceRewriteContext>& rewriteContext,
                                                             EventHandler onEvent) {
    // Declared first so that it is destroyed last. The guard on lock_ at the end of this function
    // is released before this destructor takes the same mutex.
    const StartReservation reservation{lock_, isStarting_};
    // May take long and runs without lock_, so cancel() can get in meanwhile. If it throws, the
    // state is still idle and the reservation ends by itself.
    const TencentCloudASRCredentials credentials = credentialLoader_();
    // Escape while the credentials were fetched: nothing was started, nothing is reported.
    if (isStartCancelled()) return;

    // Hotwords: the contextual selection, or the dictionary's own list with its safe phrases.
    const VoiceRewriteContext* context = rewriteContext ? &*rewriteContext : nullptr;
    const auto dictionaryHotwordList = [&] {
        return context ? personalDictionary.hotwordList(*context) : personalDictionary.hotwordList();
    };
    std::optional<std::string> hotwordList;
    // The list goes into the connection's configuration; the phrases are kept beside it for the
    // diagnostics record and for activeHotwordsForReconciliation_.
    std::vector<std::string> hotwordPhrases;
    std::optional<VoiceContextualHotwordSelection> selection;
    if (featureEnabled(VoiceQualityFeature::contextualTerminologyV2)) {
        selection = VoiceContextualHotwordSelector::select(personalDictionary, context, 64);
        // A selection without a list falls back to the dictionary's own.
        hotwordList = selection->hotwordList ? selection->hotwordList : dictionaryHotwordList();
        for (const auto& term : selection->terms) hotwordPhrases.push_back(term.phrase());
    } else {
        hotwordList = dictionaryHotwordList();
        for (const auto& term : personalDictionary.terms()) {
            // The limit counts accepted phrases, not terms read: of three terms with one refused,
            // two are kept and the refused one uses up no place.
            if (hotwordPhrases.size() >= VoicePersonalDictionary::maximumHotwordCount) break;
            if (VoiceContextualHotwordSelector::isSafeASRHotword(term.phrase())) hotwordPhrases.push_back(term.phrase());
        }
    }

    // Read once, so the two times given to the configuration lie exactly 600 seconds apart: 1,000
    // goes with 1,600.
    const std::int64_t timestamp = unixSeconds(clock_.now());
    const TencentCloudRealtimeASRConfiguration configuration(credentials, crypto::makeUUID(), timestamp, timestamp + 600,
                                                             randomNonce(), hotwordList, false);
    std::string url = configuration.signedWebSocketURL();
    if (options_.endpoint) {
        // Only the front of the signed URL is exchanged; path and query, signature included, stay
        // as they are. The cut goes by length without a comparison, so signedWebSocketURL() must
        // begin with exactly this scheme and host and no port.
        const std::string prefix = std::string("wss://") + TencentCloudRealtimeASRConfiguration::host;
        url = options_.endpoint->scheme + "://" + options_.endpoint->host + ":" +
              std::to_string(options_.endpoint->port) + url.substr(prefix.size());
    }
    Socket task = webSocketSession()->makeConnection(url);

    // An ID of nothing but blanks counts as none and gets a fresh UUID.
    std::string trimmedID = sessionID ? text::trimmed(*sessionID) : std::string();
    const std::string resolvedSessionID = trimmedID.empty() ? crypto::makeUUID() : trimmedID;

    const WallTime startedAt = clock_.now();
    // The flags and the capture settings are worked out before lock_ is taken, so the locked step
    // below only stores values.
    const bool pipelineV2 = featureEnabled(VoiceQualityFeature::audioPipelineV2);
    const AudioCaptureConfiguration captureConfiguration = VoiceAudioPipelinePolicy::configuration(40, pipelineV2);
    const bool secondPass = featureEnabled(VoiceQualityFeature::riskSecondPassASRV2);

    Generation generation = 0;
    {
        std::lock_guard guard(lock_);
        // Last exit before anything is published: the unopened connection is simply dropped and
        // the state was never changed.
        if (isStartCancelled_) return;
        // The generation marks everything that belongs to this connection. Callbacks carry it
        // along, so one arriving late from an earlier session can be told apart.
        generation = connectionLifecycle_.begin();
        // Copied, not moved, because the start request stored below needs the handler as well.
        eventHandler_ = onEvent ? std::make_shared<const EventHandler>(onEvent) : nullptr;
        transcriptBuffer_ = TencentCloudRealtimeTranscriptBuffer();
        currentSessionID_ = resolvedSessionID;
        currentVoiceID_ = configuration.voiceID;
        startedAt_ = startedAt;
        finishRequestedAt_.reset();
        hasReceivedTranscript_ = false;
        // Gives the keep-alive a time to measure from before the first frame has gone out.
        lastAudioFrameSentAt_ = startedAt;
        keepAliveFrameBytes_ = initialKeepAliveFrameBytes;
        pendingAudioPacket_.clear();
        transcriptRevision_ = 0;
        audioPipelineProfile_ = VoiceAudioPipelinePolicy::profile(pipelineV2);
        // cleanup() leaves these totals alone, so this reset is what keeps one session's audio
        // figures out of the next.
        audioObservedFrameCount_ = audioSpeechFrameCount_ = audioForwardedFrameCount_ = 0;
        audioObservedSampleCount_ = audioClippedSampleCount_ = 0;
        audioRMSSum_ = audioPeak_ = 0;
        didLogAudioQuality_ = false;
        riskSecondPassEnabled_ = secondPass;
        riskSecondPassPCM_.clear();
        // Room for the whole kept audio at once: growing frame by frame would copy it again at every doubling and
        // end with nearly twice the room it needs. Pages the session does not fill are never touched.
        if (secondPass) riskSecondPassPCM_.reserve(riskSecondPassPCMLimit);
        riskSecondPassSampleRate_ = 16000;
        riskSecondPassChannelCount_ = 1;
        activeHotwordsForReconciliation_ = hotwordPhrases;
        webSocketTask_ = task;
        activeConnectionGeneration_ = generation;
        // Holds the resolved ID, not the caller's, so a retry runs under the same session ID even
        // when the caller gave none.
        activeStartRequest_ = StartRequest{resolvedSessionID, personalDictionary, rewriteContext, onEvent};
        // The old retry offer is dropped only now. A retry that fails earlier, for instance while
        // loading credentials, can therefore be tried again.
        pendingTransportRetryRequest_.reset();
        stateStorage_ = State::running;
    }

    TencentCloudASRDiagnosticEvent started;
    started.engineModelType = TencentCloudRealtimeASRConfiguration::engineModelType;
    started.frameDurationMilliseconds = 40;
    started.needVAD = TencentCloudRealtimeASRConfiguration::needVAD;
    started.vadSilenceTime = TencentCloudRealtimeASRConfiguration::vadSilenceTime;
    started.maxSpeakTime = TencentCloudRealtimeASRConfiguration::maxSpeakTime;
    started.hasHotwords = hotwordList.has_value();
    if (selection) {
        started.hotwordCount = static_cast<std::int64_t>(selection->terms.size());
        started.excludedScopedHotwordCount = selection->excludedScopedTermCount;
        started.rejectedUnsafeHotwordCount = selection->rejectedUnsafeTermCount;
    } else if (hotwordList) {
        // The list is separated by commas, so two commas mean three hotwords.
        started.hotwordCount = static_cast<std::int64_t>(std::count(hotwordList->begin(), hotwordList->end(), ',') + 1);
    }
    started.selectedHotwords = hotwordPhrases;
    started.audioPipelineProfile = std::string(rawValue(audioPipelineProfile_));
    started.clientVADEnabled = captureConfiguration.enableVoiceActivityDetection;
    logASR(resolvedSessionID, "started", std::move(started));

    // A cancel() from here on sees the session running and tears it down itself; the start only has to make
    // sure it switches nothing on after that tear-down.
    const auto abandoned = [this, generation] {
        return isStartCancelled_ || activeConnectionGeneration_ != generation || stateStorage_ == State::idle;
    };
    {
        std::lock_guard guard(lock_);
        if (abandoned()) return;
    }
    startConnectionWatchdog(task, generation);

    // Capture holds the service weakly and so does not keep it alive. If no shared_ptr owns the
    // service, lock() yields nothing and every frame is dropped silently.
    const std::weak_ptr<TencentCloudRealtimeTranscriptionService> weakSelf = weak_from_this();
    try {
        // Held over both the capture start and the check after it, so a cancel() on another thread
        // cannot stop capture in between. The order is captureLock_ first, then lock_; taking them
        // the other way round could deadlock.
        std::lock_guard captureGuard(captureLock_);
        captureService_->start(
            captureConfiguration,
            [weakSelf, generation](const AudioPCMFrame& frame) {
                if (auto self = weakSelf.lock()) self->send(frame, generation);
            },
            [weakSelf, generation](const AudioCaptureService::FrameMetrics& metrics) {
                if (auto self = weakSelf.lock()) self->recordMetrics(metrics, generation);
            });
        // cancel() marks the start before it stops capture, so either it stops this capture after us, or we see
        // its mark here and turn the microphone off again ourselves.
        bool stopAgain = false;
        {
            std::lock_guard guard(lock_);
            stopAgain = abandoned();
        }
        if (stopAgain) {
            // Called directly, because stopCapture() would lock captureLock_ a second time on this
            // thread.
            captureService_->stop();
            return;
        }
    } catch (const std::exception& error) {
        // The capture guard belonged to the try block and is already released here. After a
        // cancel() the error is only rethrown, without an event; otherwise fail() reports it first
        // and the caller gets both the event and the exception.
        if (isStartCancelled()) {
            cleanup(true, false);
            throw;
        }
        fail(error.what());
        throw;
    }

    startAudioKeepAlive(resolvedSessionID);

    EventHandler handler;
    {
        std::lock_guard guard(lock_);
        if (abandoned()) return;
        handler = handlerCopy();
    }
    // Called on a copy with no lock held, so the handler may itself call cancel() or status(). If
    // it cancels, the check below finds the session gone and the connection is never opened.
    if (handler) handler(VoiceRealtimeEvent::sessionStarted());
    // The connection opens only now, so no reply or failure of it can reach the handler before sessionStarted;
    // frames captured meanwhile wait in the socket's queue. Resumed under the lock so a cancel() cannot slip
    // between the check and the resume (resume only posts to the network thread).
    WebSocketConnection::Delegate delegate = makeSocketDelegate(task, generation);
    std::lock_guard guard(lock_);
    if (!abandoned()) task->resume(std::move(delegate));
}

void TencentCloudRealtimeTranscriptionService::finish() {
    {
        std::lock_guard guard(lock_);
        if (stateStorage_ != State::running) return;
    }
    // Done before audioSendLock_ and lock_ are taken, so stopping capture never waits while this
    // thread holds a lock that a last frame needs.
    stopCapture();
    std::optional<std::string> sessionID;
    std::optional<WallTime> startedAt;
    std::optional<WallTime> finishRequestedAt;
    {
        std::lock_guard guard(lock_);
        finishRequestedAt_ = clock_.now();
        sessionID = currentSessionID_;
        startedAt = startedAt_;
        finishRequestedAt = finishRequestedAt_;
    }
    // The ID is gone when a failure or a cancel() tore the session down while capture was
    // stopping.
    if (sessionID) {
        logAudioQualityIfNeeded(*sessionID);
        TencentCloudASRDiagnosticEvent fields;
        // Measured from the start to the moment capture had stopped: 2.5 seconds give 2500.
        if (startedAt && finishRequestedAt)
            fields.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(*finishRequestedAt - *startedAt).count();
        logASR(*sessionID, "finish_requested", std::move(fields));
    }
    Socket task;
    Generation generation = 0;
    std::string lastPacket;
    // The last, possibly shorter, packet and the end message go out after every whole packet cut before them.
    std::lock_guard ordered(audioSendLock_);
    {
        // lock_ covers only the change of state and the copies. audioSendLock_ stays held until
        // the end message is queued, so no other packet slips in between.
        std::lock_guard guard(lock_);
        // A failure since the first check already ended the session; "finishing" must not revive it.
        if (stateStorage_ == State::idle) return;
        stateStorage_ = State::finishing;
        // Takes what is left after the whole packets: of 3,000 captured bytes two packets of 1,280
        // have gone out, and the remaining 440 leave here.
        lastPacket = takeLastAudioPacket();
        if (!webSocketTask_ || !activeConnectionGeneration_) return;
        task = webSocketTask_;
        generation = *activeConnectionGeneration_;
    }
    // Armed before the end message goes out, so even a reply that comes at once finds the timer in
    // place for cleanup() to cancel.
    startFinalResultTimeout(task, generation);
    if (!lastPacket.empty()) task->send(WebSocketMessage::binary(std::move(lastPacket)), sendCompletion(task, generation));
    task->send(WebSocketMessage::text(R"({"type":"end"})"), sendCompletion(task, generation));
}

void TencentCloudRealtimeTranscriptionService::retryLastTransportFailure() {
    std::optional<StartRequest> request;
    {
        // Taken and reserved in one step, so a cancel() right after it already stops the restart.
        std::lock_guard guard(lock_);
        // Copied, not moved out: the stored request must survive a restart that fails early, and
        // startReserved() reads the copy by reference while it clears the stored one.
        if (stateStorage_ == State::idle && !isStarting_) request = pendingTransportRetryRequest_;
        if (request) {
            isStarting_ = true;
            isStartCancelled_ = false;
        }
    }
    if (!request) throw LocalWhisperTranscriptionError::alreadyRunning();
    if (microphonePermission_->authorizationStatus() != MicrophoneAuthorizationStatus::authorized) {
        // Here the start is already reserved, unlike in start(). This object releases it; without
        // it every later start would throw alreadyRunning. The kept request stays, so the retry
        // works once permission is given.
        const StartReservation reservation{lock_, isStarting_};
        throw LocalWhisperTranscriptionError::microphonePermissionMissing();
    }
    startReserved(request->sessionID, request->personalDictionary, request->rewriteContext, request->handler);
}

// The order matters: mark the start, stop the microphone, log while the session ID still exists,
// then tear down. When idle the steps find nothing to end, but a kept retry request is still
// dropped.
void TencentCloudRealtimeTranscriptionService::cancel() {
    {
        // Marked first: a start under way then switches nothing on (see startReserved).
        std::lock_guard guard(lock_);
        if (isStarting_) isStartCancelled_ = true;
    }
    // Waits for captureLock_, so a start that is just switching the microphone on finishes that
    // step first.
    stopCapture();
    std::optional<std::string> sessionID;
    {
        std::lock_guard guard(lock_);
        sessionID = currentSessionID_;
    }
    if (sessionID) logAudioQualityIfNeeded(*sessionID);
    cleanup(true, false);
}

TencentCloudRealtimeTranscriptionService::State TencentCloudRealtimeTranscriptionService::state() const {
    std::lock_guard guard(lock_);
    return stateStorage_;
}

// Reading all three under one lock keeps them consistent; separate calls could mix two sessions.
TencentCloudRealtimeTranscriptionService::Status TencentCloudRealtimeTranscriptionService::status() const {
    std::lock_guard guard(lock_);
    return {stateStorage_, pendingTransportRetryRequest_.has_value(), currentSessionID_};
}

std::optional<RealtimeTranscriptSnapshot> TencentCloudRealtimeTranscriptionService::currentTranscriptSnapshot() const {
    std::lock_guard guard(lock_);
    auto snapshot = transcriptBuffer_.snapshot(transcriptRevision_, stateStorage_ != State::idle,
                                               RealtimeTranscriptSnapshot::DisplayMode::liveTranscript, 5);
    // cleanup() puts a fresh buffer in place, so the text of an ended session cannot be read here.
    if (snapshot.isEmpty()) return std::nullopt;
    return snapshot;
}

std::size_t TencentCloudRealtimeTranscriptionService::pendingTimerCount() const { return timers_->pendingCount(); }

bool TencentCloudRealtimeTranscriptionService::isCurrentConnection(const WebSocketConnection* task,
                                                                   Generation generation) const {
    // Call with lock_ held. The generation is compared as well because a new connection may get
    // the address of a freed one. A finishing session still counts as current, so its final result
    // is accepted.
    return task && webSocketTask_.get() == task && activeConnectionGeneration_ == generation &&
           stateStorage_ != State::idle;
}

// Call without lock_ or captureLock_ held: startReserved() takes lock_ inside captureLock_, and
// the mutexes are not recursive.
void TencentCloudRealtimeTranscriptionService::stopCapture() {
    std::lock_guard captureGuard(captureLock_);
    captureService_->stop();
}

// Takes the handles out under lock_ and cancels them after releasing it, so a callback set off by
// a cancellation can take lock_. A second call finds empty handles and cancels nothing. Capture is
// not stopped here; cancel() does that beforehand.
void TencentCloudRealtimeTranscriptionService::cleanup(bool cancelWebSocket, bool preserveTransportRetry) {
    Socket task;
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> watchdog;
    std::shared_ptr<recognition::HostResolutionState> resolution;
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> finalResultTimeout;
    {
        std::lock_guard guard(lock_);
        task = std::move(webSocketTask_);
        watchdog = std::move(connectionWatchdogTask_);
        finalResultTimeout = std::move(finalResultTimeoutTask_);
        finalResultTimeoutTask_.reset();
        currentVoiceID_.clear();
        resolution = std::move(connectionResolutionTask_);
        // With the state idle, isCurrentConnection() refuses whatever still arrives for the old
        // connection.
        stateStorage_ = State::idle;
        eventHandler_ = nullptr;
        webSocketTask_.reset();
        activeConnectionGeneration_.reset();
        connectionLifecycle_.reset(std::nullopt);
        connectionWatchdogTask_.reset();
        connectionResolutionTask_.reset();
        activeStartRequest_.reset();
        // The active request is cleared in either case, so whoever wants a retry must have stored
        // it as pending before calling with preserveTransportRetry.
        if (!preserveTransportRetry) pendingTransportRetryRequest_.reset();
        transcriptBuffer_ = TencentCloudRealtimeTranscriptBuffer();
        currentSessionID_.reset();
        startedAt_.reset();
        finishRequestedAt_.reset();
        lastAudioFrameSentAt_.reset();
        pendingAudioPacket_.clear();
        hasReceivedTranscript_ = false;
        riskSecondPassEnabled_ = false;
        riskSecondPassPCM_.clear();
        // clear() alone keeps the capacity, which is 2,880,000 bytes or more once a second pass
        // was enabled; this asks for the memory back.
        riskSecondPassPCM_.shrink_to_fit();
        riskSecondPassSampleRate_ = 16000;
        riskSecondPassChannelCount_ = 1;
        activeHotwordsForReconciliation_.clear();
    }
    // 1000 is the WebSocket code for a normal closure. Without cancelWebSocket the service only
    // lets go of its reference.
    if (cancelWebSocket && task) task->cancel(1000, {});
    if (watchdog) watchdog->cancel();
    if (resolution) resolution->cancel();
    if (finalResultTimeout) finalResultTimeout->cancel();
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> keepAlive;
    {
        // Taken only after lock_ is released, so the two locks are never nested here.
        std::lock_guard guard(keepAliveLock_);
        keepAlive = std::move(audioKeepAliveTask_);
    }
    if (keepAlive) keepAlive->cancel();
}

} // namespace kestrova
