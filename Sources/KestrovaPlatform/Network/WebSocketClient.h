// WebSocket connections (RFC 6455) over TCP or TLS. "wss" always verifies the peer's certificate chain and host
// name (and sends SNI); plain "ws" is refused for any host but the loopback addresses. One client owns one network
// thread on which every connection of it runs and every callback is called, but for one: a send completion that
// reports success may run on the sending thread, inside send(). Destroying the client closes every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

struct WebSocketMessage {
    enum class Kind { binary, text };
    Kind kind = Kind::binary;
    std::string data;

    static WebSocketMessage binary(std::string data) { return {Kind::binary, std::move(data)}; }
    static WebSocketMessage text(std::string data) { return {Kind::text, std::move(data)}; }
    friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

struct WebSocketError {
    enum class Kind {
        invalidURL,          // not ws/wss, no host, or ws to a host that is not loopback
        nameResolution,      // the host name did not resolve
        connectionFailed,    // refused, unreachable, or the TCP connect timed out
        tls,                 // TLS handshake or certificate/host-name verification failed
        handshakeFailed,     // the HTTP upgrade was refused or malformed
        timedOut,            // a handshake or idle limit of the stream passed, or the closing handshake after a
                             // frame the client refused (masked, bad UTF-8, bad close frame, over the size limit)
        connectionLost       // read or write failed on an open connection (reset, EOF without close frame)
    };
    Kind kind = Kind::connectionLost;
    std::string message; // the system's description; never contains the URL

    friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

const char* toString(WebSocketError::Kind kind);

// One connection, made by WebSocketClient::makeConnection and started by resume(). Thread-safe; every operation
// returns at once and acts on the client's network thread.
class WebSocketConnection {
public:
    struct Delegate {
        std::function<void()> onOpen;                                 // the upgrade succeeded
        std::function<void(WebSocketMessage)> onMessage;              // one whole message, in arrival order
        // The peer closed with a close frame; also when it then kept TCP open past the handshake limit.
        std::function<void(int code, std::string reason)> onClose;
        std::function<void(WebSocketError)> onError;                  // connecting or reading failed
    };
    using SendCompletion = std::function<void(std::optional<WebSocketError>)>;

    virtual ~WebSocketConnection() = default;

    // Starts connecting. At most one of onClose and onError is called, and nothing after cancel().
    virtual void resume(Delegate delegate) = 0;
    // Queues a message; messages go out in order. A message sent before the connection opened waits for it. The
    // completion (optional) gets the outcome; it is called with an error when the connection fails or is
    // cancelled before the message went out. On an open connection with nothing queued, the calling thread writes
    // the message itself (it never waits for the network) and, when the kernel took it whole, calls the completion
    // before send() returns: call send() holding no lock that the completion takes.
    virtual void send(WebSocketMessage message, SendCompletion completion = {}) = 0;
    // The same for bytes the caller keeps: they are copied only when the message has to wait, so the buffer may be
    // reused as soon as send() returns. A stream of small messages then makes no allocation for them.
    virtual void send(WebSocketMessage::Kind kind, std::span<const std::uint8_t> data,
                      SendCompletion completion = {}) = 0;
    // Closes with `code` and `reason` (a close frame when open, else the socket is dropped). No delegate call
    // follows; pending send completions get an error.
    virtual void cancel(int code = 1000, std::string reason = {}) = 0;
};

class WebSocketClient {
public:
    struct Options {
        double connectTimeoutSeconds = 30;    // name resolution and TCP connect
        // TLS and upgrade handshakes, and the closing handshake (whoever began it): past it the socket is dropped,
        // queued sends fail and the connection stops counting as live.
        double handshakeTimeoutSeconds = 30;
        std::optional<double> idleTimeoutSeconds; // none: an open connection may stay silent
        // PEM certificates trusted in addition to the system's; for test servers on loopback.
        std::vector<std::string> additionalTrustedCertificatesPEM;
    };

    explicit WebSocketClient(Options options);
    WebSocketClient();
    // Drops every connection and joins the network thread (from a connection callback it lets the thread end).
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // A connection to `url` ("wss://host[:port]/path?query", or "ws://" to loopback), not started yet. A URL it
    // cannot use is reported as invalidURL through the delegate at resume().
    std::shared_ptr<WebSocketConnection> makeConnection(const std::string& url);

    // Connections whose socket is still open or opening (for tests: nothing left behind).
    std::size_t liveConnectionCount() const;

    struct Impl; // the network thread and TLS settings, shared with the connections

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova
