// The system's microphone authorisation: the current status and the access request.
#pragma once

#include <functional>

namespace kestrova {

// The platform's raw status values; a platform may answer a value outside these.
enum class CaptureAuthorizationStatus : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

class MicrophoneAuthorization {
public:
    virtual ~MicrophoneAuthorization() = default;
    virtual CaptureAuthorizationStatus authorizationStatus() const = 0;
    // Asks for access; `completion` gets the answer on a thread of the platform's choosing, maybe later.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

} // namespace kestrova
