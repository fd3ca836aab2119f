// A tray host for the launch benchmark: owns org.kde.StatusNotifierWatcher on the session bus and plays the host
// that shows the items, so a program's tray item can be timed until a user could open its menu.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::benchmarks {

// When a process's tray item was registered with the watcher, and when its menu first answered with its entries.
struct TrayItemReadiness {
    std::chrono::steady_clock::time_point registered;
    std::chrono::steady_clock::time_point menuReadable;
};

// The watcher and host run on a D-Bus connection and a thread of their own, from start() until destruction. For
// every item that registers, the host asks the item's bus name which process it is, reads the item's "Menu"
// property and calls com.canonical.dbusmenu GetLayout on that menu until the layout lists at least one entry with
// a label, looking again when the menu says its layout changed and every few milliseconds meanwhile.
class TrayHost {
public:
    // None, with `reason` set, when the session bus cannot be reached or another watcher owns the name.
    static std::unique_ptr<TrayHost> start(std::string& reason);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Waits until the process `pid` has a registered item with a readable menu; none after `timeout`.
    std::optional<TrayItemReadiness> waitForReadableMenu(pid_t pid, std::chrono::milliseconds timeout);

    struct State;

private:
    explicit TrayHost(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace kestrova::benchmarks
