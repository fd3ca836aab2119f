// Cancellable coroutine tasks on the main queue's io_context. A long session step is a coroutine started with
// spawnTask; its TaskHandle cancels whatever the coroutine is awaiting (a timer, a socket operation), which then
// throws boost::system::system_error with operation_aborted inside the coroutine.
// Include only where coroutines are written: Asio headers are heavy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "KestrovaPlatform/Runtime/Delay.h"

namespace kestrova {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Cancels a spawned task; copies share the task. Use from the thread that runs the io_context.
class TaskHandle {
public:
    TaskHandle() = default;
    // Does nothing once the task has finished or its io_context has been destroyed.
    void cancel() const {
        if (state_ && !state_->finished) state_->signal.emit(boost::asio::cancellation_type::terminal);
    }
    // True when the task has finished, or will never finish because its io_context was destroyed.
    bool isFinished() const { return !state_ || state_->finished; }
    // Two handles are equal when they refer to the same task (a task tells whether a stored handle is still its own).
    friend bool operator==(const TaskHandle& left, const TaskHandle& right) { return left.state_ == right.state_; }

private:
    friend TaskHandle spawnTask(boost::asio::io_context&, Task<void>, std::function<void(std::exception_ptr)>);
    struct State {
        boost::asio::cancellation_signal signal;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
};

// The coroutines below are defined in Task.cpp: g++ emits the body of an inline coroutine in every file that includes
// its header, used or not.

// Starts `body` on `context`. `completion` (optional) runs on the context with the exception that ended the task,
// or null when it finished normally.
TaskHandle spawnTask(boost::asio::io_context& context, Task<void> body,
                     std::function<void(std::exception_ptr)> completion = {});

// True when the running task has been asked to stop; a task checks it before each step whose effect the user sees.
Task<bool> isCurrentTaskCancelled();

// Suspends the calling coroutine for `seconds` (NaN, infinite or out-of-range: until cancelled); throws
// operation_aborted when the task is cancelled meanwhile.
Task<void> sleepFor(double seconds);

} // namespace kestrova
