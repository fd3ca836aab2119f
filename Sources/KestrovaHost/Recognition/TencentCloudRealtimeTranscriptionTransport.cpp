// The session's transport: socket callbacks, the readiness watchdog with its host-name probe, sending audio and
// keep-alive frames, and turning every transport problem into one VoiceRealtimeTransportFailure.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <span>
#include <thread>

#include "KestrovaCore/Audio/VoiceAudioLevelMeter.h"
#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Recognition/Internal/HostResolutionState.h"
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"
#include "KestrovaHost/Recognition/VoiceHostResolutionProbe.h"

namespace kestrova {

using Service = TencentCloudRealtimeTranscriptionService;

// The callbacks hold the service and the socket weakly, so an event that arrives after either is
// gone does nothing. Messages and errors carry the generation fixed here. Open and close events
// instead look up the active generation under lock_ when they arrive, after matching the socket by
// pointer.
WebSocketConnection::Delegate Service::makeSocketDelegate(const Socket& task, Generation generation) {
    const std::weak_ptr<Service> weakSelf = weak_from_this();
    const std::weak_ptr<WebSocketConnection> weakTask = task;
    WebSocketConnection::Delegate delegate;
    delegate.onOpen = [weakSelf, weakTask] {
        auto self = weakSelf.lock();
        auto socket = weakTask.lock();
        if (self && socket) self->handleWebSocketOpened(socket);
    };
    delegate.onMessage = [weakSelf, weakTask, generation](WebSocketMessage message) {
        auto self = weakSelf.lock();
        auto socket = weakTask.lock();
        if (self && socket) self->receive(socket, generation, message);
    };
    delegate.onClose = [weakSelf, weakTask](int code, std::string reason) {
        auto self = weakSelf.lock();
        auto socket = weakTask.lock();
        if (self && socket) self->handleWebSocketClosed(socket, code, reason);
    };
    delegate.onError = [weakSelf, weakTask, generation](WebSocketError error) {
        auto self = weakSelf.lock();
        auto socket = weakTask.lock();
        if (self && socket) self->handleTransportError(error, socket, generation);
    };
    return delegate;
}

// A send that succeeds counts as proof that the connection works and marks it ready, just as the
// open event does. A send that fails takes the same path as an error from the socket itself. The
// sends of audio packets and of keep-alive frames both use this completion.
WebSocketConnection::SendCompletion Service::sendCompletion(const Socket& task, Generation generation) {
    return [weakSelf = weak_from_this(), weakTask = std::weak_ptr<WebSocketConnection>(task),
            generation](std::optional<WebSocketError> error) {
        auto self = weakSelf.lock();
        auto socket = weakTask.lock();
        if (!self || !socket) return;
        if (error) {
            self->handleTransportError(*error, socket, generation);
        } else {
            self->markConnectionReady(socket, generation);
        }
    };
}

void Service::handleWebSocketOpened(const Socket& task) {
    std::optional<Generation> generation;
    {
        std::lock_guard guard(lock_);
        // For a socket that is no longer the current one the generation stays empty and the event
        // is dropped. The value is copied out so that markConnectionReady is called with lock_
        // released.
        if (webSocketTask_ == task) generation = activeConnectionGeneration_;
    }
    if (generation) markConnectionReady(task, *generation);
}

void Service::handleWebSocketClosed(const Socket& task, int closeCode, const std::string& reason) {
    std::optional<Generation> generation;
    {
        std::lock_guard guard(lock_);
        if (webSocketTask_ == task) generation = activeConnectionGeneration_;
    }
    if (!generation) return;
    const std::string trimmedReason = text::trimmed(reason);
    std::string message = "WebSocket 已关闭（" + std::to_string(closeCode) + "）";
    if (!trimmedReason.empty()) message += "：" + trimmedReason;
    // The close code and reason travel twice: inside the readable message and as a ServerError for
    // the diagnostic log. Code 1000 with the reason " bye " gives a message ending in "（1000）：bye"
    // and ServerError{1000, "bye"}; an empty reason leaves the colon out.
    handleTransportError(WebSocketError{WebSocketError::Kind::connectionLost, message}, task, *generation,
                         ServerError{closeCode, trimmedReason});
}

// The host-name probe starts at once, next to the connection attempt, so its answer is often there
// when the timer fires. The timeout is handled only after both have happened: the timer has run
// out and the probe has answered.
void Service::startConnectionWatchdog(const Socket& task, Generation generation) {
    auto resolution = std::make_shared<recognition::HostResolutionState>();
    HostResolutionProbe probe = hostResolutionProbe_ ? hostResolutionProbe_ : HostResolutionProbe(
                                                                                  &VoiceHostResolutionProbe::resolve);
    // The probe may block until its own time limit; it keeps only the shared answer alive.
    std::thread([probe = std::move(probe), resolution] {
        resolution->answer(probe(TencentCloudRealtimeASRConfiguration::host, hostResolutionTimeoutSeconds));
    }).detach();

    const std::weak_ptr<Service> weakSelf = weak_from_this();
    const std::weak_ptr<WebSocketConnection> weakTask = task;
    // The limit is kept in nanoseconds and the timer takes seconds: 5,000,000,000 becomes 5.0.
    auto watchdog = timers_->schedule(static_cast<double>(connectionTimeoutNanoseconds_) / 1e9,
                                      [weakSelf, weakTask, resolution, generation] {
                                          // The answer is handed on as it is: true for a name that
                                          // resolves, false for one that does not, none when the
                                          // lookup itself ran out of time. The weak pointers are
                                          // taken again because the wait for the answer can
                                          // outlast the session.
                                          resolution->whenAnswered([weakSelf, weakTask,
                                                                    generation](std::optional<bool> available) {
                                              auto self = weakSelf.lock();
                                              auto socket = weakTask.lock();
                                              if (self && socket)
                                                  self->handleConnectionTimeout(socket, generation, available);
                                          });
                                      });
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> previousWatchdog;
    std::shared_ptr<recognition::HostResolutionState> previousResolution;
    {
        // The new watchdog and its shared answer replace the old pair in one locked step. The old
        // ones are cancelled after lock_ is released, so no cancellation code runs under it.
        std::lock_guard guard(lock_);
        previousWatchdog = std::exchange(connectionWatchdogTask_, watchdog);
        previousResolution = std::exchange(connectionResolutionTask_, resolution);
    }
    if (previousWatchdog) previousWatchdog->cancel();
    if (previousResolution) previousResolution->cancel();
}

void Service::startFinalResultTimeout(const Socket& task, Generation generation) {
    const double limit = options_.finalResultTimeoutSeconds;
    // A limit that is NaN, infinite, zero or negative becomes 0.0, so the timeout is due at once
    // instead of leaving a finishing session waiting without end.
    const double seconds = std::isfinite(limit) && limit > 0 ? limit : 0.0;
    const std::weak_ptr<Service> weakSelf = weak_from_this();
    const std::weak_ptr<WebSocketConnection> weakTask = task;
    auto timeout = timers_->schedule(seconds, [weakSelf, weakTask, generation] {
        auto self = weakSelf.lock();
        auto socket = weakTask.lock();
        if (self && socket) self->handleFinalResultTimeout(socket, generation);
    });
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> previous;
    bool current = false;
    {
        std::lock_guard guard(lock_);
        // The timer was scheduled before lock_ was taken, so the connection may have changed
        // since. Only a timer for the current connection is stored and displaces the previous one;
        // otherwise the new timer is cancelled and the stored one stays. Should it fire before
        // that, handleFinalResultTimeout checks the connection again.
        current = isCurrentConnection(task.get(), generation);
        if (current) previous = std::exchange(finalResultTimeoutTask_, timeout);
    }
    if (previous) previous->cancel();
    if (!current) timeout->cancel();
}

// The recogniser went silent after the end message (or its connection hangs without closing). What it recognised
// so far is the user's dictation: it becomes the final text; with nothing recognised the session ends as a
// transport failure, which keeps the request for Reconnect.
void Service::handleFinalResultTimeout(const Socket& task, Generation generation) {
    bool hasText = false;
    {
        std::lock_guard guard(lock_);
        // A timer that fires after the final result arrived, or after another session began, finds
        // a different state or connection and stops here.
        if (!isCurrentConnection(task.get(), generation) || stateStorage_ != State::finishing) return;
        hasText = transcriptBuffer_.bestAvailableCharacterCount() > 0; // its texts are trimmed
    }
    if (hasText) {
        complete(task, generation);
        return;
    }
    failTransport(VoiceRealtimeTransportFailure::connectionTimedOut, "腾讯云 ASR 在结束后未返回最终结果", task,
                  generation);
}

void Service::handleConnectionTimeout(const Socket& task, Generation generation,
                                      std::optional<bool> nameResolutionAvailable) {
    std::optional<VoiceRealtimeTransportFailure> failure;
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
        // The lifecycle decides whether this is still a failure and of which kind, using the
        // probe's answer. An empty result leaves the session as it is.
        failure = connectionLifecycle_.timeoutFailure(generation, nameResolutionAvailable);
    }
    if (failure) failTransport(*failure, "腾讯云 ASR WebSocket 在 5 秒内未连接就绪", task, generation);
}

