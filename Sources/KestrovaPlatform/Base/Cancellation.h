// A cancellation flag shared between a caller and the worker running its operation (an HTTP exchange, a child
// process): the caller cancels, the worker is woken and ends the operation soon. Thread-safe.
#pragma once

#include <functional>
#include <mutex>

namespace kestrova {

class Cancellation {
public:
    void cancel();
    bool isCancelled() const;
    // Called by the worker: `wake` runs on cancel() (at once when already cancelled); an empty function
    // unregisters.
    void onCancel(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> wake_;
};

} // namespace kestrova
