#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

TaskHandle spawnTask(boost::asio::io_context& context, Task<void> body,
                     std::function<void(std::exception_ptr)> completion) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>();
    auto state = handle.state_;
    // The io_context destroys the task's frame, and this handler with it, when it is destroyed first: the task is
    // then over too, and the cancellation slot's handler points into freed memory.
    std::shared_ptr<void> over(nullptr, [state](void*) { state->finished = true; });
    auto finish = [state, over = std::move(over), completion = std::move(completion)](std::exception_ptr failure) {
        state->finished = true;
        if (completion) completion(failure);
    };
    // The body always starts on a later turn of the context, never inside spawnTask: a caller on the context's own
    // thread stores the handle before the body can run (and cancel or replace it), and a body that ends without
    // ever suspending cannot make the spawn's own final step throw out of the context's run loop.
    auto deferred = [](Task<void> inner) -> Task<void> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await std::move(inner);
    };
    boost::asio::co_spawn(context, deferred(std::move(body)),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
    return handle;
}

Task<bool> isCurrentTaskCancelled() {
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

Task<void> sleepFor(double seconds) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    timer.expires_at(delay::timerExpiryAfter(seconds));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace kestrova
