// The blocking byte stream of one loopback server connection: the accepted TCP socket, with TLS over it when the
// server has a TLS context. Beast's HTTP and WebSocket code is instantiated for this one type instead of once per
// transport (under the sanitizers at -O0 each instantiation costs a minute of compile time).
#pragma once

#include <cstddef>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace kestrova::testing {

class LoopbackStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // `tls` (may be null: plain TCP) must outlive the stream.
    LoopbackStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    bool usesTLS() const { return tls_.has_value(); }
    // The server's side of the TLS handshake (nothing on plain TCP); an error when the client refused.
    void handshake(boost::system::error_code& error);
    // TLS: sends close_notify and waits for the client's (nothing on plain TCP).
    void shutdownTLS(boost::system::error_code& error);
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    executor_type get_executor() { return socket_.get_executor(); }

    std::size_t readSome(boost::asio::mutable_buffer buffer, boost::system::error_code& error);
    std::size_t writeSome(boost::asio::const_buffer buffer, boost::system::error_code& error);

    // SyncReadStream: reads into the first non-empty buffer, as a stream may read less than asked.
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
        error = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() > 0) return readSome(buffer, error);
        }
        return 0;
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code error;
        const std::size_t count = read_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return count;
    }

    // SyncWriteStream: a sequence of several buffers (a frame's header and payload, a response's head and body) goes
    // out in one write, so a message is not split into segments that wait on the peer's delayed acknowledgement.
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
        error = {};
        const auto begin = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        std::size_t parts = 0;
        boost::asio::const_buffer only;
        for (auto it = begin; it != end; ++it) {
            const boost::asio::const_buffer buffer(*it);
            if (buffer.size() == 0) continue;
            only = buffer;
            ++parts;
        }
        if (parts == 0) return 0;
        if (parts == 1) return writeSome(only, error);
        std::string joined;
        joined.reserve(boost::asio::buffer_size(buffers));
        for (auto it = begin; it != end; ++it) {
            const boost::asio::const_buffer buffer(*it);
            joined.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        return writeSome(boost::asio::buffer(joined), error);
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code error;
        const std::size_t count = write_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return count;
    }

private:
    boost::asio::ip::tcp::socket socket_;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
};

// How a WebSocket stream over this one closes its transport (found by Beast through argument-dependent lookup):
// TLS close_notify first when there is TLS, then the TCP teardown of the role.
void teardown(boost::beast::role_type role, LoopbackStream& stream, boost::system::error_code& error);

// The end of a loopback server's serving, once it marked itself stopping under `mutex`: every open connection
// (`sockets`, -1 for closed ones) and the accept still waiting are shut down (closing the acceptor from another thread
// would not unblock it), and the accepting thread and the connections' threads are joined.
void stopServing(std::mutex& mutex, const std::vector<int>& sockets, boost::asio::ip::tcp::acceptor& acceptor,
                 std::thread& acceptThread, std::vector<std::thread>& threads);

} // namespace kestrova::testing