void Service::receive(const Socket& task, Generation generation, const WebSocketMessage& message) {
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
    }
    // Any message shows that the connection works, so readiness is recorded before the content is
    // parsed. Even a message that cannot be decoded therefore counts, and its failure is then
    // reported as a service problem and not as a connection that never became ready.
    markConnectionReady(task, generation);
    try {
        handle(message, task, generation);
    } catch (const TencentCloudASRDecodingError& error) {
        {
            std::lock_guard guard(lock_);
            // handle was called without lock_ held, so the session may have ended or been replaced
            // before the exception arrived. Such an error no longer concerns anyone.
            if (!isCurrentConnection(task.get(), generation)) return;
        }
        failTransport(VoiceRealtimeTransportFailure::serviceUnavailable,
                      std::string("腾讯云 ASR 响应解析失败：") + error.what(), task, generation);
    }
}

void Service::send(const AudioPCMFrame& frame, Generation generation) {
    std::shared_ptr<const EventHandler> handler;
    {
        std::lock_guard guard(lock_);
        // Frames still queued from an earlier session never reach a later one.
        if (stateStorage_ != State::running || activeConnectionGeneration_ != generation) return;
        handler = eventHandler_;
    }
    const std::span<const std::uint8_t> bytes(frame.pcm16LittleEndian);
    // The level is reported before any packet is cut and with no lock held by this method. A frame
    // that finish() overtakes a moment later still moves the level display, though its audio is
    // not sent.
    if (handler) (*handler)(VoiceRealtimeEvent::audioLevelUpdated(VoiceAudioLevelMeter::normalizedLevel(bytes)));

    // Cutting packets and sending them is one ordered step, so finish() cannot slip its last packet and the end
    // message in between.
    std::lock_guard ordered(audioSendLock_);
    Socket task;
    Generation taskGeneration = 0;
    // The packets go out straight from the captured frame; only a packet begun by an earlier frame is put together
    // here, and only the tail that makes no whole packet is kept for the next one.
    std::array<std::uint8_t, audioPacketBytes> joined;
    bool sendsJoined = false;
    std::span<const std::uint8_t> whole; // whole packets of this frame after the joined one
    {
        std::lock_guard guard(lock_);
        // finish() took the remainder meanwhile: frames after it are not sent.
        if (stateStorage_ != State::running || activeConnectionGeneration_ != generation) return;
        // The time is taken for each accepted frame, even one too short to complete a packet.
        // Steady capture in tiny buffers therefore does not set off the keep-alive.
        lastAudioFrameSentAt_ = clock_.now();
        if (riskSecondPassEnabled_ && riskSecondPassPCM_.size() < riskSecondPassPCMLimit) {
            // The copy for the second pass stops exactly at the limit: with 100 bytes of room, a
            // 640-byte frame adds its first 100 and the other 540 are left out. This affects only
            // the copy, not what is sent.
            const std::size_t room = riskSecondPassPCMLimit - riskSecondPassPCM_.size();
            const std::size_t count = std::min(room, bytes.size());
            riskSecondPassPCM_.insert(riskSecondPassPCM_.end(), bytes.begin(),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(count));
            // The rate and channel count come from the latest frame that added audio and describe
            // the whole copy. Both are raised to at least 1.
            riskSecondPassSampleRate_ = std::max<std::int64_t>(static_cast<std::int64_t>(frame.sampleRate), 1);
            riskSecondPassChannelCount_ = std::max<std::int64_t>(frame.channelCount, 1);
        }
        // Without a socket the frame has still refreshed the time and fed the second-pass copy,
        // but no packet is cut and nothing is kept for later sending.
        if (!webSocketTask_ || !activeConnectionGeneration_ || stateStorage_ == State::idle) return;
        // Capture delivers buffers of whatever size the sound server hands over, down to a single sample; the
        // recogniser takes the audio in whole 40 ms packets.
        std::span<const std::uint8_t> rest = bytes;
        if (!pendingAudioPacket_.empty()) {
            // If a packet were 1280 bytes, 500 pending bytes would need 780 more. A 3000-byte
            // frame gives those 780 to the joined packet and leaves 2220: one whole packet of 1280
            // and a tail of 940, which becomes the new pending audio.
            const std::size_t needed = audioPacketBytes - pendingAudioPacket_.size();
            if (rest.size() < needed) {
                // The frame is too short to fill the packet, so all of it is kept. The pending
                // audio stays shorter than one packet, which keeps the needed count above zero
                // next time.
                pendingAudioPacket_.append(rest.begin(), rest.end());
                return;
            }
            std::copy(pendingAudioPacket_.begin(), pendingAudioPacket_.end(), joined.begin());
            std::copy_n(rest.begin(), needed, joined.begin() + static_cast<std::ptrdiff_t>(pendingAudioPacket_.size()));
            pendingAudioPacket_.clear();
            sendsJoined = true;
            rest = rest.subspan(needed);
        }
        whole = rest.first(rest.size() - rest.size() % audioPacketBytes);
        const auto tail = rest.subspan(whole.size());
        // Pending audio is empty at this point, either from the start or because it went into the
        // joined packet, so the tail becomes its whole content.
        pendingAudioPacket_.append(tail.begin(), tail.end());
        if (!sendsJoined && whole.empty()) return;
        keepAliveFrameBytes_ = std::max(keepAliveFrameBytes_, static_cast<std::int64_t>(audioPacketBytes));
        // The socket and generation are copied in the same locked step that cuts the packets. The
        // sends below run without lock_ and still go to the connection the audio was cut for.
        task = webSocketTask_;
        taskGeneration = *activeConnectionGeneration_;
    }
    // The joined packet holds the oldest audio and must go out before the whole packets of this
    // frame.
    if (sendsJoined) task->send(WebSocketMessage::Kind::binary, joined, sendCompletion(task, taskGeneration));
    for (std::size_t offset = 0; offset < whole.size(); offset += audioPacketBytes) {
        task->send(WebSocketMessage::Kind::binary, whole.subspan(offset, audioPacketBytes),
                   sendCompletion(task, taskGeneration));
    }
}

// The caller must hold lock_, since the pending audio is read and emptied here without locking.
// The result may be empty.
std::string Service::takeLastAudioPacket() {
    std::string last = std::move(pendingAudioPacket_);
    // A moved-from string has no guaranteed content, so it is cleared explicitly; otherwise old
    // audio could be sent a second time.
    pendingAudioPacket_.clear();
    // Never half a sample: a stray odd byte cannot come from 16-bit capture, and is dropped if it ever does.
    last.resize(last.size() - last.size() % 2);
    return last;
}

void Service::startAudioKeepAlive(const std::string& sessionID) {
    const std::weak_ptr<Service> weakSelf = weak_from_this();
    const double threshold = options_.keepAliveIdleThresholdSeconds;
    auto loop = timers_->scheduleRepeating(options_.keepAliveCheckIntervalSeconds, [weakSelf, sessionID, threshold] {
        auto self = weakSelf.lock();
        if (!self) return false;
        std::optional<WallTime> last;
        std::int64_t bytes = 0;
        {
            std::lock_guard guard(self->lock_);
            if (self->stateStorage_ != State::running) return false;
            last = self->lastAudioFrameSentAt_;
            bytes = self->keepAliveFrameBytes_;
        }
        // No keep-alive is sent before the first frame has set the time. With a threshold of 2 s,
        // a pause of 1.9 s sends nothing and one of 2.0 s does. The pause is only looked at once
        // per check interval, so it can run past the threshold by about that much.
        if (last && self->clock_.now() - *last >= std::chrono::duration<double>(threshold))
            self->sendKeepAliveFrame(bytes, sessionID);
        return true;
    });
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> previous;
    {
        // The stored loop has its own lock, separate from lock_, and the loop it replaces is
        // cancelled after that lock is released.
        std::lock_guard guard(keepAliveLock_);
        previous = std::exchange(audioKeepAliveTask_, loop);
    }
    if (previous) previous->cancel();
}

