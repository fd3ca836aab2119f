// Completions that end on another thread (an HTTP client's worker, say) and resume a handler on its own executor,
// such as a coroutine on the main queue's io_context. If that context is destroyed first (the application quit
// with the operation still away), the context drops the handler with itself and the late completion touches
// nothing of it; otherwise the handler is posted to its executor as usual.
// Include only where handlers are written: Asio headers are heavy.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kestrova {

namespace detail {

// The handlers of one execution context still waiting for a completion from another thread, shared with those
// completions so that they can tell whether the context still exists.
struct HandlersAway {
    std::mutex mutex;
    bool contextAlive = true;
    std::uint64_t nextKey = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> waiting;
};

// Added to each context that awaits such completions; the context's destruction shuts it down first, which drops
// the handlers still away while the context can still take what dropping them does.
class HandlersAwayService final : public boost::asio::execution_context::service {
public:
    using key_type = HandlersAwayService;
    explicit HandlersAwayService(boost::asio::execution_context& context);
    const std::shared_ptr<HandlersAway>& handlers() const { return handlers_; }

private:
    void shutdown() override;

    std::shared_ptr<HandlersAway> handlers_ = std::make_shared<HandlersAway>();
};

} // namespace detail

// Holds `handler` for one completion from another thread. Make it on the thread that runs the handler's executor
// (its context alive); call it once, from any thread, with the handler's arguments. Copies share the handler.
template <typename Handler>
class ContextBoundCompletion {
public:
    explicit ContextBoundCompletion(Handler handler) {
        // Tracking work keeps the context's run() going while the operation is away.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
        handlers_ = boost::asio::use_service<detail::HandlersAwayService>(context).handlers();
        auto entry = std::make_shared<Entry>(Entry{std::move(handler), std::move(executor)});
        std::lock_guard lock(handlers_->mutex);
        key_ = handlers_->nextKey++;
        handlers_->waiting.emplace(key_, std::move(entry));
    }

    template <typename... Args>
    void operator()(Args&&... args) const {
        std::lock_guard lock(handlers_->mutex);
        if (!handlers_->contextAlive) return;
        auto node = handlers_->waiting.extract(key_);
        if (node.empty()) return; // completed already
        auto entry = std::static_pointer_cast<Entry>(std::move(node.mapped()));
        boost::asio::post(entry->executor, [handler = std::move(entry->handler),
                                            arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            // The operation is over: its cancellation handler goes before the handler runs.
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::apply(std::move(handler), std::move(arguments));
        });
        // The entry (and its hold on the context) goes here, under the lock, so the context cannot be gone yet.
        entry.reset();
    }

private:
    using Executor = std::decay_t<decltype(boost::asio::prefer(
        boost::asio::get_associated_executor(std::declval<Handler&>()),
        boost::asio::execution::outstanding_work.tracked))>;
    struct Entry {
        Handler handler;
        Executor executor;
    };

    std::shared_ptr<detail::HandlersAway> handlers_;
    std::uint64_t key_ = 0;
};

} // namespace kestrova
