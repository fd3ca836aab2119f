// Awaiting work on a serial queue from a main-thread task: the work runs on the queue, one item at a time with the
// queue's other work, and the task resumes on its own executor with the result or with what the work threw. The
// work cannot be cut short by cancelling the task; the task tests its own cancellation once it resumes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

namespace serial_queue_await {

// The tasks of one execution context whose work is still out on a queue. When the context shuts down (its owner
// destroys it, possibly while a queue is still busy with a task's work) each task's handler and its hold on the
// context are let go of there, on the context's thread while the context still exists; work that ends afterwards
// finds its task closed and posts nothing to the context that is gone.
class PendingTasks final : public boost::asio::execution_context::service {
public:
    using key_type = PendingTasks;
    static boost::asio::execution_context::id id;

    struct Entry {
        virtual ~Entry() = default;
        // Lets go of the handler and the executor (outside any lock: the handler may own queues and stores whose
        // destructors wait for their work). Once closed, nothing is posted.
        virtual void close() = 0;
        std::mutex mutex;
        bool closed = false;
    };

    explicit PendingTasks(boost::asio::execution_context& context);
    // False once the context is shutting down: the task must not start its work.
    bool add(std::shared_ptr<Entry> entry);
    void remove(const Entry* entry);

private:
    void shutdown() override;

    std::mutex mutex_;
    bool shutDown_ = false;
    std::vector<std::shared_ptr<Entry>> entries_;
};

template <typename Handler, typename Executor, typename T>
struct PendingTask final : PendingTasks::Entry {
    PendingTask(Handler handler, Executor executor, PendingTasks& tasks)
        : handler(std::move(handler)), executor(std::move(executor)), tasks(tasks) {}

    void close() override { (void)take(); }

    // The handler (unless closed already) and the end of the task's hold on its context, under the lock.
    std::optional<Handler> take() {
        std::optional<Handler> taken;
        std::optional<Executor> released;
        std::lock_guard lock(mutex);
        closed = true;
        if (handler) taken.emplace(std::move(*handler));
        if (executor) released.emplace(std::move(*executor));
        handler.reset();
        executor.reset();
        return taken;
    }

    // On the queue: hands the outcome to the task's context unless the context has let go of the task.
    void deliver(const std::shared_ptr<PendingTask>& self, std::exception_ptr failure, std::optional<T> result) {
        std::lock_guard lock(mutex);
        if (closed) return;
        boost::asio::post(*executor, [self, failure, result = std::move(result)]() mutable {
            self->tasks.remove(self.get());
            std::optional<Handler> resumed = self->take();
            if (resumed) (*resumed)(failure, std::move(result));
        });
    }

    std::optional<Handler> handler;
    // Keeps the task's executor from running out of work while the work runs elsewhere.
    std::optional<Executor> executor;
    PendingTasks& tasks;
};

// The task behind `handler`, registered with its context and holding it running; none once the context is shutting
// down (the task must not start its work then).
template <typename T, typename Handler>
auto registerPending(Handler&& handler) {
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    auto& tasks =
        boost::asio::use_service<PendingTasks>(boost::asio::query(executor, boost::asio::execution::context));
    using Pending = PendingTask<std::decay_t<Handler>, decltype(executor), T>;
    auto pending = std::make_shared<Pending>(std::forward<Handler>(handler), std::move(executor), tasks);
    if (!tasks.add(pending)) pending.reset();
    return pending;
}

template <typename T>
struct Initiation {
    std::shared_ptr<SerialQueue> queue;

    template <typename Handler>
    void operator()(Handler&& handler, std::function<T()> work) const {
        auto pending = registerPending<T>(std::forward<Handler>(handler));
        if (!pending) return;
        queue->async([pending, work = std::move(work)]() mutable {
            std::exception_ptr failure;
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            pending->deliver(pending, failure, std::move(result));
        });
    }
};

// Starts an operation that answers through a callback, which any thread may call (once; later calls are ignored).
template <typename T>
struct CallbackInitiation {
    template <typename Handler>
    void operator()(Handler&& handler, std::function<void(std::function<void(T)>)> start) const {
        auto pending = registerPending<T>(std::forward<Handler>(handler));
        if (!pending) return;
        try {
            start([pending](T value) { pending->deliver(pending, nullptr, std::move(value)); });
        } catch (...) {
            pending->deliver(pending, std::current_exception(), std::nullopt);
        }
    }
};

} // namespace serial_queue_await

// Hands `start` a callback and resumes the caller with the value it is called with, on the caller's own executor,
// from whichever thread calls it; rethrows what `start` threw. When the caller's context shuts down before the
// answer, the late callback posts nothing (as work awaited on a queue does).
template <typename T>
Task<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
    serial_queue_await::CallbackInitiation<T> initiation;
    auto operation =
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(start));
    std::optional<T> result = co_await std::move(operation);
    co_return std::move(*result);
}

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

// The same for work without a result (defined in the .cpp: see Task.h on inline coroutines).
Task<void> performOn(std::shared_ptr<SerialQueue> queue, std::function<void()> work);

} // namespace kestrova
