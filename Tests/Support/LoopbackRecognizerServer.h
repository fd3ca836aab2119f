// A scriptable realtime-recogniser WebSocket server on 127.0.0.1 (ephemeral port), plain or TLS. Each connection
// checks the signed query (signature recomputed from the query it received with the shared secret), records the
// audio and text it receives, and plays the script (replies carry the connection's own "voice_id"): replies at the upgrade, after N audio frames or at the end
// message, server closes with a code and reason, dropped connections, stalls before or after the upgrade, pings
// (recording the client's pongs) and a connection that stops reading until told to go on.
// Runs one thread per connection; never binds another address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testing {

class LoopbackRecognizerServer {
public:
    struct Step {
        enum class Trigger { onOpen, afterAudioFrames, onEnd };
        // ping: `text` is the payload. stopReading: the connection reads nothing more until resumeReading() (or
        // the server's end), so the client's writes back up into the kernel's buffers.
        enum class Action { sendText, close, drop, ping, stopReading };
        Trigger trigger = Trigger::onEnd;
        std::size_t audioFrames = 0; // for afterAudioFrames
        Action action = Action::sendText;
        std::string text;            // sendText
        int closeCode = 1000;        // close
        std::string closeReason;     // close
        double delaySeconds = 0;     // how long after it is due the step runs (the connection reads nothing meanwhile)

        static Step reply(Trigger trigger, std::string text, std::size_t audioFrames = 0) {
            return {trigger, audioFrames, Action::sendText, std::move(text)};
        }
        static Step delayedReply(Trigger trigger, std::string text, double delaySeconds, std::size_t audioFrames = 0) {
            Step step = reply(trigger, std::move(text), audioFrames);
            step.delaySeconds = delaySeconds;
            return step;
        }
        static Step close(Trigger trigger, int code, std::string reason, std::size_t audioFrames = 0) {
            return {trigger, audioFrames, Action::close, {}, code, std::move(reason)};
        }
        static Step drop(Trigger trigger, std::size_t audioFrames = 0) {
            return {trigger, audioFrames, Action::drop};
        }
        static Step ping(Trigger trigger, std::string payload, std::size_t audioFrames = 0) {
            return {trigger, audioFrames, Action::ping, std::move(payload)};
        }
        static Step stopReading(Trigger trigger, std::size_t audioFrames = 0) {
            return {trigger, audioFrames, Action::stopReading};
        }
    };

    struct Script {
        std::vector<Step> steps;
        bool stallBeforeHandshake = false; // accept TCP, never answer the upgrade
    };

    struct Received {
        std::string target;                 // path and query as requested
        bool signatureValid = false;
        std::vector<std::string> audioFrames; // binary messages, in order
        std::vector<std::chrono::steady_clock::time_point> audioFrameTimes;
        std::vector<std::string> texts;     // text messages, in order
        std::optional<std::chrono::steady_clock::time_point> endReceivedAt; // the client's end message
        std::optional<int> clientCloseCode; // the client's close frame
        std::vector<std::string> pongs;     // the payloads of the client's pongs, in order
        bool finished = false;              // the connection is over
    };

    struct Options {
        bool tls = false;
        std::string secretKey = "loopback-secret-key";
        std::string signedHost = "asr.cloud.tencent.com"; // the host the client signs for
        // SO_RCVBUF of every connection (none: the kernel's, which grows as it reads): a small one bounds what a
        // connection that stopped reading can hold.
        std::optional<int> receiveBufferBytes;
    };

    explicit LoopbackRecognizerServer(Options options);
    LoopbackRecognizerServer();
    ~LoopbackRecognizerServer(); // drops every connection and joins every thread
    LoopbackRecognizerServer(const LoopbackRecognizerServer&) = delete;
    LoopbackRecognizerServer& operator=(const LoopbackRecognizerServer&) = delete;

    std::uint16_t port() const;
    // The certificate of a TLS server (PEM), issued for 127.0.0.1; clients trust it explicitly.
    const std::string& certificatePEM() const;

    // The script of every later connection that has no queued script.
    void setDefaultScript(Script script);
    // Used by the next connection only, in order.
    void enqueueScript(Script script);

    std::size_t connectionCount() const;
    Received connection(std::size_t index) const;
    // Waits until `predicate(connection(index))` holds; false after the timeout.
    bool waitFor(std::size_t index, const std::function<bool(const Received&)>& predicate,
                 double timeoutSeconds = 30) const;
    // Lets every connection stopped by a stopReading step read again.
    void resumeReading();

    // Waits until at least `count` connections were accepted.
    bool waitForConnections(std::size_t count, double timeoutSeconds = 30) const;

    // Replies of the recogniser's protocol. Tagged `connectionVoiceID` they go out with the "voice_id" the
    // connection asked for (as the recogniser echoes it); any other tag is sent as it stands.
    static constexpr const char* connectionVoiceID = "loopback";
    static std::string sliceReply(int sliceType, std::int64_t index, const std::string& text,
                                  bool final = false, const std::string& voiceID = connectionVoiceID);
    static std::string finalReply(const std::string& voiceID = connectionVoiceID);
    static std::string errorReply(int code, const std::string& message,
                                  const std::string& voiceID = connectionVoiceID);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova::testing
