// The host-name probe of one connection attempt: answered once by the probe's thread, read once by the readiness
// watchdog, which waits for the answer when it fires first.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace kestrova::recognition {

struct HostResolutionState {
    using Waiter = std::function<void(std::optional<bool>)>;

    void answer(std::optional<bool> value) {
        Waiter waiter;
        {
            std::lock_guard guard(mutex);
            if (answered || cancelled) return;
            answered = value;
            waiter = std::move(pendingWaiter);
        }
        if (waiter) waiter(value);
    }

    // Calls `waiter` with the answer: at once when it is in, else when it comes (never after cancel()).
    void whenAnswered(Waiter waiter) {
        std::optional<bool> value;
        {
            std::lock_guard guard(mutex);
            if (cancelled) return;
            if (!answered) {
                pendingWaiter = std::move(waiter);
                return;
            }
            value = *answered;
        }
        waiter(value);
    }

    void cancel() {
        std::lock_guard guard(mutex);
        cancelled = true;
        pendingWaiter = nullptr;
    }

private:
    std::mutex mutex;
    std::optional<std::optional<bool>> answered;
    Waiter pendingWaiter;
    bool cancelled = false;
};

} // namespace kestrova::recognition
