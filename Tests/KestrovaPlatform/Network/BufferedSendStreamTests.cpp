// The buffered stream under a WebSocket's TLS: a teardown after the connection failed answers its handler with the
// failure, through the handler's own executor.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "KestrovaPlatform/Network/Internal/WebSocketTransport.h"

namespace kestrova::network {
namespace {

namespace asio = boost::asio;
using Stream = BufferedSendStream<boost::beast::basic_stream<asio::ip::tcp, asio::io_context::executor_type>>;

TEST(BufferedSendStream, ATeardownAfterTheConnectionFailedAnswersThroughTheHandlersExecutor) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Stream stream(io.get_executor());
    const auto owner = std::make_shared<int>(0);
    stream.setOwner(owner);
    stream.next_layer().socket().connect(acceptor.local_endpoint());
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    // The peer resets the connection; a write after that fails, and the stream keeps the failure.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    const char byte = 'x';
    boost::system::error_code writeError;
    for (int attempt = 0; attempt < 200 && !writeError; ++attempt) {
        stream.write_some(asio::buffer(&byte, 1), writeError);
        if (!writeError) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writeError);

    // A handler with an executor of its own that keeps the context's work, as Beast's composed operations have.
    std::optional<boost::system::error_code> answered;
    int answers = 0;
    stream.asyncTeardown(boost::beast::role_type::client,
                         asio::bind_executor(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked),
                                             [&](boost::system::error_code error) {
                                                 answered = error;
                                                 ++answers;
                                             }));
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(*answered);
    EXPECT_EQ(answers, 1);
}

} // namespace
} // namespace kestrova::network
