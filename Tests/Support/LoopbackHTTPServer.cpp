/*
 * Serves scripted HTTP/1.1 answers to real clients and records what they sent. An accept thread
 * gives each connection its own thread, which reads a request, passes it to record to store it and
 * pick the answer, waits out any delay or hold, and then writes, cuts or drops the answer. One
 * mutex guards the script and the records, while atomics carry the flags and counts that waiting
 * threads poll. The destructor raises the stop flag under that mutex before it hands sockets and
 * threads over for shutdown.
 */
#include "Support/LoopbackHTTPServer.h"
#include "Support/LoopbackStream.h"
#include "Support/LoopbackTLSCertificate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/socket.h>

namespace kestrova::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97), so the result depends on no locale
// and other bytes must match exactly.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}


} // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

struct LoopbackHTTPServer::Impl {
    asio::io_context context;
    std::optional<asio::ssl::context> tls;
    std::string certificatePEM;
    tcp::acceptor acceptor{context};
    std::thread acceptThread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::deque<ScriptedResponse> queued;
    Handler handler;
    // Handlers run one at a time, whichever connection asked, so a test's handler needs no locking of its own.
    std::mutex handlerMutex;
    ScriptedResponse fallback{404, {}, {}};
    std::vector<RecordedRequest> recorded;
    std::atomic<bool> released{false};
    std::atomic<std::size_t> abandoned{0};
    // Read without the mutex by the waiting loops, but set under it, so acceptLoop's check cannot
    // miss it.
    std::atomic<bool> stopping{false};
    std::vector<int> sockets; // native handles of open connections (-1 once closed), to unblock them at shutdown
    std::vector<std::thread> threads;

    ScriptedResponse record(RecordedRequest request) {
        std::unique_lock lock(mutex);
        // Copied, because the handler below still needs the request; stored before an answer is
        // chosen, so a test can see a request whose answer is held.
        recorded.push_back(request);
        arrived.notify_all();
        if (!queued.empty()) {
            ScriptedResponse next = std::move(queued.front());
            queued.pop_front();
            return next;
        }
        if (handler) {
            Handler current = handler;
            // Released before the handler runs, so a handler can call requests or enqueue, and
            // other connections can still record while it works.
            lock.unlock();
            std::lock_guard serial(handlerMutex);
            return current(request);
        }
        return fallback;
    }

