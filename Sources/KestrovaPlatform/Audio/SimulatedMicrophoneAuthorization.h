// A scripted microphone authorisation. While the status is not determined, a request shows a "prompt": it is
// answered at once with the scripted answer when one is set, otherwise it waits until answerPrompt(). Answers
// arrive on the object's own serial queue, as the platform answers on a thread of its choosing.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "KestrovaPlatform/Audio/MicrophoneAuthorization.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

class SimulatedMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    explicit SimulatedMicrophoneAuthorization(
        CaptureAuthorizationStatus status = CaptureAuthorizationStatus::notDetermined);
    ~SimulatedMicrophoneAuthorization() override; // delivers nothing more; waits for answers in flight

    CaptureAuthorizationStatus authorizationStatus() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;

    // Any value, including ones outside the enumeration.
    void setStatus(CaptureAuthorizationStatus status);
    // The answer the user gives to the next prompts; none leaves prompts open.
    void setScriptedAnswer(std::optional<bool> granted);
    // The user answers the open prompt: the status becomes authorized or denied and every waiting request is told.
    void answerPrompt(bool granted);
    std::size_t requestCount() const;
    std::size_t waitingRequestCount() const;
    // Waits until every answer handed to the queue so far has been delivered.
    void waitUntilAnswersDelivered();

private:
    void deliver(std::vector<std::function<void(bool)>> completions, bool granted);

    mutable std::mutex mutex_;
    CaptureAuthorizationStatus status_;
    std::optional<bool> scriptedAnswer_;
    std::vector<std::function<void(bool)>> waiting_;
    std::size_t requests_ = 0;
    SerialQueue answers_{"com.kestrova.simulated-microphone-authorization"};
};

} // namespace kestrova
