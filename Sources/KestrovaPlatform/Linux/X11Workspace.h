// The front application and activation on an X11 desktop. The front window is the root's _NET_ACTIVE_WINDOW, or
// the input focus when no window manager keeps that property; its _NET_WM_PID names the process. The application's
// identifier is the file id of its desktop entry when one is found (for example "org.xfce.mousepad"), else the
// executable's name; its name is the entry's Name, else the window class, else the executable's name; its path is
// the executable's. Activation sends a _NET_ACTIVE_WINDOW request to the window manager, or without one raises the
// window and gives it the input focus. Safe from any thread (one connection, used under a lock).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Workspace/Workspace.h"

namespace kestrova {

class X11Workspace final : public Workspace {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY).
    static std::unique_ptr<X11Workspace> connect(const char* displayName = nullptr);

    std::optional<RunningApplication> frontmostApplication() const override;
    bool activate(const RunningApplication& application) override;
    bool fileExists(const std::string& path) const override;

    // The process id of the front window, when it names one.
    std::optional<std::int32_t> frontmostProcessIdentifier() const;
    // The application whose process is `processIdentifier`, as frontmostApplication describes it.
    RunningApplication application(std::int32_t processIdentifier) const;

private:
    explicit X11Workspace(linuxdesktop::DisplayConnection display);

    mutable std::mutex mutex_;
    linuxdesktop::DisplayConnection display_;
};

} // namespace kestrova