    static bool peerClosed(tcp::socket& socket) {
        char byte = 0;
        // MSG_PEEK leaves the byte for the next read, and MSG_DONTWAIT returns at once. Zero means
        // the client closed its sending side; EAGAIN means open but silent; an error such as
        // ECONNRESET counts as closed. Under TLS the closing record would itself be waiting data,
        // so the close goes unseen.
        const ssize_t count = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    static void closeConnection(LoopbackStream& stream) {
        boost::system::error_code error;
        stream.socket().shutdown(tcp::socket::shutdown_both, error);
        stream.socket().close(error);
    }

    void serve(LoopbackStream& stream) {
        // Lives across requests, since a read can take in the start of the next one; the parser is
        // new each time because it holds a single message.
        beast::flat_buffer buffer;
        boost::system::error_code error;
        while (!stopping.load()) {
            http::request_parser<http::string_body> parser;
            // 64 MiB; Beast's default limit for a request is 1 MiB, and a body over the limit ends
            // the connection with an error.
            parser.body_limit(64 * 1024 * 1024);
            http::read(stream, buffer, parser, error);
            if (error) return;
            const auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message.base()) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = message.body();
            const bool keepAlive = message.keep_alive();

            ScriptedResponse scripted = record(std::move(request));
            // Waiting polls, so the server notices a client that gives up (closes its connection) before the answer
            // is due.
            const auto due = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(scripted.delaySeconds));
            // With delaySeconds 0.02 and no hold this polls about four times, 5 ms apart; with 0
            // and no hold it is skipped. A hold goes on past the due time until released is set.
            while (std::chrono::steady_clock::now() < due || (scripted.holdUntilReleased && !released.load())) {
                if (stopping.load()) return;
                if (peerClosed(stream.socket())) {
                    abandoned.fetch_add(1);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (scripted.dropConnection) {
                closeConnection(stream);
                return;
            }
            http::response<http::string_body> response;
            response.result(static_cast<unsigned>(scripted.status));
            response.version(11);
            for (const auto& [name, value] : scripted.headers) response.set(name, value);
            response.body() = scripted.body;
            response.keep_alive(keepAlive);
            // Sets Content-Length from the whole body, so it must follow the body and precede the
            // cut: a 10-byte body with truncateBodyAt 4 announces 10 and sends 4. A cut beyond the
            // end sends everything, then closes.
            response.prepare_payload();
            if (scripted.truncateBodyAt) {
                std::ostringstream head;
                head << response.base();
                const std::string cut = head.str() + scripted.body.substr(0, *scripted.truncateBodyAt);
                asio::write(stream, asio::buffer(cut), error);
                closeConnection(stream);
                return;
            }
            http::write(stream, response, error);
            if (error || !keepAlive) {
                stream.socket().shutdown(tcp::socket::shutdown_send, error);
                return;
            }
        }
    }

    void serveConnection(std::size_t index, tcp::socket socket) {
        {
            LoopbackStream stream(std::move(socket), tls ? &*tls : nullptr);
            boost::system::error_code error;
            stream.handshake(error);
            if (!error) serve(stream); // else the client refused our certificate
            // Forgotten before the socket closes, so shutdown never touches a descriptor reused since.
            std::lock_guard lock(mutex);
            sockets[index] = -1;
        }
    }

    void acceptLoop() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket(context);
            acceptor.accept(socket, error);
            // Taken after accept returns, so the wait for a client blocks nobody. The destructor
            // sets the flag under this same lock, so no socket or thread is added once shutdown
            // has begun.
            std::lock_guard lock(mutex);
            if (error || stopping.load()) return;
            const std::size_t index = sockets.size();
            sockets.push_back(socket.native_handle());
            threads.emplace_back([this, index, socket = std::move(socket)]() mutable {
                serveConnection(index, std::move(socket));
            });
        }
    }
};

LoopbackHTTPServer::LoopbackHTTPServer(bool tls) : impl_(std::make_shared<Impl>()) {
    if (tls) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->certificatePEM = useSelfSignedLoopbackCertificate(*impl_->tls);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Started last: the thread uses the TLS context and acceptor without the lock, so both must be
    // ready.
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping.store(true);
    }
    stopServing(impl_->mutex, impl_->sockets, impl_->acceptor, impl_->acceptThread, impl_->threads);
}

std::uint16_t LoopbackHTTPServer::port() const { return impl_->acceptor.local_endpoint().port(); }

const std::string& LoopbackHTTPServer::certificatePEM() const { return impl_->certificatePEM; }

std::string LoopbackHTTPServer::baseURL() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void LoopbackHTTPServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.push_back(std::move(response));
}

void LoopbackHTTPServer::setHandler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void LoopbackHTTPServer::setDefaultResponse(ScriptedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(response);
}

// Never reset, so later holds end as soon as their delay is over.
void LoopbackHTTPServer::releaseHeldResponses() { impl_->released.store(true); }

std::vector<RecordedRequest> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t LoopbackHTTPServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

bool LoopbackHTTPServer::waitForRequests(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests since the server started, not since this call, and tests before waiting,
    // so a count already reached returns true at once.
    return impl_->arrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                   [&] { return impl_->recorded.size() >= count; });
}

std::size_t LoopbackHTTPServer::abandonedRequestCount() const { return impl_->abandoned.load(); }

bool LoopbackHTTPServer::waitForAbandonedRequests(std::size_t count, double timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Polled because nothing signals the abandoned counter; the count is tested before the
    // deadline, so a zero timeout still reports a count already reached.
    while (impl_->abandoned.load() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kestrova::testing
