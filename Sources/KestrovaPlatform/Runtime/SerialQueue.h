// Serial queues: work items run one at a time, in order, on a shared thread pool. Used wherever a store or logger
// must run its operations one at a time without blocking its callers.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrova {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Waits for queued work to finish. Destroyed by its own work (the last owner released inside an item, or held
    // by one), it returns at once and the items still queued are dropped without running.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    // Queues fn and returns at once.
    void async(std::function<void()> fn);
    // Queues fn and waits until it has run. Must not be called from this queue's own work. Once the pool has stopped
    // (the process is exiting), returns without running fn when it had not started.
    void sync(std::function<void()> fn);
    // Waits until everything queued so far has run.
    void waitUntilIdle();
    // True when called from work running on this queue.
    bool isCurrent() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova
