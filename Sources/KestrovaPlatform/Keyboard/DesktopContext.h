// What the shortcut log records about the desktop at a key event: the front application and the pointer.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

struct RunningApplicationInfo {
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    bool operator==(const RunningApplicationInfo&) const = default;
};

// Global screen coordinates, origin at the bottom left of the main screen.
struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

class DesktopContext {
public:
    virtual ~DesktopContext() = default;
    virtual std::optional<RunningApplicationInfo> frontmostApplication() const = 0;
    virtual ScreenPoint mouseLocation() const = 0;
};

} // namespace kestrova
