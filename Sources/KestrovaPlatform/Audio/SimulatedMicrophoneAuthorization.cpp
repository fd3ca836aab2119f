/*
 * Plays the system's microphone prompt. A request is answered from the current status or the
 * scripted answer, or parked until answerPrompt() settles it. Status, script and parked requests
 * share one mutex, while completions run later on the serial queue, outside that lock, so they may
 * call back into this object.
 */
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"

namespace kestrova {

SimulatedMicrophoneAuthorization::SimulatedMicrophoneAuthorization(CaptureAuthorizationStatus status)
    : status_(status) {}

// Waits while the members still exist, because a running completion may use them. Requests still
// parked are dropped without being called.
SimulatedMicrophoneAuthorization::~SimulatedMicrophoneAuthorization() { answers_.waitUntilIdle(); }

CaptureAuthorizationStatus SimulatedMicrophoneAuthorization::authorizationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void SimulatedMicrophoneAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        // Any other status, even one outside the enumeration, skips the prompt, and only
        // authorized counts as granted.
        if (status_ == CaptureAuthorizationStatus::notDetermined) {
            if (!scriptedAnswer_) {
                // Parked without an answer; setStatus() and setScriptedAnswer() do not release it.
                waiting_.push_back(std::move(completion));
                return;
            }
            // The answer becomes the status, so later requests no longer consult the script.
            status_ = *scriptedAnswer_ ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
        }
        granted = status_ == CaptureAuthorizationStatus::authorized;
    }
    deliver({std::move(completion)}, granted);
}

void SimulatedMicrophoneAuthorization::setStatus(CaptureAuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SimulatedMicrophoneAuthorization::setScriptedAnswer(std::optional<bool> granted) {
    std::lock_guard lock(mutex_);
    scriptedAnswer_ = granted;
}

void SimulatedMicrophoneAuthorization::answerPrompt(bool granted) {
    std::vector<std::function<void(bool)>> waiting;
    {
        std::lock_guard lock(mutex_);
        status_ = granted ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
        // Swapping under the lock takes each parked completion out exactly once, even when two
        // answers race.
        waiting.swap(waiting_);
    }
    deliver(std::move(waiting), granted);
}

std::size_t SimulatedMicrophoneAuthorization::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SimulatedMicrophoneAuthorization::waitingRequestCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void SimulatedMicrophoneAuthorization::waitUntilAnswersDelivered() { answers_.waitUntilIdle(); }

void SimulatedMicrophoneAuthorization::deliver(std::vector<std::function<void(bool)>> completions, bool granted) {
    for (auto& completion : completions) {
        // One queue entry per completion keeps the order of the requests.
        answers_.async([completion = std::move(completion), granted] {
            if (completion) completion(granted);
        });
    }
}

} // namespace kestrova
