#include "KestrovaPlatform/Runtime/SerialQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace kestrova {
namespace asio = boost::asio;

namespace {

std::atomic<bool> poolStopped{false};

// One pool for every serial queue of the process; a queue is a strand on it. At exit the pool stops and drops work
// not yet started; dropping it may destroy the last owner of a queue, whose destructor must then not wait for work
// that will never run.
struct SharedPool {
    asio::thread_pool pool{std::max(2u, std::min(8u, std::thread::hardware_concurrency()))};
    ~SharedPool() { poolStopped.store(true); } // before the pool's own destructor stops it
};

asio::thread_pool& sharedPool() {
    static SharedPool shared;
    return shared.pool;
}

thread_local const void* currentQueue = nullptr;

} // namespace

struct SerialQueue::Impl {
    explicit Impl(std::string name) : label(std::move(name)), strand(asio::make_strand(sharedPool())) {}

    std::string label;
    asio::strand<asio::thread_pool::executor_type> strand;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {}

SerialQueue::~SerialQueue() { waitUntilIdle(); }

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->pending;
    }
    asio::post(impl_->strand, [impl = impl_, work = std::move(fn)] {
        const void* previous = currentQueue;
        currentQueue = impl.get();
        try {
            work();
        } catch (...) {
            // Work items own their errors; one failing item must not stop the queue.
        }
        currentQueue = previous;
        std::lock_guard lock(impl->mutex);
        if (--impl->pending == 0) impl->idle.notify_all();
    });
}

void SerialQueue::sync(std::function<void()> fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::exception_ptr failure;
    async([&] {
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        done.set_value();
    });
    finished.wait();
    if (failure) std::rethrow_exception(failure);
}

void SerialQueue::waitUntilIdle() {
    if (isCurrent()) return;
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->pending == 0 || poolStopped.load(); });
}

bool SerialQueue::isCurrent() const { return currentQueue == impl_.get(); }

} // namespace kestrova
