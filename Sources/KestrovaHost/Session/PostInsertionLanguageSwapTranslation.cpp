/*
 * Holds a result that is set once and can be awaited by several tasks. succeed(), fail() and
 * cancel() store the outcome, then finish() wakes the waiters by cancelling their timers, and
 * value() reads what was stored.
 */
#include "KestrovaHost/Session/PostInsertionLanguageSwapTranslation.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/Internal/LanguageSwapSupport.h"

namespace kestrova {

void PostInsertionLanguageSwapTranslation::succeed(std::string text) {
    if (finished_) return;
    text_ = std::move(text);
    finish();
}

void PostInsertionLanguageSwapTranslation::fail(std::exception_ptr error) {
    if (finished_) return;
    // A null error becomes a cancellation, so value() never finds a finished translation with
    // neither error nor text.
    error_ = error ? std::move(error)
                   : std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    finish();
}

void PostInsertionLanguageSwapTranslation::cancel() {
    if (finished_) return;
    error_ = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    finish();
}

void PostInsertionLanguageSwapTranslation::finish() {
    // Set before the timers are cancelled, because a resumed value() relies on it.
    finished_ = true;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;
    waiters.swap(waiters_);
    for (const auto& waiter : waiters) {
        if (auto timer = waiter.lock()) timer->cancel();
    }
}

Task<std::string> PostInsertionLanguageSwapTranslation::value() {
    auto self = shared_from_this();
    if (!finished_) {
        // The timer only serves as the wake-up: finish() cancels it, and so does a cancellation of this task.
        auto executor = co_await boost::asio::this_coro::executor;
        auto wakeUp = std::make_shared<boost::asio::steady_timer>(executor);
        wakeUp->expires_at(boost::asio::steady_timer::time_point::max());
        waiters_.push_back(wakeUp);
        boost::system::error_code ignored;
        co_await wakeUp->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        // Either kind of wake-up cancels the timer; if no outcome is stored, it was the awaiting
        // task that was cancelled.
        if (!finished_) rewriting::throwCancellation();
    }
    if (error_) std::rethrow_exception(error_);
    // Copied, not moved, so that other waiters and later calls get the text too.
    co_return *text_;
}

} // namespace kestrova
