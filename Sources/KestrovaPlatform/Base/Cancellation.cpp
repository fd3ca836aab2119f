#include "KestrovaPlatform/Base/Cancellation.h"

namespace kestrova {

void Cancellation::cancel() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

bool Cancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Cancellation::onCancel(std::function<void()> wake) {
    bool already = false;
    {
        std::lock_guard lock(mutex_);
        wake_ = wake;
        already = cancelled_;
    }
    if (already && wake) wake();
}

} // namespace kestrova