void Service::sendKeepAliveFrame(std::int64_t byteCount, const std::string& sessionID) {
    Socket task;
    Generation generation = 0;
    std::string packet;
    {
        // audioSendLock_ is taken before lock_, the same order as in send(); the reverse order in
        // one of them could deadlock. It stays held through the send, so a new frame cannot
        // overtake the pending audio taken here.
        std::lock_guard ordered(audioSendLock_);
        {
            std::lock_guard guard(lock_);
            if (stateStorage_ != State::running) return;
            // Setting the time makes the next keep-alive wait a full threshold again instead of
            // following at the next check.
            lastAudioFrameSentAt_ = clock_.now();
            if (!webSocketTask_ || !activeConnectionGeneration_) return;
            task = webSocketTask_;
            generation = *activeConnectionGeneration_;
            // Audio still waiting for a whole packet goes first; silence fills the rest.
            packet = takeLastAudioPacket();
        }
        // With byteCount 1280 and 500 bytes pending, the packet is those 500 bytes followed by 780
        // zeros, which are silence in 16-bit PCM. Pending audio is never cut short, and a count of
        // 0 still gives 2 bytes, one sample.
        packet.resize(std::max(packet.size(), static_cast<std::size_t>(std::max<std::int64_t>(byteCount, 2))), '\0');
        task->send(WebSocketMessage::binary(std::move(packet)), sendCompletion(task, generation));
    }
    logASR(sessionID, "audio_keepalive", {});
}

