/*
 * Puts the platform's microphone authorization and URL opener behind one service that speaks the
 * core's own status type. No status is cached, so each read asks the authorization object again
 * and a request needs no follow-up here.
 */
#include "KestrovaHost/Audio/MicrophonePermissionService.h"

namespace kestrova {

MicrophonePermissionService::MicrophonePermissionService(std::shared_ptr<MicrophoneAuthorization> authorization,
                                                         std::shared_ptr<WorkspaceURLOpener> opener)
    : authorization_(std::move(authorization)), opener_(std::move(opener)) {}

MicrophoneAuthorizationStatus MicrophonePermissionService::authorizationStatus() const {
    // There is no default label, so compilers that check enum switches can point out an enumerator
    // added later.
    switch (authorization_->authorizationStatus()) {
    case CaptureAuthorizationStatus::authorized: return MicrophoneAuthorizationStatus::authorized;
    case CaptureAuthorizationStatus::denied: return MicrophoneAuthorizationStatus::denied;
    case CaptureAuthorizationStatus::notDetermined: return MicrophoneAuthorizationStatus::notDetermined;
    case CaptureAuthorizationStatus::restricted: return MicrophoneAuthorizationStatus::restricted;
    }
    return MicrophoneAuthorizationStatus::unknown; // a status this build does not know
}

void MicrophonePermissionService::requestAccess(std::function<void(bool granted)> completion) {
    authorization_->requestAccess(std::move(completion));
}

bool MicrophonePermissionService::openMicrophonePrivacySettings() {
    // The first URL the opener accepts ends the loop, so the second form is tried only after the
    // first has failed.
    for (const char* url : kMicrophonePaneURLs) {
        if (opener_->openURL(url)) return true;
    }
    return false;
}

} // namespace kestrova
