/*
 * Orders microphones for a list and carries a chosen UID through its stages: text to store, choice
 * read back, device in use. The functions share no state, and an absent UID means "no explicit
 * choice" at each stage.
 */
#include "KestrovaCore/Audio/AudioInputDevicePolicy.h"

#include <algorithm>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::vector<AudioInputDevice> AudioInputDevicePolicy::sorted(std::vector<AudioInputDevice> devices,
                                                             const std::string& localeIdentifier) {
    std::stable_sort(devices.begin(), devices.end(), [&](const AudioInputDevice& a, const AudioInputDevice& b) {
        // The flag decides only when it differs, so the comparison stays a valid ordering even if
        // several devices, or none, are marked as default.
        if (a.isDefault != b.isDefault) return a.isDefault;
        return text::localizedStandardCompare(a.name, b.name, localeIdentifier) < 0;
    });
    return devices;
}

std::optional<std::string> AudioInputDevicePolicy::storedValue(const std::optional<std::string>& uid) {
    if (!uid) return std::nullopt;
    std::string value = text::trimmed(*uid);
    // The trimmed text is compared, so the system-default id with blanks around it also yields
    // none.
    if (value.empty() || value == kSystemDefaultSelectionID) return std::nullopt;
    return value;
}

std::optional<std::string> AudioInputDevicePolicy::selection(const std::optional<std::string>& stored) {
    if (!stored || text::trimmed(*stored).empty()) return std::nullopt;
    return stored;
}

std::optional<AudioInputDevice> AudioInputDevicePolicy::activeDevice(const std::vector<AudioInputDevice>& devices,
                                                                     const std::optional<std::string>& selectedUID) {
    if (selectedUID) {
        const auto chosen = std::find_if(devices.begin(), devices.end(),
                                         [&](const AudioInputDevice& device) { return device.uid == *selectedUID; });
        // A UID without a match, for example that of an unplugged device, falls through to the
        // default rather than returning none.
        if (chosen != devices.end()) return *chosen;
    }
    const auto fallback = std::find_if(devices.begin(), devices.end(),
                                       [](const AudioInputDevice& device) { return device.isDefault; });
    if (fallback != devices.end()) return *fallback;
    if (!devices.empty()) return devices.front();
    return std::nullopt;
}

} // namespace kestrova
