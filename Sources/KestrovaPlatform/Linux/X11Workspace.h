// The front application and activation on an X11 desktop. The front window is the root's _NET_ACTIVE_WINDOW, or
// the input focus when no window manager keeps that property; its _NET_WM_PID names the process. The application's
// identifier is the file id of its desktop entry when one is found (for example "org.xfce.mousepad"), else the
// executable's name; its name is the entry's Name, else the window class, else the executable's name; its path is
// the executable's. Activation sends a _NET_ACTIVE_WINDOW request to the window manager, or without one raises the
// window and gives it the input focus. Safe from any thread (one connection, used under a lock).
// What a process was found to be is kept while that process lives (its start time tells a reused process id
// apart): the lookup walks the window tree and reads every desktop entry, and the front application is asked for
// at every key event the shortcut sees. Only an answer read from one of the process's windows is kept; a process
// whose window has not mapped yet is looked up again next time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    struct KnownApplication {
        std::string startTime;
        RunningApplication application;
    };

    mutable std::mutex mutex_;
    linuxdesktop::DisplayConnection display_;
    mutable std::map<std::int32_t, KnownApplication> knownApplications_;
};

} // namespace kestrova
