#include "KestrovaHost/Recognition/Internal/RecognizerTimerQueue.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "KestrovaPlatform/Base/OrphanedThreads.h"
#include "KestrovaPlatform/Runtime/Delay.h"

namespace kestrova::recognition {

namespace asio = boost::asio;

struct RecognizerTimerQueue::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> threadFinished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::size_t> pending{0};
    std::mutex mutex;
    std::vector<std::weak_ptr<RecognizerTimerQueue::Item>> items;
};

namespace {

class TimerItem final : public RecognizerTimerQueue::Item, public std::enable_shared_from_this<TimerItem> {
public:
    TimerItem(std::shared_ptr<RecognizerTimerQueue::Impl> queue, double interval, std::function<bool()> work)
        : queue_(std::move(queue)), timer_(queue_->io), interval_(interval), work_(std::move(work)) {
        queue_->pending.fetch_add(1);
    }

    void arm() {
        if (cancelled_.load()) return end();
        // A delay that never comes (NaN, infinite, beyond the clock) holds nothing while it waits for ever.
        const auto deadline = delay::deadlineAfter(interval_);
        if (!deadline) return end();
        timer_.expires_at(*deadline);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (error || self->cancelled_.load()) return self->end();
            if (!self->work_() || self->cancelled_.load()) return self->end();
            self->arm();
        });
    }

    // For an item that is never armed: it ends at once, before anyone else can see it.
    void endUnarmed() { end(); }

    void cancel() override {
        cancelled_.store(true);
        asio::post(queue_->io, [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    void end() {
        if (ended_) return;
        ended_ = true;
        work_ = nullptr; // drops what the work captured now, not when the timer object goes
        queue_->pending.fetch_sub(1);
    }

    std::shared_ptr<RecognizerTimerQueue::Impl> queue_;
    asio::steady_timer timer_;
    double interval_;
    std::function<bool()> work_;
    std::atomic<bool> cancelled_{false};
    bool ended_ = false;
};

} // namespace

RecognizerTimerQueue::RecognizerTimerQueue() : impl_(std::make_shared<Impl>()) {
    impl_->thread = std::thread([impl = impl_, finished = impl_->threadFinished]() mutable {
        impl->io.run();
        impl.reset();
        finished->store(true);
    });
}

RecognizerTimerQueue::~RecognizerTimerQueue() {
    // Cancelled timers complete at once, so the thread ends with no handler left holding an item.
    std::vector<std::weak_ptr<Item>> items;
    {
        std::lock_guard lock(impl_->mutex);
        items.swap(impl_->items);
    }
    for (const auto& weak : items) {
        if (auto item = weak.lock()) item->cancel();
    }
    asio::post(impl_->io, [impl = impl_] { impl->guard.reset(); });
    // Released on its own thread (from a timer's handler): joined later rather than left running.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        OrphanedThreads::adopt(std::move(impl_->thread), impl_->threadFinished);
    } else {
        impl_->thread.join();
    }
}

std::shared_ptr<RecognizerTimerQueue::Item> RecognizerTimerQueue::schedule(double seconds,
                                                                           std::function<void()> work) {
    return start(seconds, [work = std::move(work)] {
        work();
        return false;
    });
}

std::shared_ptr<RecognizerTimerQueue::Item> RecognizerTimerQueue::scheduleRepeating(double intervalSeconds,
                                                                                    std::function<bool()> work) {
    // Zero or less would re-arm at once for ever: the item is refused, as if it had been cancelled at once.
    if (!delay::isRepeatingInterval(intervalSeconds)) return start(INFINITY, nullptr);
    return start(intervalSeconds, std::move(work));
}

std::shared_ptr<RecognizerTimerQueue::Item> RecognizerTimerQueue::start(double seconds, std::function<bool()> work) {
    auto item = std::make_shared<TimerItem>(impl_, seconds, std::move(work));
    if (!delay::deadlineAfter(seconds)) {
        item->endUnarmed();
        return item;
    }
    {
        std::lock_guard lock(impl_->mutex);
        std::erase_if(impl_->items, [](const auto& weak) { return weak.expired(); });
        impl_->items.push_back(item);
    }
    asio::post(impl_->io, [item] { item->arm(); });
    return item;
}

std::size_t RecognizerTimerQueue::pendingCount() const { return impl_->pending.load(); }

} // namespace kestrova::recognition
