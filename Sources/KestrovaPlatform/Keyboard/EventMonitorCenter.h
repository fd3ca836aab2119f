// Application-level event monitors. A global monitor sees events sent to other applications and can only
// observe them; a local monitor sees events sent to this application's own windows and returns the event to pass
// on, or none to consume it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

struct EventMonitorToken {
    std::uint64_t value = 0;
    bool operator==(const EventMonitorToken&) const = default;
};

// Both handlers run on the main thread.
using GlobalEventMonitorHandler = std::function<void(const InputEvent&)>;
using LocalEventMonitorHandler = std::function<std::optional<InputEvent>(const InputEvent&)>;

class EventMonitorCenter {
public:
    virtual ~EventMonitorCenter() = default;
    virtual std::optional<EventMonitorToken> addGlobalMonitor(EventMask mask, GlobalEventMonitorHandler handler) = 0;
    virtual std::optional<EventMonitorToken> addLocalMonitor(EventMask mask, LocalEventMonitorHandler handler) = 0;
    virtual void removeMonitor(EventMonitorToken token) = 0;
};

} // namespace kestrova
