/*
 * Routes a connection's reads, writes and shutdown through the TLS layer when the constructor
 * built one, and straight to the TCP socket otherwise. Both paths end at the same socket, which
 * the TLS layer only refers to. stopServing ends the server's threads by shutting their sockets
 * down and then joining them.
 */
#include "Support/LoopbackStream.h"

#include <sys/socket.h>

#include <boost/beast/websocket/teardown.hpp>

namespace kestrova::testing {

LoopbackStream::LoopbackStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
    : socket_(std::move(socket)) {
    // Refers to the member, because the parameter `socket` has already been moved from.
    if (tls) tls_.emplace(socket_, *tls);
}

void LoopbackStream::handshake(boost::system::error_code& error) {
    error = {};
    if (tls_) tls_->handshake(boost::asio::ssl::stream_base::server, error);
}

void LoopbackStream::shutdownTLS(boost::system::error_code& error) {
    error = {};
    if (tls_) tls_->shutdown(error);
}

std::size_t LoopbackStream::readSome(boost::asio::mutable_buffer buffer, boost::system::error_code& error) {
    return tls_ ? tls_->read_some(buffer, error) : socket_.read_some(buffer, error);
}

std::size_t LoopbackStream::writeSome(boost::asio::const_buffer buffer, boost::system::error_code& error) {
    return tls_ ? tls_->write_some(buffer, error) : socket_.write_some(buffer, error);
}

void teardown(boost::beast::role_type role, LoopbackStream& stream, boost::system::error_code& error) {
    stream.shutdownTLS(error);
    // As Beast's own TLS teardown: the TCP teardown's error counts only when the TLS shutdown went well.
    boost::system::error_code ignored;
    boost::beast::websocket::teardown(role, stream.socket(), error ? ignored : error);
}

void stopServing(std::mutex& mutex, const std::vector<int>& sockets, boost::asio::ip::tcp::acceptor& acceptor,
                 std::thread& acceptThread, std::vector<std::thread>& threads) {
    {
        // The accepting thread takes no connection once the server is stopping, so the list is complete.
        std::lock_guard lock(mutex);
        // shutdown() wakes a thread blocked on the socket but leaves the descriptor open, so its
        // number can't be reused here.
        for (const int socket : sockets) {
            if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
        }
    }
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Joined before the list is taken, so the accepting thread can't add to it afterwards.
    acceptThread.join();
    std::vector<std::thread> serving;
    {
        std::lock_guard lock(mutex);
        // The joins run outside the lock: a connection's thread that takes `mutex` on its way out
        // would deadlock with a join made under it.
        serving.swap(threads);
    }
    for (auto& thread : serving) thread.join();
}

} // namespace kestrova::testing
