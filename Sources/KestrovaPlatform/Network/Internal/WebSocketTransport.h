// What lets a thread that is not the client's network thread write a WebSocket message itself.
//
// A streamed connection sends one small message every few tens of milliseconds; handing each over to the network
// thread wakes that thread once per message, which costs several times what framing, encrypting and writing it do.
// So a connection's handlers all run under one lock of its own (`LockedExecutor`), and a sender that gets that lock
// while no write is under way writes the message synchronously through the same WebSocket and TLS stream. Below
// TLS, `BufferedSendStream` never blocks a writer: what the kernel does not take at once stays in an ordered buffer
// of its own that the network thread sends as the socket drains, so bytes leave in the order they were encrypted
// whichever thread wrote them.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

namespace kestrova::network {

// The lock every handler of one connection runs under. Recursive: a handler the network thread runs may run
// another of the same connection inline, and a callback of ours may send from inside a handler.
struct ConnectionLock {
    std::recursive_mutex mutex;
};

// An executor that runs each function on `Inner` while holding a connection's lock, so code outside the network
// thread that takes the lock knows no handler of that connection is running. Its properties are those of `Inner`.
template <class Inner>
class LockedExecutor {
public:
    LockedExecutor(Inner inner, std::shared_ptr<ConnectionLock> lock) noexcept
        : inner_(std::move(inner)), lock_(std::move(lock)) {}

    template <class Function>
    void execute(Function&& function) const {
        inner_.execute([lock = lock_, function = std::forward<Function>(function)]() mutable {
            std::lock_guard guard(lock->mutex);
            function();
        });
    }

    template <class Property>
        requires boost::asio::can_query<const Inner&, Property>::value
    decltype(auto) query(const Property& property) const
        noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
        return boost::asio::query(inner_, property);
    }

    // A caller that must not run the function before it returns may still require that; one that waits for it to
    // finish may not (it could wait for a lock its own thread holds).
    template <class Property>
        requires(boost::asio::can_require<const Inner&, Property>::value &&
                 !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
    auto require(const Property& property) const {
        using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
        return LockedExecutor<Required>(boost::asio::require(inner_, property), lock_);
    }

    template <class Property>
        requires(boost::asio::can_prefer<const Inner&, Property>::value &&
                 !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
    auto prefer(const Property& property) const {
        using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
        return LockedExecutor<Preferred>(boost::asio::prefer(inner_, property), lock_);
    }

    const std::shared_ptr<ConnectionLock>& lock() const noexcept { return lock_; }

    friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.lock_ == b.lock_;
    }
    friend bool operator!=(const LockedExecutor& a, const LockedExecutor& b) noexcept { return !(a == b); }

private:
    template <class>
    friend class LockedExecutor;

    Inner inner_;
    std::shared_ptr<ConnectionLock> lock_;
};

// A stream over `Next` (a Beast TCP stream) whose writes never block and never fail for want of room: bytes the
// kernel does not take at once are kept, in order, and sent by the network thread as the socket becomes
// writable. An asynchronous write completes once its bytes are in the kernel, as a socket's would; a synchronous
// one returns at once. Reads go straight to `Next`; a synchronous read is refused (only a TLS write that needs the
// peer's data would make one, and renegotiation is off).
// Every member must be used under the connection's lock.
template <class Next>
class BufferedSendStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    using lowest_layer_type = typename Next::socket_type; // what TLS takes its executor from
    using ErrorCode = boost::system::error_code;
    // Called once, with the outcome, when the bytes written so far have all gone to the kernel.
    using DrainCallback = std::function<void(ErrorCode)>;

    explicit BufferedSendStream(const executor_type& executor) : next_(executor) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

    // What keeps this stream alive while the network thread waits to send the rest (the connection owning it).
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Nothing waits to be sent and no asynchronous write is under way: a synchronous write now goes out in order.
    bool idle() const noexcept { return pending_.size() == sentOffset_ && asyncWritesInFlight_ == 0; }
    bool hasUnsentBytes() const noexcept { return pending_.size() != sentOffset_; }

