// The front application and activation on an X11 desktop. The front window is the root's _NET_ACTIVE_WINDOW, or
// the input focus when no window manager keeps that property; its _NET_WM_PID names the process. The application's
// identifier is the file id of its desktop entry when one is found (for example "org.xfce.mousepad"), else the
// executable's name; its name is the entry's Name, else the window class, else the executable's name; its path is
// the executable's. Activation sends a _NET_ACTIVE_WINDOW request to the window manager, or without one raises the
// window and gives it the input focus; it is done on the following thread below, and the caller waits for it at
// most `callDeadlineSeconds`. Safe from any thread.
// The front application is followed on a thread of its own with a second connection: it reads the front window
// again when the root's _NET_ACTIVE_WINDOW changes or the focus leaves the top-level window that holds it (the
// window manager's frame, or without one the focused window's top-level, whose focus events it selects), and
// looks the application up once per change. Asking for the front application or its process answers that reading
// and never waits on the server, so it may be asked at every key event the shortcut sees.
// What a process was found to be is kept while that process lives (its start time tells a reused process id
// apart): the lookup walks the window tree and reads every desktop entry. Only an answer read from one of the
// process's windows is kept; a process whose window has not mapped yet is looked up again next time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Linux/Internal/XEventThread.h"
#include "KestrovaPlatform/Workspace/Workspace.h"

namespace kestrova {

class X11Workspace final : public Workspace {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY).
    static std::unique_ptr<X11Workspace> connect(const char* displayName = nullptr);

    std::optional<RunningApplication> frontmostApplication() const override;
    bool activate(const RunningApplication& application) override;
    bool fileExists(const std::string& path) const override;

    static constexpr double callDeadlineSeconds = 1.0;

    ~X11Workspace() override;
    X11Workspace(const X11Workspace&) = delete;
    X11Workspace& operator=(const X11Workspace&) = delete;

    // The process id of the front window, when it names one. Answered from the following thread's last reading.
    std::optional<std::int32_t> frontmostProcessIdentifier() const;
    // The application whose process is `processIdentifier`, as frontmostApplication describes it.
    RunningApplication application(std::int32_t processIdentifier) const;

private:
    X11Workspace(linuxdesktop::DisplayConnection display, linuxdesktop::DisplayConnection watch);

    // `display` is used under `displayLock` when one is given (the shared connection), else by this thread alone.
    RunningApplication describe(std::int32_t processIdentifier, Display* display, std::mutex* displayLock) const;
    // On the following thread: reads the front window again and, when it changed, what it names.
    void readFront();
    // On the following thread: asks for the process's last top-level window to become the active one.
    bool activateNow(std::int32_t processIdentifier);

    struct KnownApplication {
        std::string startTime;
        RunningApplication application;
    };

    mutable std::mutex mutex_;
    linuxdesktop::DisplayConnection display_;
    mutable std::mutex knownMutex_;
    mutable std::map<std::int32_t, KnownApplication> knownApplications_; // under knownMutex_

    struct Front {
        Window window = None;
        std::optional<RunningApplication> application;
    };
    mutable std::mutex frontMutex_;
    Front front_; // under frontMutex_
    // The following thread's own.
    linuxdesktop::DisplayConnection watch_;
    Window watchedTopLevel_ = None;
    bool frontStale_ = true;
    std::unique_ptr<linuxdesktop::XEventThread> follower_; // last: stopped first
};

} // namespace kestrova