void Service::handleTransportError(const WebSocketError& error, const Socket& task, Generation generation,
                                   std::optional<ServerError> serverError) {
    std::optional<VoiceRealtimeTransportFailure> failure;
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
        // The phase is read before transportFailure is called, so it describes the moment of the
        // error whatever that call does to the lifecycle.
        const bool wasConnecting = connectionLifecycle_.phase() == VoiceASRConnectionLifecycle::Phase::connecting;
        failure = connectionLifecycle_.transportFailure(generation);
        // A name-resolution error replaces the lifecycle's own choice only while the connection
        // was still being made.
        if (failure && wasConnecting && error.kind == WebSocketError::Kind::nameResolution)
            failure = VoiceRealtimeTransportFailure::nameResolutionUnavailable;
    }
    if (failure) failTransport(*failure, "腾讯云 ASR 连接失败：" + error.message, task, generation, std::move(serverError));
}

void Service::failTransport(VoiceRealtimeTransportFailure failure, const std::string& diagnosticMessage,
                            const Socket& task, Generation generation, std::optional<ServerError> serverError) {
    EventHandler handler;
    std::optional<std::string> sessionID;
    std::optional<WallTime> startedAt;
    std::optional<WallTime> finishRequestedAt;
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
        // The request for a retry, the handler, the session ID and the times are all copied before
        // cleanup tears the session down. A failure of an outdated connection has already returned
        // above and leaves the stored retry request alone.
        pendingTransportRetryRequest_ = activeStartRequest_;
        handler = handlerCopy();
        sessionID = currentSessionID_;
        startedAt = startedAt_;
        finishRequestedAt = finishRequestedAt_;
    }
    stopCapture();
    if (sessionID) logAudioQualityIfNeeded(*sessionID);
    cleanup(true, true);
    if (sessionID) {
        TencentCloudASRDiagnosticEvent fields;
        fields.latencyMs = millisecondsSince(startedAt);
        fields.finishToFinalMs = millisecondsSince(finishRequestedAt);
        fields.errorMessage = diagnosticMessage;
        if (serverError) {
            fields.serverCode = serverError->code;
            if (!serverError->message.empty()) fields.serverMessage = serverError->message;
        }
        logASR(*sessionID, "transport_" + std::string(rawValue(failure)), std::move(fields));
    }
    // The handler is called last, with lock_ released and cleanup done, so whoever receives the
    // failure meets a session that is already closed.
    if (handler) handler(VoiceRealtimeEvent::transportFailed(failure));
}

} // namespace kestrova
