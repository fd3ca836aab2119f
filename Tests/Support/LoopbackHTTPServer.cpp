#include "Support/LoopbackHTTPServer.h"
#include "Support/LoopbackTLSCertificate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <atomic>
#include <cerrno>
#include <sys/socket.h>
#include <condition_variable>
#include <deque>
#include <sstream>
#include <mutex>
#include <thread>

namespace kestrova::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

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
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::deque<ScriptedResponse> queued;
    Handler handler;
    ScriptedResponse fallback{404, {}, {}};
    std::vector<RecordedRequest> recorded;
    std::atomic<bool> released{false};
    std::atomic<std::size_t> abandoned{0};

    ScriptedResponse record(RecordedRequest request) {
        std::unique_lock lock(mutex);
        recorded.push_back(request);
        arrived.notify_all();
        if (!queued.empty()) {
            ScriptedResponse next = std::move(queued.front());
            queued.pop_front();
            return next;
        }
        if (handler) {
            Handler current = handler;
            lock.unlock();
            return current(request);
        }
        return fallback;
    }

    static bool peerClosed(tcp::socket& socket) {
        char byte = 0;
        const ssize_t count = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        boost::system::error_code error;
        while (true) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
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
            // Waiting polls, so the server thread stays free for other connections and notices a client that
            // gives up (closes its connection) before the answer is due.
            const auto due = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(scripted.delaySeconds));
            asio::steady_timer timer(context);
            while (std::chrono::steady_clock::now() < due || (scripted.holdUntilReleased && !released.load())) {
                if (peerClosed(beast::get_lowest_layer(stream).socket())) {
                    abandoned.fetch_add(1);
                    co_return;
                }
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
            }
            if (scripted.dropConnection) {
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, error);
                beast::get_lowest_layer(stream).socket().close(error);
                co_return;
            }
            http::response<http::string_body> response;
            response.result(static_cast<unsigned>(scripted.status));
            response.version(11);
            for (const auto& [name, value] : scripted.headers) response.set(name, value);
            response.body() = scripted.body;
            response.keep_alive(keepAlive);
            response.prepare_payload();
            if (scripted.truncateBodyAt) {
                std::ostringstream head;
                head << response.base();
                const std::string cut = head.str() + scripted.body.substr(0, *scripted.truncateBodyAt);
                co_await asio::async_write(stream, asio::buffer(cut), asio::redirect_error(asio::use_awaitable, error));
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, error);
                beast::get_lowest_layer(stream).socket().close(error);
                co_return;
            }
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
            if (error || !keepAlive) {
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, error);
                co_return;
            }
        }
    }

    asio::awaitable<void> serveConnection(tcp::socket socket) {
        if (!tls) {
            beast::tcp_stream stream(std::move(socket));
            co_await serve(stream);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        boost::system::error_code error;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return; // the client refused our certificate
        co_await serve(stream);
    }

    asio::awaitable<void> accept() {
        while (true) {
            boost::system::error_code error;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
            asio::co_spawn(context, serveConnection(std::move(socket)), asio::detached);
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
    asio::co_spawn(impl_->context, impl_->accept(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    impl_->context.stop();
    impl_->thread.join();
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
    return impl_->arrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                   [&] { return impl_->recorded.size() >= count; });
}

std::size_t LoopbackHTTPServer::abandonedRequestCount() const { return impl_->abandoned.load(); }

bool LoopbackHTTPServer::waitForAbandonedRequests(std::size_t count, double timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (impl_->abandoned.load() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kestrova::testing
