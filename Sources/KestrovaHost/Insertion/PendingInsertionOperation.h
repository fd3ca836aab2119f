// A handle to an asynchronous insertion step (a verified write waiting to read back, a copy probe waiting for the
// copy). Cancelling ends its wait at once: a verified write then reports cancellation, a probe goes on to its read.
// Main queue only; copies share the operation; a default handle refers to nothing.
#pragma once

#include <functional>
#include <memory>

#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class PendingInsertionOperation {
public:
    struct State {
        bool finished = false;
        bool cancelRequested = false;
        WorkItem wait;
        std::function<void()> onCancel;
    };

    PendingInsertionOperation() = default;
    explicit PendingInsertionOperation(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel() const {
        if (!state_ || state_->finished || state_->cancelRequested) return;
        state_->cancelRequested = true;
        state_->wait.cancel();
        if (auto onCancel = std::move(state_->onCancel)) {
            state_->onCancel = nullptr;
            onCancel();
        }
    }
    bool isFinished() const { return !state_ || state_->finished; }

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrova
