// The system's audio input devices and the user's chosen one, kept as a device UID in user defaults. Holds no state
// of its own; device reads go through the audio hardware and never report failures (an unreadable device is left
// out, an unreadable list is empty).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Audio/AudioInputDevice.h"
#include "KestrovaCore/Audio/AudioInputDevicePolicy.h"
#include "KestrovaPlatform/Audio/AudioHardware.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct AudioInputDeviceStore {
    static constexpr std::string_view systemDefaultSelectionID = AudioInputDevicePolicy::kSystemDefaultSelectionID;
    static constexpr const char* selectedDeviceUIDKey = "Kestrova.audioInputDeviceUID";

    // Input-capable devices with a readable UID, the default first, then by name in the locale's order.
    static std::vector<AudioInputDevice> availableDevices(
        const AudioHardware& hardware = *systemAudioHardware(),
        const std::string& localeIdentifier = systemLocale()->currentLocaleIdentifier());

    // The device to show as active: the stored choice when it is listed, else the default, else the first.
    static std::optional<AudioInputDevice> activeDevice(
        const UserDefaults& defaults = *standardUserDefaults(), const AudioHardware& hardware = *systemAudioHardware(),
        const std::string& localeIdentifier = systemLocale()->currentLocaleIdentifier());

    // The stored UID, or none when absent or blank.
    static std::optional<std::string> selectedDeviceUID(const UserDefaults& defaults);
    // Stores the trimmed UID; none, blank or the system-default id remove the key.
    static void setSelectedDeviceUID(const std::optional<std::string>& uid, UserDefaults& defaults);

    // None: the system default input device. A UID: the first device with exactly that UID, when it has input
    // channels (later devices with the same UID are not tried).
    static std::optional<AudioDeviceID> deviceID(const std::optional<std::string>& uid,
                                                 const AudioHardware& hardware = *systemAudioHardware());
};

} // namespace kestrova
