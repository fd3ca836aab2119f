/*
 * Gives a capture failure a localised message, looked up on each call, and a fixed name.
 */
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {

VoiceInterfaceStringKey ScreenReplyCaptureError::messageKey(Case errorCase) {
    // The case's ordinal is added to the first key: noVisibleWindow, ordinal 2, gives the key two
    // places after errorScreenRecordingPermission. Reordering either enum would pair cases with
    // wrong messages.
    return static_cast<VoiceInterfaceStringKey>(static_cast<int>(VoiceInterfaceStringKey::errorScreenRecordingPermission) +
                                                static_cast<int>(errorCase));
}

std::string ScreenReplyCaptureError::errorDescription() const { return VoiceInterfaceStrings::text(messageKey(case_)); }

const char* ScreenReplyCaptureError::what() const noexcept {
    switch (case_) {
    case Case::screenRecordingPermissionRequired: return "screenRecordingPermissionRequired";
    case Case::noFrontmostApplication: return "noFrontmostApplication";
    case Case::noVisibleWindow: return "noVisibleWindow";
    case Case::captureFailed: return "captureFailed";
    case Case::noRecognizedText: return "noRecognizedText";
    case Case::noMouseRegionText: return "noMouseRegionText";
    }
    // Reached when case_ holds a value outside the enum.
    return "ScreenReplyCaptureError";
}

} // namespace kestrova
