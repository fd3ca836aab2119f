// The running applications of the desktop: which one is in front, bringing one to the front, and whether a path
// exists inside another application's bundle. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>

#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova {

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // Brings the application to the front (no options); false when it could not be activated.
    virtual bool activate(const RunningApplication& application) = 0;
    virtual bool fileExists(const std::string& path) const = 0;
};

} // namespace kestrova
