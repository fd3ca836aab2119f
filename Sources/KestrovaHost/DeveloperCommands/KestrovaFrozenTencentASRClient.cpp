/*
 * Plays a stored recording to the recogniser over a WebSocket and blocks the caller until there is
 * a final transcript or an error. The calling thread sends and waits, while the connection's
 * callbacks fill a shared Session under its mutex and wake the caller through its condition
 * variable. Sending is strictly sequential: a frame must complete and its playing time must pass
 * before the next goes out, then comes the end message, then the wait for the final. The first
 * outcome recorded, result or failure, stands, and errors raised in a callback are rethrown on the
 * calling thread.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRMessage.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeTranscriptBuffer.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenASRServerError.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the receiving side has reached; guarded by `mutex`.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;
    TencentCloudRealtimeTranscriptBuffer buffer;
    std::string lastText;
    // Counts changes of the untrimmed text, so a change in surrounding white space alone raises
    // this count but not `trimmedRevisionCount`.
    std::int64_t revisionCount = 0;
    // Keyed by sentence index: a second ended slice for the same index replaces the first, and the
    // final list comes out in index order.
    std::map<std::int64_t, KestrovaEvalASRBoundarySegment> segmentsByIndex;
    std::optional<KestrovaFrozenASRResult> result;
    std::exception_ptr failure;
    bool requireFinalText = false;
    std::string lastTrimmedText;
    std::int64_t trimmedRevisionCount = 0;
    std::optional<WallTime> firstPartial;
    std::optional<WallTime> finalAt;

    // Call with `mutex` held. Both writers check this first, so a result and a failure are not
    // both recorded.
    bool over() const { return result.has_value() || failure != nullptr; }

    // Runs in the connection's callback. Nothing is thrown out of it: an exception becomes
    // `failure`, which the waiting thread rethrows.
    void receive(const WebSocketMessage& frame) {
        std::lock_guard lock(mutex);
        if (over()) return;
        try {
            const auto message = TencentCloudRealtimeASRMessage::decode(frame.data);
            if (message.code != 0) {
                throw KestrovaFrozenASRServerError(message.code, message.message);
            }
            buffer.apply(message);
            // Only ended slices yield a segment; text still in progress reaches the caller through
            // the buffer's best text alone.
            if (message.result && message.result->sliceType == TencentCloudRealtimeASRResult::SliceType::ended) {
                const auto& sentence = *message.result;
                KestrovaEvalASRBoundarySegment segment{.index = sentence.index,
                                                       .startTimeMs = sentence.startTime,
                                                       .endTimeMs = sentence.endTime,
                                                       .text = text::trimmed(sentence.voiceText)};
                for (const auto& word : sentence.wordList) {
                    segment.words.push_back({word.word, word.startTime, word.endTime, word.stableFlag});
                }
                segmentsByIndex[sentence.index] = std::move(segment);
            }
            const auto best = buffer.bestAvailableText();
            // `lastText` starts empty, so messages that arrive before there is text do not count
            // as revisions.
            if (best != lastText) {
                lastText = best;
                revisionCount += 1;
            }
            if (auto trimmedBest = text::trimmed(best); trimmedBest != lastTrimmedText) {
                lastTrimmedText = std::move(trimmedBest);
                trimmedRevisionCount += 1;
                if (!lastTrimmedText.empty() && !firstPartial) firstPartial = systemClock().now();
            }
            if (message.isStreamFinal()) {
                // Checked before `finalAt` is set, so a blank final that is refused leaves that
                // moment empty.
                if (requireFinalText && (lastTrimmedText.empty() || !firstPartial)) {
                    throw KestrovaEvalCommandError::invalidManifest("腾讯云 ASR final 不包含转写文本");
                }
                finalAt = systemClock().now();
                KestrovaFrozenASRResult done{text::trimmed(best), revisionCount, {}};
                for (auto& [index, segment] : segmentsByIndex) done.segments.push_back(segment);
                result = std::move(done);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Wakes the caller after interim messages too; its waits carry predicates, so they simply
        // go back to waiting.
        changed.notify_all();
    }

    // Keeps the first outcome: a close that follows the final message does not turn a finished
    // result into a failure.
    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (!over()) failure = std::move(error);
        changed.notify_all();
    }
};

std::string endpointURL(const TencentCloudRealtimeASRConfiguration& configuration,
                        const KestrovaFrozenTencentASRClient::Options& options) {
    auto url = configuration.signedWebSocketURL();
    if (!options.endpoint) return url;
    const std::string prefix = std::string("wss://") + TencentCloudRealtimeASRConfiguration::host;
    if (url.rfind(prefix, 0) != 0) return url;
    return options.endpoint->scheme + "://" + options.endpoint->host + ":" + std::to_string(options.endpoint->port) +
           url.substr(prefix.size());
}

// Sends one message and waits for its completion, or for the receiving side to fail (then that failure wins),
// or for the limit. Returns false on time-out. A send given up on may still complete much later (at the latest when
// the client drops its connections), after this call is over: its completion holds the session only weakly.
bool sendAndWait(WebSocketConnection& connection, const std::shared_ptr<Session>& sharedSession,
                 WebSocketMessage message, std::optional<double> limitSeconds) {
    // The outer optional tells whether the send has completed, the inner one whether it completed
    // with an error. It is shared because the completion may run after this function has returned.
    auto sent = std::make_shared<std::optional<std::optional<WebSocketError>>>();
    connection.send(std::move(message), [sent, weak = std::weak_ptr<Session>(sharedSession)](
                                            std::optional<WebSocketError> error) {
        const auto waiting = weak.lock();
        if (!waiting) return;
        // The waiting predicate reads `sent` under this same mutex, so the write and the wake-up
        // cannot slip between its check and its sleep.
        std::lock_guard lock(waiting->mutex);
        *sent = std::move(error);
        waiting->changed.notify_all();
    });
    Session& session = *sharedSession;
    std::unique_lock lock(session.mutex);
    // Watches for a failure but not for a result: a final message that comes early does not cut
    // the sending short.
    const auto ready = [&] { return sent->has_value() || session.failure != nullptr; };
    if (limitSeconds) {
        // The predicate is checked once more when the limit runs out, so a send that completes
        // just then still counts as sent.
        if (!session.changed.wait_for(lock, std::chrono::duration<double>(*limitSeconds), ready)) return false;
    } else {
        session.changed.wait(lock, ready);
    }
    if (session.failure) std::rethrow_exception(session.failure);
    if (sent->value()) throw KestrovaFrozenASRTransportError(std::string("send failed: ") + sent->value()->message);
    return true;
}

} // namespace

KestrovaFrozenASRResult KestrovaFrozenTencentASRClient::transcribe(const std::string& pcm,
                                                                   const TencentCloudRealtimeASRConfiguration& configuration) {
    return transcribe(pcm, configuration, Options{});
}

KestrovaFrozenASRResult KestrovaFrozenTencentASRClient::transcribe(const std::string& pcm,
                                                                   const TencentCloudRealtimeASRConfiguration& configuration,
                                                                   const Options& options) {
    Moments moments;
    return transcribe(pcm, configuration, options, moments);
}

KestrovaFrozenASRResult KestrovaFrozenTencentASRClient::transcribe(const std::string& pcm,
                                                                   const TencentCloudRealtimeASRConfiguration& configuration,
                                                                   const Options& options, Moments& moments) {
    // Clears whatever an earlier call left in the caller's object.
    moments = Moments{.start = systemClock().now()};
    // Done before the client exists, so a signing error leaves without opening a connection.
    const auto url = endpointURL(configuration, options);
    // Declaration order matters here: the guards below refer to the client, the connection and the
    // session, and must be destroyed before them.
    WebSocketClient client(options.client);
    auto connection = client.makeConnection(url);
    auto session = std::make_shared<Session>();
    // Set before the callbacks are attached, because `receive` reads it.
    session->requireFinalText = options.requireFinalText;
    std::weak_ptr<Session> weak = session;
    connection->resume({.onOpen = {},
                        .onMessage = [weak](WebSocketMessage message) {
                            if (auto strong = weak.lock()) strong->receive(message);
                        },
                        .onClose = [weak](int code, std::string) {
                            if (auto strong = weak.lock()) {
                                strong->fail(std::make_exception_ptr(KestrovaFrozenASRTransportError(
                                    "the recogniser closed the connection (" + std::to_string(code) + ")")));
                            }
                        },
                        .onError = [weak](WebSocketError error) {
                            if (auto strong = weak.lock()) {
                                strong->fail(std::make_exception_ptr(KestrovaFrozenASRTransportError(
                                    std::string(toString(error.kind)) + ": " + error.message)));
                            }
                        }});
    // Closing on every way out; only the first close reaches the server. The client (and its network thread) is
    // kept until the close has gone out, for a short while at most, so the server sees the close frame.
    struct Closer {
        WebSocketClient& client;
        std::shared_ptr<WebSocketConnection> connection;
        ~Closer() {
            connection->cancel(closeCode);
            const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
            while (client.liveConnectionCount() > 0 && SteadyClock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    } closer{client, connection};
    // What the receiving side saw goes to the caller on every way out.
    struct MomentsCopier {
        Session& session;
        Moments& moments;
        // Declared after `closer`, so it runs first, before the wait for the close. It takes the
        // mutex because callbacks may still be writing.
        ~MomentsCopier() {
            std::lock_guard lock(session.mutex);
            moments.firstPartial = session.firstPartial;
            moments.finalAt = session.finalAt;
            moments.trimmedRevisionCount = session.trimmedRevisionCount;
        }
    } copier{*session, moments};

    try {
        // The last frame may be shorter: 16,000 bytes go out as 6,400, 6,400 and 3,200. An empty
        // recording sends no frames, so `connected` stays unset and the end message is the first
        // thing sent.
        for (std::size_t offset = 0; offset < pcm.size(); offset += frameBytes) {
            const auto frame = pcm.substr(offset, frameBytes);
            // `connected` doubles as the mark that the first frame has gone out, which selects the
            // limit.
            const double limit = moments.connected ? options.frameSendTimeoutSeconds
                                                   : options.firstFrameSendTimeoutSeconds.value_or(options.frameSendTimeoutSeconds);
            if (!sendAndWait(*connection, session, WebSocketMessage::binary(frame), limit)) {
                connection->cancel(closeCode, "send-timeout");
                throw KestrovaEvalCommandError::invalidManifest(options.sendTimeoutMessage);
            }
            if (!moments.connected) moments.connected = systemClock().now();
            // Real-time pace, counted from the completed send; a failure of the receiving side ends the wait.
            const auto pace = std::chrono::milliseconds(std::max<std::size_t>((frame.size() + 31) / 32, 1));
            // The pace takes 32 bytes as one millisecond, rounded up: 6,400 bytes give 6,431 / 32
            // = 200 ms, and a 100-byte tail gives 131 / 32 = 4 ms.
            std::unique_lock lock(session->mutex);
            session->changed.wait_for(lock, pace, [&] { return session->failure != nullptr; });
            if (session->failure) std::rethrow_exception(session->failure);
        }
        moments.finishRequested = systemClock().now();
        if (!sendAndWait(*connection, session, WebSocketMessage::text(R"({"type":"end"})"), options.endSendTimeoutSeconds)) {
            connection->cancel(closeCode, "send-timeout");
            throw KestrovaEvalCommandError::invalidManifest(options.sendTimeoutMessage);
        }

        std::unique_lock lock(session->mutex);
        // Returns at once if the final message was already processed while audio was still being
        // sent.
        if (!session->changed.wait_for(lock, std::chrono::duration<double>(options.finalTimeoutSeconds),
                                       [&] { return session->over(); })) {
            // The callbacks take this mutex, so it is released before the connection is cancelled.
            lock.unlock();
            connection->cancel(closeCode, "final-timeout");
            throw KestrovaEvalCommandError::invalidManifest("腾讯云 ASR 等待 final 超时");
        }
        if (session->failure) std::rethrow_exception(session->failure);
        // Copied under the lock, since the session stays shared with the callbacks.
        auto result = *session->result;
        lock.unlock();
        connection->cancel(closeCode, "final-cleanup");
        return result;
    } catch (const KestrovaEvalCommandError&) {
        // Reached by the time-outs above, whose own cancel came first, and by a refused blank
        // final. Other errors pass this handler and are closed by `closer` without a reason text.
        connection->cancel(closeCode, "final-error");
        throw;
    }
}

} // namespace kestrova
