/*
 * A one-way flag with a list of wake-ups. Flag and list change under one mutex, but wake-ups run
 * after it is released, so they may call isCancelled() or removeWake() without deadlock.
 */
#include "KestrovaPlatform/Base/Cancellation.h"

#include <algorithm>

namespace kestrova {

void Cancellation::cancel() {
    std::vector<std::pair<WakeID, std::function<void()>>> wakes;
    {
        std::lock_guard lock(mutex_);
        // Later calls stop here, so registered wake-ups run once.
        if (cancelled_) return;
        cancelled_ = true;
        // A copy, so that a wake-up removing itself does not disturb the loop below.
        wakes = wakes_;
    }
    for (const auto& [id, wake] : wakes) {
        if (wake) wake();
    }
}

bool Cancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

Cancellation::WakeID Cancellation::onCancel(std::function<void()> wake) {
    bool already = false;
    WakeID id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++nextID_;
        already = cancelled_;
        // Checked under the same lock as cancel(), so a wake-up is either in the list cancel()
        // copies or run below, never missed.
        if (!already) wakes_.emplace_back(id, wake);
    }
    if (already && wake) wake();
    return id;
}

void Cancellation::removeWake(WakeID id) {
    std::lock_guard lock(mutex_);
    std::erase_if(wakes_, [id](const auto& entry) { return entry.first == id; });
}

} // namespace kestrova
