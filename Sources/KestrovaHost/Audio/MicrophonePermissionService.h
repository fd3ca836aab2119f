// Reads and requests the microphone permission, and opens the microphone pane of the system's privacy settings.
#pragma once

#include <functional>
#include <memory>

#include "KestrovaCore/Audio/MicrophoneAuthorizationStatus.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/Audio/MicrophoneAuthorization.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"

namespace kestrova {

class MicrophonePermissionService final {
public:
    // The privacy-pane URLs, older form first.
    static constexpr const char* kMicrophonePaneURLs[] = {
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone",
    };

    explicit MicrophonePermissionService(
        std::shared_ptr<MicrophoneAuthorization> authorization = processMicrophoneAuthorization(),
        std::shared_ptr<WorkspaceURLOpener> opener = processWorkspaceURLOpener());

    MicrophoneAuthorizationStatus authorizationStatus() const;
    // `completion` gets the system's answer on whatever thread the system calls it; it is not moved elsewhere.
    void requestAccess(std::function<void(bool granted)> completion);
    // Opens the first pane URL that opens; false when neither does.
    bool openMicrophonePrivacySettings();

private:
    std::shared_ptr<MicrophoneAuthorization> authorization_;
    std::shared_ptr<WorkspaceURLOpener> opener_;
};

} // namespace kestrova
