#include "KestrovaPlatform/Network/WebSocketClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "KestrovaPlatform/Base/OrphanedThreads.h"
#include "KestrovaPlatform/Network/Internal/WebSocketTransport.h"
#include "KestrovaPlatform/Network/URL.h"

namespace kestrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

const char* toString(WebSocketError::Kind kind) {
    switch (kind) {
    case WebSocketError::Kind::invalidURL: return "invalidURL";
    case WebSocketError::Kind::nameResolution: return "nameResolution";
    case WebSocketError::Kind::connectionFailed: return "connectionFailed";
    case WebSocketError::Kind::tls: return "tls";
    case WebSocketError::Kind::handshakeFailed: return "handshakeFailed";
    case WebSocketError::Kind::timedOut: return "timedOut";
    case WebSocketError::Kind::connectionLost: return "connectionLost";
    }
    return "connectionLost";
}

namespace {

struct Endpoint {
    bool secure = false;
    std::string host; // without IPv6 brackets
    std::string port;
    std::string target;
    bool hostIsAddress = false;
};

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    ErrorCode error;
    const auto address = asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

std::optional<Endpoint> parseEndpoint(const std::string& text) {
    const auto url = URL::parse(text);
    if (!url || url->host().empty()) return std::nullopt;
    Endpoint endpoint;
    if (url->scheme() == "wss") {
        endpoint.secure = true;
    } else if (url->scheme() != "ws") {
        return std::nullopt;
    }
    endpoint.host = url->host();
    if (endpoint.host.size() > 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']')
        endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    // Plain text would expose the signed query and the audio to the network; only loopback test peers get it.
    if (!endpoint.secure && !isLoopbackHost(endpoint.host)) return std::nullopt;
    endpoint.port = std::to_string(url->port().value_or(endpoint.secure ? 443 : 80));
    endpoint.target = url->path() + (url->query() ? "?" + *url->query() : std::string());
    ErrorCode error;
    asio::ip::make_address(endpoint.host, error);
    endpoint.hostIsAddress = !error;
    return endpoint;
}

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

WebSocketError makeError(WebSocketError::Kind kind, const ErrorCode& error) {
    if (error == beast::error::timeout) return {WebSocketError::Kind::timedOut, error.message()};
    return {kind, error.message()};
}

// The system's trusted certificates, shared by every client's TLS context that trusts nothing more: reading and
// parsing the system's bundle costs about 2 ms, and a client is made for each dictation. Read again once a day, as
// curl keeps its own, so a long session still sees an updated bundle. The caller owns a reference; none if the
// store cannot be made.
X509_STORE* systemTrustStore() {
    static std::mutex mutex;
    static X509_STORE* store = nullptr;
    static std::chrono::steady_clock::time_point readAt;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (store && now - readAt > std::chrono::hours(24)) {
        X509_STORE_free(store);
        store = nullptr;
    }
    if (!store) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh) return nullptr;
        if (X509_STORE_set_default_paths(fresh) != 1) {
            X509_STORE_free(fresh);
            return nullptr;
        }
        store = fresh;
        readAt = now;
    }
    X509_STORE_up_ref(store);
    return store;
}

} // namespace

struct WebSocketClient::Impl {
    Options options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::thread thread;
    // Set by the network thread as its last step, so a thread left to OrphanedThreads is joined soon after.
    std::shared_ptr<std::atomic<bool>> threadFinished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::size_t> live{0};
    std::mutex mutex;
    // Each connection made, with what drops its socket at shutdown.
    std::vector<std::pair<std::weak_ptr<WebSocketConnection>, std::function<void()>>> connections;

