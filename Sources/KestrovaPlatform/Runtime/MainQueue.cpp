/*
 * Implements the main queue twice: over an io_context in real time, and over an ordered map in
 * virtual time. Cancelling only sets a flag shared through the WorkItem; both queues test it when
 * the work comes up. In the real queue, run() drives the handlers and calls the before-wait
 * observer between them. In the manual one, runNextDue() does the stepping for runUntilIdle() and
 * advanceTo(); mutex_ guards the entries and the clock but is not held while work runs.
 */
#include "KestrovaPlatform/Runtime/MainQueue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <vector>

#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/Delay.h"

namespace kestrova {
namespace asio = boost::asio;

namespace {

// Keeps a repeating timer alive between firings; stops when the work item is cancelled.
// `unobserved`, when set, is raised as each firing runs (the queue's mark of a handler its observer need not see).
struct RepeatingTimer : std::enable_shared_from_this<RepeatingTimer> {
    RepeatingTimer(asio::io_context& context, double intervalSeconds, WorkItem workItem, std::function<void()> work,
                   std::shared_ptr<bool> unobservedMark)
        : timer(context), interval(intervalSeconds), item(std::move(workItem)), fn(std::move(work)),
          unobserved(std::move(unobservedMark)) {}

    // The pending wait holds the only lasting reference, so returning without arming again frees
    // the timer. The expiry counts from now, after the work has run: a 1 s interval with 0.2 s of
    // work fires about every 1.2 s.
    void arm() {
        timer.expires_at(delay::timerExpiryAfter(interval));
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (self->unobserved) *self->unobserved = true;
            if (error || self->item.isCancelled()) return;
            self->fn();
            if (!self->item.isCancelled()) self->arm();
        });
    }

    asio::steady_timer timer;
    double interval;
    WorkItem item;
    std::function<void()> fn;
    std::shared_ptr<bool> unobserved;
};

} // namespace

AsioMainQueue::AsioMainQueue(asio::io_context& context) : context_(context) {}
AsioMainQueue::~AsioMainQueue() = default;

void AsioMainQueue::post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

WorkItem AsioMainQueue::postAfter(double seconds, std::function<void()> fn) {
    WorkItem item = WorkItem::make();
    if (seconds <= 0) {
        asio::post(context_, [item, work = std::move(fn)] {
            if (!item.isCancelled()) work();
        });
        return item;
    }
    // The handler owns the timer, because destroying a steady_timer cancels its wait and the work
    // would never run.
    auto timer = std::make_shared<asio::steady_timer>(context_, delay::timerExpiryAfter(seconds));
    timer->async_wait([timer, item, work = std::move(fn)](const boost::system::error_code& error) {
        if (!error && !item.isCancelled()) work();
    });
    return item;
}

WorkItem AsioMainQueue::scheduleRepeating(double interval, std::function<void()> fn) {
    return startRepeating(interval, std::move(fn), nullptr);
}

WorkItem AsioMainQueue::scheduleRepeatingUnobserved(double interval, std::function<void()> fn) {
    return startRepeating(interval, std::move(fn), unobservedHandlerRan_);
}

WorkItem AsioMainQueue::startRepeating(double interval, std::function<void()> fn, std::shared_ptr<bool> unobserved) {
    WorkItem item = WorkItem::make();
    if (!delay::isRepeatingInterval(interval)) return item;
    auto timer = std::make_shared<RepeatingTimer>(context_, interval, item, std::move(fn), std::move(unobserved));
    // Arming touches the timer, which belongs to the main thread.
    asio::post(context_, [timer] { timer->arm(); });
    return item;
}

double AsioMainQueue::uptime() const { return systemClock().uptime(); }

bool AsioMainQueue::isCurrent() const { return runningThread_.load() == std::this_thread::get_id(); }

void AsioMainQueue::run() {
    runningThread_.store(std::this_thread::get_id());
    // With the guard held, run_one() blocks on an empty context instead of returning 0, so it
    // returns 0 only once the context is stopped.
    auto guard = asio::make_work_guard(context_);
    std::size_t sinceObservation = 0;
    for (;;) {
        *unobservedHandlerRan_ = false;
        // What is ready runs first; the observer looks once before the queue would wait, not after every handler.
        if (context_.poll_one() == 0) {
            // The observer may post work; run_one() below then picks it up without waiting.
            if (sinceObservation > 0 && beforeWait_) beforeWait_();
            sinceObservation = 0;
            if (context_.run_one() == 0) break;
        }
        // Leaves the count as it is: after 3 ordinary handlers an unobserved firing keeps it at 3,
        // and the observer still runs before the next wait.
        if (*unobservedHandlerRan_) continue;
        if (++sinceObservation >= handlersBetweenObservations) {
            if (beforeWait_) beforeWait_();
            sinceObservation = 0;
        }
    }
    runningThread_.store(std::thread::id{});
}

void AsioMainQueue::stop() { context_.stop(); }

void AsioMainQueue::setBeforeWaitObserver(std::function<void()> observer) { beforeWait_ = std::move(observer); }

ManualMainQueue::ManualMainQueue(double startUptime) : now_(startUptime) {}

void ManualMainQueue::post(std::function<void()> fn) { postAfter(0.0, std::move(fn)); }

WorkItem ManualMainQueue::postAfter(double seconds, std::function<void()> fn) {
    WorkItem item = WorkItem::make();
    std::lock_guard lock(mutex_);
    const double due = now_ + delay::virtualDelay(seconds);
    const auto sequence = nextSequence_++;
    // The sequence breaks ties, so items due at the same instant run in the order they were
    // queued.
    entries_.emplace(std::make_pair(due, sequence), Entry{due, sequence, 0.0, item, std::move(fn)});
    return item;
}

WorkItem ManualMainQueue::scheduleRepeating(double interval, std::function<void()> fn) {
    WorkItem item = WorkItem::make();
    if (!delay::isRepeatingInterval(interval)) return item;
    std::lock_guard lock(mutex_);
    const double step = interval;
    const auto sequence = nextSequence_++;
    entries_.emplace(std::make_pair(now_ + step, sequence), Entry{now_ + step, sequence, step, item, std::move(fn)});
    return item;
}

double ManualMainQueue::uptime() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualMainQueue::isCurrent() const { return runningThread_.load() == std::this_thread::get_id(); }

bool ManualMainQueue::runNextDue(double limit) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        // Cancelled items are dropped without moving time.
        while (!entries_.empty() && entries_.begin()->second.item.isCancelled()) entries_.erase(entries_.begin());
        if (entries_.empty() || entries_.begin()->first.first > limit) return false;
        auto node = entries_.extract(entries_.begin());
        entry = std::move(node.mapped());
        // After a stall the due time may be past, and the clock must not go back: an item due at
        // 1002 with now_ at 1005 runs at 1005.
        if (entry.due > now_) now_ = entry.due;
        if (entry.interval > 0) {
            // Re-arm before running so the work can cancel its own timer.
            const auto sequence = nextSequence_++;
            // Counts from the due time, not from now_, so missed firings are made up: due at 1001
            // every 1 s with the clock at 1005, it runs five times, for 1001 to 1005. fn is copied
            // because this firing still needs its own.
            Entry next{entry.due + entry.interval, sequence, entry.interval, entry.item, entry.fn};
            entries_.emplace(std::make_pair(next.due, sequence), std::move(next));
        }
    }
    // The lock is released by now, since the work may post to this queue and std::mutex is not
    // recursive.
    runningThread_.store(std::this_thread::get_id());
    entry.fn();
    return true;
}

void ManualMainQueue::runUntilIdle() {
    double limit = uptime();
    while (runNextDue(limit)) {
    }
}

void ManualMainQueue::advance(double seconds) { advanceTo(uptime() + seconds); }

void ManualMainQueue::advanceTo(double target) {
    while (runNextDue(target)) {
    }
    // Items move the clock only to their own due times; this covers the rest of the way to the
    // target.
    std::lock_guard lock(mutex_);
    if (target > now_) now_ = target;
}

void ManualMainQueue::stall(double seconds) {
    std::lock_guard lock(mutex_);
    if (seconds > 0) now_ += seconds;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Cancelled entries stay in the map until they reach its front, so its size would count too
    // many.
    for (const auto& [key, entry] : entries_) {
        if (!entry.item.isCancelled()) ++count;
    }
    return count;
}

} // namespace kestrova
