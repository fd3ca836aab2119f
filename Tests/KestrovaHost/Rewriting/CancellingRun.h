// Runs a rewrite operation and cancels it once the chat-completion server has seen a given number of requests. Apart
// from RewriteServiceTestSupport.h: g++ emits its timer coroutine in every unit that includes it, used or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Support/LoopbackChatCompletionServer.h"

namespace kestrova::testing {

// Runs `task`, cancelling it once `server` has received `requests` requests; returns how the task ended.
template <typename T>
std::exception_ptr runCancellingAfter(boost::asio::awaitable<T> task, const LoopbackChatCompletionServer& server,
                                      std::size_t requests) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool finished = false;
    asio::co_spawn(context, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto&&...) {
                       outcome = error;
                       finished = true;
                   }));
    auto watcher = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(context);
        while (server.requestCount() < requests && !finished) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        signal.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(context, watcher(), asio::detached);
    context.run();
    return outcome;
}

} // namespace kestrova::testing
