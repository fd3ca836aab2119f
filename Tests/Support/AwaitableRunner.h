// Runs a coroutine to completion on a fresh io_context on the calling thread and returns its result (or rethrows
// its exception), so tests of awaitable services read like tests of plain functions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace kestrova::testing {

template <typename T>
T runAwaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return future.get();
}

} // namespace kestrova::testing
