// An audio input device as the settings page lists it, identified by its persistent UID.
#pragma once

#include <string>

namespace kestrova {

struct AudioInputDevice {
    // Shown for a device whose name the system does not give.
    static constexpr const char* kUnknownName = "Unknown Input Device";

    std::string uid;
    std::string name;
    bool isDefault = false;

    const std::string& id() const { return uid; }
    bool operator==(const AudioInputDevice&) const = default;
};

} // namespace kestrova