    // Calls `callback` when every byte written so far has gone to the kernel, or the stream failed: at once when
    // nothing waits, else from the network thread.
    void whenDrained(DrainCallback callback) {
        if (!hasUnsentBytes() || error_) return callback(error_);
        waiters_.push_back({written_, std::move(callback)});
        startDrain();
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, ErrorCode& error) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (error_) {
            error = error_;
            return 0;
        }
        take(buffers);
        error = error_;
        return error ? 0 : size;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        ErrorCode error;
        const std::size_t size = write_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return size;
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, const ConstBuffers& givenBuffers) {
                const std::size_t size = boost::asio::buffer_size(givenBuffers);
                if (!error_) take(givenBuffers);
                ++asyncWritesInFlight_;
                if (error_ || !hasUnsentBytes()) return complete(std::move(handler), error_, error_ ? 0 : size);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                waiters_.push_back({written_, [this, shared, size](ErrorCode error) {
                                        complete(std::move(*shared), error, error ? 0 : size);
                                    }});
            },
            token, buffers);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers&, ErrorCode& error) {
        error = boost::asio::error::would_block;
        return 0;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        ErrorCode error;
        read_some(buffers, error);
        throw boost::system::system_error(error);
    }

    // The end of a WebSocket connection: what waits is sent first, then TCP ends as it would without this layer.
    template <class Handler>
    void asyncTeardown(boost::beast::role_type role, Handler&& handler) {
        auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        whenDrained([this, role, shared](ErrorCode error) {
            if (error) {
                // The executor is taken before the handler moves out: a moved-from handler's executor that kept
                // the context's work names no context.
                auto executor = boost::asio::get_associated_executor(*shared, get_executor());
                return boost::asio::post(executor, boost::asio::append(std::move(*shared), error));
            }
            using boost::beast::websocket::async_teardown;
            async_teardown(role, next_.socket(), std::move(*shared));
        });
    }

private:
    struct Waiter {
        std::uint64_t end; // the drain callback is due once this many bytes went to the kernel
        DrainCallback callback;
    };

    // Sends what it can of `buffers` without blocking (straight from them when nothing waits before them) and keeps
    // the rest, starting the network thread's drain when anything stays.
    template <class ConstBuffers>
    void take(const ConstBuffers& buffers) {
        std::size_t skip = 0;
        if (!hasUnsentBytes()) {
            iovec parts[16];
            std::size_t count = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
                const boost::asio::const_buffer part(*it);
                if (part.size() == 0) continue;
                parts[count++] = {const_cast<void*>(part.data()), part.size()};
            }
            if (count == 0) return;
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            const ssize_t sent = sendWithoutBlocking(message);
            if (sent < 0) return;
            skip = static_cast<std::size_t>(sent);
            written_ += skip;
            sentTotal_ += skip;
        }
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer part(*it);
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            const auto* bytes = static_cast<const char*>(part.data()) + skip;
            const std::size_t size = part.size() - skip;
            skip = 0;
            pending_.append(bytes, size);
            written_ += size;
        }
        if (hasUnsentBytes()) startDrain();
    }

    // One non-blocking send; a negative result means the stream failed (error_ is set and the waiters are told).
    ssize_t sendWithoutBlocking(msghdr& message) {
        for (;;) {
            const ssize_t sent = ::sendmsg(next_.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            failWith(ErrorCode(errno, boost::system::system_category()));
            return -1;
        }
    }

    // Sends what is kept, as far as the kernel takes it, and calls the waiters whose bytes are all out.
    void flush() {
        while (hasUnsentBytes() && !error_) {
            iovec part{pending_.data() + sentOffset_, pending_.size() - sentOffset_};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t sent = sendWithoutBlocking(message);
            if (sent <= 0) break;
            sentOffset_ += static_cast<std::size_t>(sent);
            sentTotal_ += static_cast<std::size_t>(sent);
        }
        if (!hasUnsentBytes()) {
            pending_.clear();
            sentOffset_ = 0;
        }
        while (!waiters_.empty() && !error_ && waiters_.front().end <= sentTotal_) {
            auto callback = std::move(waiters_.front().callback);
            waiters_.pop_front();
            callback(ErrorCode());
        }
    }

    void startDrain() {
        if (draining_ || error_) return;
        auto owner = owner_.lock();
        if (!owner) return failWith(boost::asio::error::operation_aborted);
        draining_ = true;
        next_.socket().async_wait(Next::socket_type::wait_write, [this, owner](ErrorCode error) {
            draining_ = false;
            if (!error && !next_.socket().is_open()) error = boost::asio::error::operation_aborted;
            if (error) return failWith(error);
            flush();
            if (hasUnsentBytes()) startDrain();
        });
    }

    void failWith(ErrorCode error) {
        if (!error_) error_ = error;
        pending_.clear();
        sentOffset_ = 0;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters) waiter.callback(error_);
    }

    // An asynchronous write's completion, never inline from its initiation.
    template <class Handler>
    void complete(Handler handler, ErrorCode error, std::size_t size) {
        boost::asio::post(get_executor(),
                          [this, handler = std::move(handler), error, size]() mutable {
                              --asyncWritesInFlight_;
                              handler(error, size);
                          });
    }

    Next next_;
    std::weak_ptr<void> owner_;
    std::string pending_;          // bytes written but not yet taken by the kernel, from sentOffset_ on
    std::size_t sentOffset_ = 0;
    std::uint64_t written_ = 0;    // bytes written to this stream so far
    std::uint64_t sentTotal_ = 0;  // of them, those the kernel took
    std::deque<Waiter> waiters_;
    std::size_t asyncWritesInFlight_ = 0;
    bool draining_ = false;
    ErrorCode error_;
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BufferedSendStream<Next>& stream, Handler&& handler) {
    stream.asyncTeardown(role, std::forward<Handler>(handler));
}

} // namespace kestrova::network
