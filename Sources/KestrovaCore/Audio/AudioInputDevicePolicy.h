// Pure rules of the input-device choice: the order of the device list and how the chosen UID is stored, read
// back and resolved to the device shown as active. No I/O; the store in the host layer supplies the readings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Audio/AudioInputDevice.h"

namespace kestrova {

struct AudioInputDevicePolicy {
    // The settings page's id of the system-default entry; it is never stored.
    static constexpr std::string_view kSystemDefaultSelectionID = "__system_default__";

    // Default device first; then by the locale's standard name order (digits by numeric value); equal names keep
    // the given (system) order.
    static std::vector<AudioInputDevice> sorted(std::vector<AudioInputDevice> devices,
                                                const std::string& localeIdentifier);

    // The text to store for a choice, or none when the key is to be removed (none, blank, or exactly the
    // system-default id after trimming).
    static std::optional<std::string> storedValue(const std::optional<std::string>& uid);

    // The choice read back from a stored text: none when absent or blank, otherwise the text as stored.
    static std::optional<std::string> selection(const std::optional<std::string>& stored);

    // The device with exactly the stored UID; otherwise the default device; otherwise the first; none for no
    // devices.
    static std::optional<AudioInputDevice> activeDevice(const std::vector<AudioInputDevice>& devices,
                                                        const std::optional<std::string>& selectedUID);
};

} // namespace kestrova