    explicit Impl(Options givenOptions) : options(std::move(givenOptions)) {
        // Certificates trusted by this client alone go into a store of its own.
        X509_STORE* shared = options.additionalTrustedCertificatesPEM.empty() ? systemTrustStore() : nullptr;
        if (shared) {
            SSL_CTX_set1_cert_store(tls.native_handle(), shared);
            X509_STORE_free(shared);
        } else {
            tls.set_default_verify_paths();
        }
        // A sender writes its message on its own thread, through a stream that cannot wait there for the peer's
        // data; after the handshake only renegotiation would make a TLS write need it.
        SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_RENEGOTIATION);
        tls.set_verify_mode(asio::ssl::verify_peer);
        X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
        for (const auto& pem : options.additionalTrustedCertificatesPEM) {
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
            BIO_free(bio);
        }
    }
};

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// How many send completions this thread is running from inside send().
thread_local unsigned completingInline = 0;

template <bool Secure>
class Connection final : public WebSocketConnection, public std::enable_shared_from_this<Connection<Secure>> {
public:
    // Everything of one connection runs on the client's io_context under the connection's own lock (see
    // WebSocketTransport.h), named by its concrete executor: a type-erased one would be copied and queried through
    // indirection at every step of every frame's write.
    using Executor = network::LockedExecutor<asio::io_context::executor_type>;
    using TCPStream = beast::basic_stream<tcp, Executor>;
    using Transport = network::BufferedSendStream<TCPStream>;
    using Stream = std::conditional_t<Secure, websocket::stream<beast::ssl_stream<Transport>>,
                                      websocket::stream<Transport>>;
    using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             Executor>;

    Connection(std::shared_ptr<WebSocketClient::Impl> client, std::optional<Endpoint> endpoint)
        : client_(std::move(client)), endpoint_(std::move(endpoint)), lock_(std::make_shared<network::ConnectionLock>()),
          executor_(client_->io.get_executor(), lock_), resolver_(executor_), resolveTimer_(executor_),
          closeWatchTimer_(executor_), closeDeadline_(executor_), ws_(makeStream()) {}

    void resume(Delegate delegate) override {
        asio::post(executor_, [self = this->shared_from_this(), delegate = std::move(delegate)]() mutable {
            self->begin(std::move(delegate));
        });
    }

    void send(WebSocketMessage message, SendCompletion completion) override {
        if (writeAtOnce(message.kind, bytesOf(message.data), completion)) return;
        sendLater(std::move(message), std::move(completion));
    }

    void send(WebSocketMessage::Kind kind, std::span<const std::uint8_t> data, SendCompletion completion) override {
        if (writeAtOnce(kind, data, completion)) return;
        sendLater(WebSocketMessage{kind, std::string(data.begin(), data.end())}, std::move(completion));
    }

    // Hands the message to the network thread, behind whatever waits there.
    void sendLater(WebSocketMessage message, SendCompletion completion) {
        ++postedOperations_;
        asio::post(executor_, [self = this->shared_from_this(), message = std::move(message),
                               completion = std::move(completion)]() mutable {
            --self->postedOperations_;
            if (self->finished_ || self->cancelled_) {
                if (completion) completion(WebSocketError{WebSocketError::Kind::connectionLost, "connection closed"});
                return;
            }
            self->queue_.push_back({std::move(message), std::move(completion)});
            if (self->opened_) self->writeNext();
        });
    }

    void cancel(int code, std::string reason) override {
        ++postedOperations_;
        asio::post(executor_, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
            --self->postedOperations_;
            self->cancelNow(code, std::move(reason));
        });
    }

    // On the network thread: drop the socket at once (the client is shutting down).
    void abort() {
        std::lock_guard guard(lock_->mutex);
        cancelled_ = true;
        finish();
        failQueued(0);
    }

