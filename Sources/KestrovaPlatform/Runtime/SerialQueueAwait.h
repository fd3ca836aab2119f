// Awaiting work on a serial queue from a main-thread task: the work runs on the queue, one item at a time with the
// queue's other work, and the task resumes on its own executor with the result or with what the work threw. The
// work cannot be cut short by cancelling the task; the task tests its own cancellation once it resumes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

namespace serial_queue_await {

template <typename T>
struct Initiation {
    std::shared_ptr<SerialQueue> queue;

    template <typename Handler>
    void operator()(Handler&& handler, std::function<T()> work) const {
        auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        // Keeps the task's executor from running out of work while the work runs elsewhere.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(*shared),
                                            boost::asio::execution::outstanding_work.tracked);
        queue->async([shared, executor, work = std::move(work)]() mutable {
            std::exception_ptr failure;
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            boost::asio::post(executor, [shared, failure, result = std::move(result)]() mutable {
                (*shared)(failure, std::move(result));
            });
        });
    }
};

} // namespace serial_queue_await

// Runs `work` on `queue` and resumes the caller with its result; rethrows what it threw.
// The operation and its arguments are named before the co_await: g++ 12 destroys temporaries inside a co_await
// expression twice, which would release the queue once too often.
template <typename T>
Task<T> performOn(std::shared_ptr<SerialQueue> queue, std::function<T()> work) {
    serial_queue_await::Initiation<T> initiation{std::move(queue)};
    auto operation =
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(work));
    std::optional<T> result = co_await std::move(operation);
    co_return std::move(*result);
}

// The same for work without a result.
inline Task<void> performOn(std::shared_ptr<SerialQueue> queue, std::function<void()> work) {
    std::function<bool()> wrapped = [work = std::move(work)] {
        work();
        return true;
    };
    Task<bool> operation = performOn<bool>(std::move(queue), std::move(wrapped));
    co_await std::move(operation);
}

} // namespace kestrova
