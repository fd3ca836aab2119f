#include "KestrovaPlatform/Runtime/SerialQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "KestrovaPlatform/Base/OpenSSLLifetime.h"

namespace kestrova {
namespace asio = boost::asio;

namespace {

std::atomic<bool> poolStopped{false};

// Every live queue, so that the pool's stop can wake whoever waits for one of them.
struct QueueRegistry {
    std::mutex mutex;
    std::set<SerialQueue::Impl*> queues;
};
QueueRegistry& registry() {
    static auto* shared = new QueueRegistry; // never destroyed: queues may outlive static destruction
    return *shared;
}

void wakeEveryWaiter();

// One pool for every serial queue of the process; a queue is a strand on it. At exit the pool stops and drops work
// not yet started; dropping it may destroy the last owner of a queue, whose destructor must then not wait for work
// that will never run, and anyone already waiting for such work (possibly a pool thread the stop must join) is woken.
// The pool object itself is never destroyed: a strand locks a mutex its pool owns, and queues are still used and
// destroyed after that point (by objects of static storage destroyed later), so destroying it would leave them
// locking freed memory. Work handed to a queue after the stop never runs.
class SharedPool final : public asio::thread_pool {
public:
    using asio::thread_pool::thread_pool;

    // What destroying the pool would do, without freeing what the queues still use.
    void stopJoinAndDropWork() {
        stop();
        join();
        shutdown();
    }
};

struct PoolStopAtExit {
    SharedPool* pool;
    ~PoolStopAtExit() {
        poolStopped.store(true);
        wakeEveryWaiter();
        pool->stopJoinAndDropWork();
    }
};

SharedPool* makePool() {
    // The pool's work uses OpenSSL (the stores' encryption and digests): its exit hook must come after the pool's
    // stop, so the threads end while their OpenSSL state can still be freed and none of them meets freed state.
    openssl::initialiseCore();
    return new SharedPool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
}

asio::thread_pool& sharedPool() {
    static auto* pool = makePool();
    static PoolStopAtExit stopAtExit{pool};
    return *pool;
}

thread_local const void* currentQueue = nullptr;

} // namespace

struct SerialQueue::Impl {
    explicit Impl(std::string name) : label(std::move(name)), strand(asio::make_strand(sharedPool())) {
        std::lock_guard lock(registry().mutex);
        registry().queues.insert(this);
    }
    ~Impl() {
        std::lock_guard lock(registry().mutex);
        registry().queues.erase(this);
    }

    std::string label;
    asio::strand<asio::thread_pool::executor_type> strand;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;
    // The queue was destroyed by its own work: what is still queued would run against freed owners.
    bool dropRemaining = false;
};

namespace {
void wakeEveryWaiter() {
    std::lock_guard lock(registry().mutex);
    for (SerialQueue::Impl* queue : registry().queues) {
        std::lock_guard queueLock(queue->mutex);
        queue->idle.notify_all();
    }
}
} // namespace

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {}

SerialQueue::~SerialQueue() {
    // Destroyed on its own strand (its last owner let go inside one of its items, or an item held it): waiting
    // would wait for itself, and running the rest would touch what the owner freed.
    if (isCurrent()) {
        std::lock_guard lock(impl_->mutex);
        impl_->dropRemaining = true;
        return;
    }
    waitUntilIdle();
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->pending;
    }
    asio::post(impl_->strand, [impl = impl_, work = std::move(fn)]() mutable {
        bool drop;
        {
            std::lock_guard lock(impl->mutex);
            drop = impl->dropRemaining;
        }
        const void* previous = currentQueue;
        currentQueue = impl.get();
        if (!drop) {
            try {
                work();
            } catch (...) {
                // Work items own their errors; one failing item must not stop the queue.
            }
        }
        // What the item captured may be the queue's last owner: it goes while this still counts as the queue's
        // own strand.
        work = nullptr;
        currentQueue = previous;
        std::lock_guard lock(impl->mutex);
        if (--impl->pending == 0) impl->idle.notify_all();
    });
}

void SerialQueue::sync(std::function<void()> fn) {
    struct Call {
        bool started = false;
        bool finished = false;
        bool abandoned = false;
        std::exception_ptr failure;
    };
    auto call = std::make_shared<Call>();
    async([impl = impl_, call, work = std::move(fn)] {
        {
            std::lock_guard lock(impl->mutex);
            if (call->abandoned) return;
            call->started = true;
        }
        try {
            work();
        } catch (...) {
            call->failure = std::current_exception();
        }
        std::lock_guard lock(impl->mutex);
        call->finished = true;
        impl->idle.notify_all();
    });
    std::unique_lock lock(impl_->mutex);
    // The pool's stop drops items not yet started: waiting for this one would wait forever (and, on a pool thread,
    // keep the stopping pool from joining it). An item already running is waited for, since it may use the caller's
    // state.
    impl_->idle.wait(lock, [&] { return call->finished || (poolStopped.load() && !call->started); });
    if (!call->finished) {
        call->abandoned = true;
        return;
    }
    if (call->failure) std::rethrow_exception(call->failure);
}

void SerialQueue::waitUntilIdle() {
    if (isCurrent()) return;
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->pending == 0 || poolStopped.load(); });
}

bool SerialQueue::isCurrent() const { return currentQueue == impl_.get(); }

} // namespace kestrova
