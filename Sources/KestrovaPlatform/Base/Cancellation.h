// A cancellation flag shared between a caller and the workers running its operations (HTTP exchanges, child
// processes): the caller cancels, every worker is woken and ends its operation soon. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrova {

class Cancellation {
public:
    using WakeID = std::uint64_t;

    void cancel();
    bool isCancelled() const;
    // Called by a worker: `wake` runs on cancel() (at once when already cancelled). Several workers may share one
    // flag, each with its own wake-up; a worker that is done removes its own with the answered id.
    WakeID onCancel(std::function<void()> wake);
    void removeWake(WakeID id);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    WakeID nextID_ = 0;
    std::vector<std::pair<WakeID, std::function<void()>>> wakes_;
};

} // namespace kestrova
