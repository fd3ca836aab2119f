// Another application that runs on the desktop, as the workspace describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

struct RunningApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    // The application's bundle folder, when known.
    std::optional<std::string> bundlePath;
    bool operator==(const RunningApplication&) const = default;
};

} // namespace kestrova