private:
    struct Pending {
        WebSocketMessage message;
        SendCompletion completion;
    };

    Stream makeStream() {
        if constexpr (Secure) {
            return Stream(executor_, client_->tls);
        } else {
            return Stream(executor_);
        }
    }

    Transport& transport() {
        if constexpr (Secure) {
            return ws_.next_layer().next_layer();
        } else {
            return ws_.next_layer();
        }
    }

    // A send from any thread, written there and then when the connection is open and nothing is ahead of it: no
    // send or cancel waiting for the network thread, no write of the network thread's under way, no byte waiting
    // for the socket. The network thread is not woken for it. Answers false, having done nothing, otherwise (also
    // when a handler of this connection is running: the message then goes the network thread's way).
    bool writeAtOnce(WebSocketMessage::Kind kind, std::span<const std::uint8_t> data, SendCompletion& completion) {
        if (completingInline != 0) return false;
        std::unique_lock guard(lock_->mutex, std::try_to_lock);
        if (!guard || postedOperations_ != 0 || !opened_ || finished_ || cancelled_ || closing_ || writing_ ||
            !queue_.empty() || !ws_.is_open() || !transport().idle())
            return false;
        ErrorCode error;
        writeFrame(kind, data, error);
        if (!error && !transport().hasUnsentBytes()) {
            guard.unlock();
            if (completion) {
                // A completion that sends again goes the network thread's way, so a chain of sends, each made by the
                // completion of the one before, cannot grow this thread's stack.
                struct Completing {
                    Completing() { ++completingInline; }
                    ~Completing() { --completingInline; }
                } completing;
                completion(std::nullopt);
            }
            return true;
        }
        // A failure is reported on the network thread, as for a write of its own (the owner may stop the sending
        // thread from there); a message the kernel did not take whole completes when the rest went out.
        auto finished = [self = this->shared_from_this(), completion = std::move(completion)](ErrorCode outcome) {
            if (!completion) return;
            if (!outcome) return completion(std::nullopt);
            asio::post(self->executor_, [completion, outcome] {
                completion(makeError(WebSocketError::Kind::connectionLost, outcome));
            });
        };
        if (error) {
            finished(error);
        } else {
            transport().whenDrained(std::move(finished));
        }
        return true;
    }

    // The message as one final frame, framed and masked here in one pass into a buffer the connection keeps, and
    // handed to the layer below WebSocket as one contiguous write: over TLS one record, with no further copy before
    // encryption and no allocation once the buffer has grown. Beast's own write would copy the payload to mask it,
    // then again to join it to the header, through several more layers; what a thread woken for one packet every
    // 40 ms pays for is mostly the code and data it touches. Only while no write of Beast's is under way (the
    // stream is then at a message boundary), under the connection's lock.
    void writeFrame(WebSocketMessage::Kind kind, std::span<const std::uint8_t> data, ErrorCode& error) {
        const std::size_t size = data.size();
        frame_.clear();
        frame_.push_back(kind == WebSocketMessage::Kind::binary ? 0x82 : 0x81); // FIN and the opcode
        if (size < 126) {
            frame_.push_back(static_cast<std::uint8_t>(0x80 | size)); // 0x80: masked, as every client frame is
        } else if (size <= 0xFFFF) {
            frame_.insert(frame_.end(), {0x80 | 126, static_cast<std::uint8_t>(size >> 8),
                                         static_cast<std::uint8_t>(size & 0xFF)});
        } else {
            frame_.push_back(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame_.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
        const std::size_t keyOffset = frame_.size();
        frame_.resize(keyOffset + 4 + size);
        std::uint8_t* key = frame_.data() + keyOffset;
        if (!nextMaskKey(key)) {
            error = asio::error::no_memory;
            return;
        }
        std::uint8_t* out = key + 4;
        const std::uint8_t* in = data.data();
        for (std::size_t i = 0; i < size; ++i) out[i] = in[i] ^ key[i & 3];
        asio::write(ws_.next_layer(), asio::buffer(frame_), error);
    }

    // A fresh, unpredictable masking key (RFC 6455, 5.3), from OpenSSL's generator in batches.
    bool nextMaskKey(std::uint8_t* key) {
        if (maskKeyOffset_ == maskKeys_.size()) {
            if (RAND_bytes(maskKeys_.data(), static_cast<int>(maskKeys_.size())) != 1) return false;
            maskKeyOffset_ = 0;
        }
        std::memcpy(key, maskKeys_.data() + maskKeyOffset_, 4);
        maskKeyOffset_ += 4;
        return true;
    }

    void begin(Delegate delegate) {
        if (started_ || cancelled_) return;
        started_ = true;
        delegate_ = std::move(delegate);
        transport().setOwner(this->weak_from_this());
        if (!endpoint_) {
            finished_ = true;
            report(WebSocketError{WebSocketError::Kind::invalidURL, "unsupported WebSocket URL"});
            return;
        }
        client_->live.fetch_add(1);
        counted_ = true;
        resolveTimer_.expires_after(seconds(client_->options.connectTimeoutSeconds));
        resolveTimer_.async_wait([self = this->shared_from_this()](const ErrorCode& error) {
            if (!error) self->resolver_.cancel();
        });
        resolver_.async_resolve(endpoint_->host, endpoint_->port,
                                [self = this->shared_from_this()](const ErrorCode& error,
                                                                  tcp::resolver::results_type results) {
                                    self->resolveTimer_.cancel();
                                    self->onResolved(error, std::move(results));
                                });
    }

    void onResolved(const ErrorCode& error, tcp::resolver::results_type results) {
        if (cancelled_ || finished_) return;
        if (error) {
            const bool timedOut = error == asio::error::operation_aborted;
            return fail(timedOut ? WebSocketError{WebSocketError::Kind::timedOut, "name resolution timed out"}
                                 : WebSocketError{WebSocketError::Kind::nameResolution, error.message()});
        }
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(seconds(client_->options.connectTimeoutSeconds));
        lowest.async_connect(results, [self = this->shared_from_this()](const ErrorCode& connectError,
                                                                        const tcp::endpoint&) {
            self->onConnected(connectError);
        });
    }

    void onConnected(const ErrorCode& error) {
        if (cancelled_ || finished_) return;
        if (error) return fail(makeError(WebSocketError::Kind::connectionFailed, error));
        if constexpr (Secure) {
            SSL* ssl = ws_.next_layer().native_handle();
            // Asio asks OpenSSL to free its record buffers whenever they drain, so every frame sent or received
            // would allocate and free them again; a connection streams for its whole life, so it keeps them.
            SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
            if (endpoint_->hostIsAddress) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_->host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, endpoint_->host.c_str());
                SSL_set1_host(ssl, endpoint_->host.c_str());
            }
            beast::get_lowest_layer(ws_).expires_after(seconds(client_->options.handshakeTimeoutSeconds));
            ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                             [self = this->shared_from_this()](const ErrorCode& tlsError) {
                                                 if (self->cancelled_ || self->finished_) return;
                                                 if (tlsError)
                                                     return self->fail(makeError(WebSocketError::Kind::tls, tlsError));
                                                 self->upgrade();
                                             });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = seconds(client_->options.handshakeTimeoutSeconds);
        timeout.idle_timeout = client_->options.idleTimeoutSeconds ? seconds(*client_->options.idleTimeoutSeconds)
                                                                   : websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "Kestrova");
        }));
        // The peer's close frame starts the closing handshake inside the read; Beast then waits for the peer to
        // end TCP with no limit of its own, so the limit is ours.
        ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
            auto self = weak.lock();
            if (!self || kind != websocket::frame_type::close) return;
            self->receivedClose_ = true;
            self->startCloseDeadline();
        });
        const bool defaultPort = endpoint_->port == (Secure ? "443" : "80");
        std::string hostHeader = endpoint_->host.find(':') != std::string::npos ? "[" + endpoint_->host + "]"
                                                                                : endpoint_->host;
        if (!defaultPort) hostHeader += ":" + endpoint_->port;
        ws_.async_handshake(hostHeader, endpoint_->target, [self = this->shared_from_this()](const ErrorCode& error) {
            if (self->cancelled_ || self->finished_) return;
            if (error) return self->fail(makeError(WebSocketError::Kind::handshakeFailed, error));
            self->opened_ = true;
            if (self->delegate_.onOpen) self->delegate_.onOpen();
            self->watchForClosing();
            self->readNext();
            self->writeNext();
        });
    }

    void readNext() {
        if (cancelled_ || finished_) return;
        ws_.async_read(buffer_, [self = this->shared_from_this()](const ErrorCode& error, std::size_t) {
            self->onRead(error);
        });
    }

    void onRead(const ErrorCode& error) {
        if (cancelled_ || finished_) return;
        if (error == websocket::error::closed) {
            const auto reason = ws_.reason();
            finish();
            // The close is reported before the sends it cut short, so the peer's reason is what the owner sees.
            if (delegate_.onClose)
                delegate_.onClose(static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
            delegate_ = {};
            failQueued(0);
            return;
        }
        if (error) return fail(makeError(WebSocketError::Kind::connectionLost, error));
        WebSocketMessage message{ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                                 beast::buffers_to_string(buffer_.data())};
        buffer_.consume(buffer_.size());
        if (delegate_.onMessage) delegate_.onMessage(std::move(message));
        readNext();
    }

    void writeNext() {
        if (writing_ || queue_.empty() || !opened_ || finished_ || closing_) return;
        writing_ = true;
        Pending& next = queue_.front();
        ws_.binary(next.message.kind == WebSocketMessage::Kind::binary);
        ws_.async_write(asio::buffer(next.message.data),
                        [self = this->shared_from_this()](const ErrorCode& error, std::size_t) {
                            self->writing_ = false;
                            if (self->queue_.empty()) return; // failed by finish()
                            auto completion = std::move(self->queue_.front().completion);
                            self->queue_.pop_front();
                            if (completion) {
                                if (error) {
                                    completion(makeError(WebSocketError::Kind::connectionLost, error));
                                } else {
                                    completion(std::nullopt);
                                }
                            }
                            if (!error) self->writeNext();
                        });
    }

    // A frame the client must refuse (masked, bad UTF-8, an over-long close reason, a message over the size limit)
    // makes Beast close the connection from inside the pending read, with no call to us until the peer ends TCP.
    // The stream then no longer reads as open: checked a few times per handshake limit, so the closing handshake
    // ends within about 1.25 times that limit.
    void watchForClosing() {
        if (finished_) return;
        if (!ws_.is_open()) startCloseDeadline();
        if (closeDeadlineStarted_) return;
        closeWatchTimer_.expires_after(seconds(client_->options.handshakeTimeoutSeconds / 4));
        closeWatchTimer_.async_wait([self = this->shared_from_this()](const ErrorCode& error) {
            if (!error) self->watchForClosing();
        });
    }

    // The closing handshake, whoever began it, ends within the handshake limit.
    void startCloseDeadline() {
        if (closeDeadlineStarted_ || finished_) return;
        closeDeadlineStarted_ = true;
        closeWatchTimer_.cancel();
        closeDeadline_.expires_after(seconds(client_->options.handshakeTimeoutSeconds));
        closeDeadline_.async_wait([self = this->shared_from_this()](const ErrorCode& error) {
            if (!error) self->closeHandshakeTimedOut();
        });
    }

    void closeHandshakeTimedOut() {
        if (finished_) return;
        const auto reason = ws_.reason();
        const bool peerClosed = receivedClose_;
        finish();
        if (peerClosed && !cancelled_) {
            // The peer said why it closed; that it never ended TCP afterwards changes nothing for the owner.
            if (delegate_.onClose)
                delegate_.onClose(static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
            delegate_ = {};
        } else {
            report(WebSocketError{WebSocketError::Kind::timedOut, "the closing handshake timed out"});
        }
        failQueued(0);
    }

    void cancelNow(int code, std::string reason) {
        if (cancelled_ || finished_) {
            cancelled_ = true;
            return;
        }
        cancelled_ = true;
        failQueued(writing_ ? 1 : 0);
        if (!opened_) return finish();
        closing_ = true;
        startCloseDeadline();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [self = this->shared_from_this()](const ErrorCode&) {
                            self->finish();
                            self->failQueued(0);
                        });
    }

    void failQueued(std::size_t keep) {
        while (queue_.size() > keep) {
            auto completion = std::move(queue_.back().completion);
            queue_.pop_back();
            if (completion) completion(WebSocketError{WebSocketError::Kind::connectionLost, "connection closed"});
        }
    }

    void fail(WebSocketError error) {
        finish();
        report(std::move(error));
        failQueued(0);
    }

    void report(WebSocketError error) {
        if (!cancelled_ && delegate_.onError) delegate_.onError(std::move(error));
        delegate_ = {};
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        resolver_.cancel();
        resolveTimer_.cancel();
        closeWatchTimer_.cancel();
        closeDeadline_.cancel();
        ErrorCode ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (counted_) client_->live.fetch_sub(1);
        counted_ = false;
        if (cancelled_) delegate_ = {};
    }

    std::shared_ptr<WebSocketClient::Impl> client_;
    std::optional<Endpoint> endpoint_;
    std::shared_ptr<network::ConnectionLock> lock_;
    Executor executor_;
    // Sends and cancels handed to the network thread and not yet run there: a send written at once must not pass
    // them.
    std::atomic<unsigned> postedOperations_{0};
    asio::ip::basic_resolver<tcp, Executor> resolver_;
    Timer resolveTimer_;
    Timer closeWatchTimer_;
    Timer closeDeadline_;
    Stream ws_;
    beast::flat_buffer buffer_;
    std::vector<std::uint8_t> frame_; // the last message writeFrame() framed
    std::array<std::uint8_t, 256> maskKeys_{};
    std::size_t maskKeyOffset_ = maskKeys_.size();
    Delegate delegate_;
    std::deque<Pending> queue_;
    bool started_ = false;
    bool opened_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    bool counted_ = false;
    bool receivedClose_ = false;
    bool closeDeadlineStarted_ = false;
};

} // namespace

