#include "KestrovaPlatform/Display/SimulatedDisplay.h"

#include <cstdio>
#include <exception>

namespace kestrova {

void SimulatedPanel::displayFrame(std::shared_ptr<const drawing::Image> frame) {
    if (!frame) return;
    lastFrame_ = std::move(frame);
    ++frameCount_;
    if (!frameFolder_) return;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(frameCount_));
    try {
        std::filesystem::create_directories(*frameFolder_);
        lastFrame_->writePNG(*frameFolder_ / name);
    } catch (const std::exception&) {
        // The frame still shows; only its copy on disk is missing.
        ++frameWriteFailures_;
    }
}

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
