/*
 * Turns the blocking child run into an Asio awaitable by giving each run a detached thread and a
 * shared operation that holds the coroutine's handler. The thread's result and the task's
 * cancellation both end in complete(), and the first to arrive takes the handler and posts it to
 * its executor. The later one finds it gone and does nothing.
 */
#include "KestrovaPlatform/Process/ChildProcessAwait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrova {
namespace asio = boost::asio;

namespace {

// Completes the awaiting handler exactly once: with the run's outcome, or at once when the awaiting task is
// cancelled (the run then goes on only to terminate and reap the child).
template <typename Handler, typename Executor>
struct RunOperation : std::enable_shared_from_this<RunOperation<Handler, Executor>> {
    std::mutex mutex;
    std::optional<Handler> handler;
    std::optional<Executor> executor;

    void complete(std::exception_ptr failure, ChildProcessResult result) {
        std::optional<Handler> takenHandler;
        std::optional<Executor> takenExecutor;
        {
            std::lock_guard lock(mutex);
            if (!handler) return;
            takenHandler.emplace(std::move(*handler));
            takenExecutor.emplace(std::move(*executor));
            handler.reset();
            executor.reset();
        }
        auto resume = [handler = std::move(*takenHandler), failure, result = std::move(result)]() mutable {
            // Drops the slot's callback, which holds this operation and the flag, before the
            // coroutine runs on and may install another for its next await.
            asio::get_associated_cancellation_slot(handler).clear();
            handler(failure, std::move(result));
        };
        // Posted, not called, because complete() may run on the child's thread or inside the
        // cancellation signal, and the coroutine must resume on its own executor.
        asio::post(*takenExecutor, std::move(resume));
    }
};

struct RunInitiation {
    template <typename Handler>
    void operator()(Handler&& handler, ChildProcessRequest request) const {
        using HandlerType = std::decay_t<Handler>;
        // Tracking work keeps the awaiting executor's context running while the child runs.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Operation = RunOperation<HandlerType, decltype(executor)>;
        auto operation = std::make_shared<Operation>();
        operation->handler.emplace(std::forward<Handler>(handler));
        operation->executor.emplace(std::move(executor));
        auto cancellation = std::make_shared<ChildProcessCancellation>();

        // Read from the stored handler, since the parameter may have been moved from.
        auto slot = asio::get_associated_cancellation_slot(*operation->handler);
        if (slot.is_connected()) {
            slot.assign([operation, cancellation](asio::cancellation_type) {
                // The flag is cancelled first, then the coroutine resumes without waiting; the
                // thread carries on with its own shares of both objects until the child is reaped.
                cancellation->cancel();
                operation->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                                    ChildProcessResult{});
            });
        }
        try {
            std::thread([operation, cancellation, request = std::move(request)] {
                std::exception_ptr failure;
                ChildProcessResult result;
                try {
                    result = runChildProcess(request, cancellation);
                } catch (...) {
                    // An exception leaving the thread's function would end the whole process, so
                    // it is carried to the coroutine instead.
                    failure = std::current_exception();
                }
                operation->complete(failure, std::move(result));
            }).detach();
        } catch (const std::system_error& error) {
            // No thread exists to report this failure, so it is delivered from here, along the
            // same path as a run's outcome.
            operation->complete(std::make_exception_ptr(ChildProcessLaunchError(
                                    error.code().value(), "cannot start a thread for a child process")),
                                ChildProcessResult{});
        }
    }
};

} // namespace

asio::awaitable<ChildProcessResult> asyncRunChildProcess(ChildProcessRequest request) {
    RunInitiation initiation;
    ChildProcessResult result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, ChildProcessResult)>(
            initiation, asio::use_awaitable, std::move(request));
    co_return result;
}

} // namespace kestrova
