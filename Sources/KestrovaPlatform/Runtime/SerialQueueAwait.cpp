/*
 * Tracks the tasks whose answer is still outstanding, one list per execution context, so that the
 * context's shutdown can close them. Also lets work without a result go through the bool form of
 * performOn.
 */
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

#include <algorithm>

namespace kestrova::serial_queue_await {

boost::asio::execution_context::id PendingTasks::id;

PendingTasks::PendingTasks(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

bool PendingTasks::add(std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mutex_);
    if (shutDown_) return false;
    entries_.push_back(std::move(entry));
    return true;
}

void PendingTasks::remove(const Entry* entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [entry](const std::shared_ptr<Entry>& held) { return held.get() == entry; });
}

void PendingTasks::shutdown() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        // Emptied under the lock, so a remove() that comes later finds nothing to erase.
        entries.swap(entries_);
    }
    for (const auto& entry : entries) entry->close();
}

} // namespace kestrova::serial_queue_await

namespace kestrova {

Task<void> performOn(std::shared_ptr<SerialQueue> queue, std::function<void()> work) {
    // The template keeps its result in std::optional<T>, which cannot hold void, so the wrapper
    // returns true.
    std::function<bool()> wrapped = [work = std::move(work)] {
        work();
        return true;
    };
    Task<bool> operation = performOn<bool>(std::move(queue), std::move(wrapped));
    co_await std::move(operation);
}

} // namespace kestrova