WebSocketClient::WebSocketClient() : WebSocketClient(Options{}) {}

WebSocketClient::WebSocketClient(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    // OpenSSL is initialised by now (the TLS context above), so the exit-time join of a network thread whose
    // client was released on it runs before OpenSSL's own exit clean-up.
    OrphanedThreads::prepare();
    impl_->thread = std::thread([impl = impl_, finished = impl_->threadFinished]() mutable {
        impl->io.run();
        impl.reset();
        // Free this thread's OpenSSL error queue and random state now, after its last TLS object is gone.
        OPENSSL_thread_stop();
        finished->store(true);
    });
}

WebSocketClient::~WebSocketClient() {
    asio::post(impl_->io, [impl = impl_] {
        std::vector<std::pair<std::weak_ptr<WebSocketConnection>, std::function<void()>>> connections;
        {
            std::lock_guard lock(impl->mutex);
            connections.swap(impl->connections);
        }
        for (auto& entry : connections) entry.second();
        impl->guard.reset();
    });
    // The last owner may let go inside a connection callback: the thread then ends on its own, and is joined
    // later rather than left running past the end of the process.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        OrphanedThreads::adopt(std::move(impl_->thread), impl_->threadFinished);
    } else {
        impl_->thread.join();
    }
}

std::shared_ptr<WebSocketConnection> WebSocketClient::makeConnection(const std::string& url) {
    auto endpoint = parseEndpoint(url);
    std::shared_ptr<WebSocketConnection> connection;
    std::function<void()> aborter;
    if (endpoint && endpoint->secure) {
        auto secure = std::make_shared<Connection<true>>(impl_, std::move(endpoint));
        aborter = [weak = std::weak_ptr(secure)] {
            if (auto strong = weak.lock()) strong->abort();
        };
        connection = secure;
    } else {
        auto plain = std::make_shared<Connection<false>>(impl_, std::move(endpoint));
        aborter = [weak = std::weak_ptr(plain)] {
            if (auto strong = weak.lock()) strong->abort();
        };
        connection = plain;
    }
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->connections, [](const auto& entry) { return entry.first.expired(); });
    impl_->connections.emplace_back(connection, std::move(aborter));
    return connection;
}

std::size_t WebSocketClient::liveConnectionCount() const { return impl_->live.load(); }

} // namespace kestrova
