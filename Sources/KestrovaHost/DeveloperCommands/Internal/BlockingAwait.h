// Runs one awaitable to its end on an io_context owned by the (blocking) evaluation thread and returns its result
// or rethrows its error. The same context serves every call of a run, so services bound to its executor stay valid.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrova::eval_internal {

template <typename T>
T awaitBlocking(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.restart();
    context.run();
    return future.get();
}

} // namespace kestrova::eval_internal
