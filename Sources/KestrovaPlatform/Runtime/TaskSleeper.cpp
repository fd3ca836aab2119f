/*
 * Suspends a coroutine either on a steady timer or until a main queue runs a delayed work item.
 * The queue wait moves the coroutine's completion handler into shared state that both the work
 * item and the cancellation slot reach; whichever runs first takes the handler out and posts it to
 * the coroutine's executor.
 */
#include "KestrovaPlatform/Runtime/TaskSleeper.h"

#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace kestrova {

namespace asio = boost::asio;

Task<void> SteadyTimerSleeper::sleep(double seconds) { co_await sleepFor(seconds); }

Task<void> MainQueueSleeper::sleep(double seconds) {
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [this, seconds, executor](auto handler) {
        using Handler = decltype(handler);
        // Whichever comes first, the queue's work item or the cancellation, completes the wait; the other finds
        // the handler gone.
        struct Pending {
            std::optional<Handler> handler;
            WorkItem item;
            asio::cancellation_slot slot;
        };
        auto pending = std::make_shared<Pending>();
        // Read before the next line moves from `handler`, which carries the slot.
        pending->slot = asio::get_associated_cancellation_slot(handler);
        pending->handler.emplace(std::move(handler));
        // The cancellation handler must not clear its own slot while it runs.
        auto complete = [pending, executor](boost::system::error_code error, bool fromSlot) {
            if (!pending->handler) return;
            Handler taken = std::move(*pending->handler);
            // A moved-from optional still holds a value, so this reset is what makes a second call
            // return at the check above.
            pending->handler.reset();
            if (!fromSlot && pending->slot.is_connected()) pending->slot.clear();
            // Posted, so the coroutine resumes on its own executor and not inside the queue's work
            // item or the signal's emit.
            asio::post(executor, [taken = std::move(taken), error]() mutable { std::move(taken)(error); });
        };
        if (pending->slot.is_connected()) {
            pending->slot.assign([pending, complete](asio::cancellation_type) {
                pending->item.cancel();
                complete(asio::error::operation_aborted, true);
            });
        }
        pending->item = queue_.postAfter(seconds, [complete] { complete({}, false); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

} // namespace kestrova
