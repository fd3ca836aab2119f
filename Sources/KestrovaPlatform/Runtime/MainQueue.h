// The main queue: the one thread where session state lives. Work is posted to it; delayed and repeating work can
// be cancelled. AsioMainQueue runs on a real io_context; ManualMainQueue runs on virtual time for tests, so timing
// behaviour (gesture windows, auto-hide delays, refresh loops) is tested without sleeping.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace kestrova {

// A handle to posted work. Cancelling before the work runs keeps it from running; cancelling a repeating timer
// stops further firings. Copies share the same state; a default handle refers to nothing.
class WorkItem {
public:
    WorkItem() = default;
    static WorkItem make() { WorkItem item; item.cancelled_ = std::make_shared<std::atomic<bool>>(false); return item; }
    void cancel() const { if (cancelled_) cancelled_->store(true); }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }
    bool isValid() const { return cancelled_ != nullptr; }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs fn on the main queue after the currently queued work. Safe to call from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn once after `seconds` unless cancelled first; NaN, infinite or out-of-range delays never fire. Safe to
    // call from any thread.
    virtual WorkItem postAfter(double seconds, std::function<void()> fn) = 0;
    // Runs fn every `interval` seconds (first after one interval) until cancelled. An interval of zero or less, NaN,
    // infinite or out of range never fires.
    virtual WorkItem scheduleRepeating(double interval, std::function<void()> fn) = 0;
    // The same, for work that changes nothing the real queue's before-wait observer watches: on Linux the observer
    // looks for GLib sources the main thread attached or made ready, so neither the work nor anything it calls may
    // do that (no GTK or GDK call, no idle or timeout source). The real queue does not look again after such a
    // firing alone (see AsioMainQueue::setBeforeWaitObserver).
    virtual WorkItem scheduleRepeatingUnobserved(double interval, std::function<void()> fn) {
        return scheduleRepeating(interval, std::move(fn));
    }
    // Seconds on this queue's clock (the system uptime for the real queue, virtual time for the manual one).
    virtual double uptime() const = 0;
    // True when called on the thread that runs this queue.
    virtual bool isCurrent() const = 0;

    WorkItem postCancellable(std::function<void()> fn) { return postAfter(0.0, std::move(fn)); }
};

// The real main queue over an io_context that the main thread runs.
class AsioMainQueue final : public MainQueue {
public:
    explicit AsioMainQueue(boost::asio::io_context& context);
    ~AsioMainQueue() override;

    void post(std::function<void()> fn) override;
    WorkItem postAfter(double seconds, std::function<void()> fn) override;
    WorkItem scheduleRepeating(double interval, std::function<void()> fn) override;
    WorkItem scheduleRepeatingUnobserved(double interval, std::function<void()> fn) override;
    double uptime() const override;
    bool isCurrent() const override;

    boost::asio::io_context& context() { return context_; }
    // Runs the io_context on the calling thread until it runs out of work or is stopped.
    void run();
    void stop();
    // Called on the queue's thread once the handlers that were ready together have run (timers, posts, sockets,
    // coroutine steps alike), before run() waits for more; while handlers keep becoming ready, after every
    // `handlersBetweenObservations` of them. Not called when no handler ran since the last call; the firings of
    // scheduleRepeatingUnobserved work do not count as handlers here. Empty for none. Set it on the queue's thread.
    void setBeforeWaitObserver(std::function<void()> observer);
    static constexpr std::size_t handlersBetweenObservations = 16;

private:
    WorkItem startRepeating(double interval, std::function<void()> fn, std::shared_ptr<bool> unobserved);

    boost::asio::io_context& context_;
    std::function<void()> beforeWait_;
    // Raised by an unobserved firing as it runs; run() clears it before each handler and reads it after.
    std::shared_ptr<bool> unobservedHandlerRan_ = std::make_shared<bool>(false);
    std::atomic<std::thread::id> runningThread_{};
};

// Virtual time. Nothing runs until the test calls runUntilIdle() or advance(). Posting is thread-safe; running
// happens on the calling thread, which then counts as the main thread.
class ManualMainQueue final : public MainQueue {
public:
    explicit ManualMainQueue(double startUptime = 1000.0);

    void post(std::function<void()> fn) override;
    WorkItem postAfter(double seconds, std::function<void()> fn) override;
    WorkItem scheduleRepeating(double interval, std::function<void()> fn) override;
    double uptime() const override;
    bool isCurrent() const override;

    // Runs all work due at the current virtual time, including work that it posts for now.
    void runUntilIdle();
    // Moves virtual time forward, running every item in time order at its due time.
    void advance(double seconds);
    // Advances to the given uptime (no-op when it is in the past).
    void advanceTo(double uptime);
    // The main thread was busy elsewhere for `seconds`: time moves on and nothing runs; what fell due meanwhile runs
    // late, in due order, at the next runUntilIdle() or advance().
    void stall(double seconds);
    // Number of pending (not cancelled) items.
    std::size_t pendingCount() const;

private:
    struct Entry {
        double due;
        std::uint64_t sequence;
        double interval; // 0 = one-shot
        WorkItem item;
        std::function<void()> fn;
    };
    bool runNextDue(double limit);

    mutable std::mutex mutex_;
    double now_;
    std::uint64_t nextSequence_ = 0;
    std::multimap<std::pair<double, std::uint64_t>, Entry> entries_;
    std::atomic<std::thread::id> runningThread_{};
};

} // namespace kestrova
