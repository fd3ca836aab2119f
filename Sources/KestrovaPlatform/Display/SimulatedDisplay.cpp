#include "KestrovaPlatform/Display/SimulatedDisplay.h"

namespace kestrova {

SimulatedDisplay::SimulatedDisplay()
    : SimulatedDisplay({ScreenInfo{1, "Built-in Display", {0, 0, 1440, 900}, {0, 0, 1440, 875}}}) {}

SimulatedDisplay::SimulatedDisplay(std::vector<ScreenInfo> screens) : screens_(std::move(screens)) {
    if (!screens_.empty()) mouse_ = {screens_.front().frame.midX(), screens_.front().frame.midY()};
}

std::shared_ptr<DisplayPanel> SimulatedDisplay::makePanel(const ScreenRect& contentRect) {
    auto panel = std::make_shared<SimulatedPanel>(contentRect);
    panels_.push_back(panel);
    return panel;
}

DisplayPlatform::MonitorToken SimulatedDisplay::addMouseDownMonitor(MouseMonitorScope scope,
                                                                     MouseDownHandler handler) {
    const auto token = nextToken_++;
    monitors_.emplace(token, Monitor{scope, std::move(handler)});
    return token;
}

void SimulatedDisplay::removeMouseDownMonitor(MonitorToken token) { monitors_.erase(token); }

void SimulatedDisplay::click(ScreenPoint location, MouseMonitorScope deliveredTo) {
    mouse_ = location;
    // A handler may remove monitors; call a snapshot of the ones installed at the click.
    std::vector<MouseDownHandler> handlers;
    for (const auto& [token, monitor] : monitors_) {
        if (monitor.scope == deliveredTo) handlers.push_back(monitor.handler);
    }
    for (const auto& handler : handlers) handler(location);
}

} // namespace kestrova
