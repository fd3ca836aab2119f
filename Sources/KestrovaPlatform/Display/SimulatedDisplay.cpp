/*
 * Plays the part of a desktop in memory, so overlay code can be driven and inspected without a
 * window system. A display creates its panels and keeps them, handing each the same bring-to-front
 * counter, from which the stacking order is worked out on demand. Pointer input takes two separate
 * paths: click() tells only the mouse-down monitors, while mouseDown(), mouseDragged() and
 * mouseUp() reach only panels. The press picks a target that the drags and the release then
 * follow, so they must come in that order.
 */
#include "KestrovaPlatform/Display/SimulatedDisplay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

namespace kestrova {

namespace {

// Window numbers of simulated panels stay clear of the small numbers simulated desktop windows use.
std::uint32_t nextPanelWindowNumber() {
    // Atomic and shared by the whole process, so panels of different displays also get distinct
    // numbers.
    static std::atomic<std::uint32_t> next{0x10000};
    return next++;
}

} // namespace

// Without a shared counter the panel counts on its own, and its stamps then say nothing about its
// order among other panels.
SimulatedPanel::SimulatedPanel(const ScreenRect& contentRect, std::uint32_t windowNumber,
                               std::shared_ptr<std::uint64_t> frontOrder)
    : frame_(contentRect), windowNumber_(windowNumber != 0 ? windowNumber : nextPanelWindowNumber()),
      frontOrder_(frontOrder ? std::move(frontOrder) : std::make_shared<std::uint64_t>(0)) {}

void SimulatedPanel::displayFrame(std::shared_ptr<const drawing::Image> frame) {
    if (!frame) return;
    lastFrame_ = std::move(frame);
    // Counted before writing, so the first file is number 1; frames shown while no folder is set
    // use up numbers too.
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
    auto panel = std::make_shared<SimulatedPanel>(contentRect, 0, frontOrder_);
    // This reference keeps the panel alive after the caller drops its own, which also keeps the
    // weak mouseTarget_ valid.
    panels_.push_back(panel);
    return panel;
}

DisplayPlatform::MonitorToken SimulatedDisplay::addMouseDownMonitor(MouseMonitorScope scope,
                                                                     MouseDownHandler handler) {
    // Tokens only count up, so a removed monitor's token is not handed out again.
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
    // A monitor removed by an earlier handler is still told of this click.
    for (const auto& handler : handlers) handler(location);
}

std::vector<std::shared_ptr<SimulatedPanel>> SimulatedDisplay::panelsBackToFront() const {
    std::vector<std::shared_ptr<SimulatedPanel>> visible;
    for (const auto& panel : panels_) {
        if (panel->isOnScreen()) visible.push_back(panel);
    }
    std::stable_sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
        if (a->level() != b->level()) return a->level() < b->level();
        return a->frontStamp() < b->frontStamp();
    });
    return visible;
}

void SimulatedDisplay::mouseDown(ScreenPoint location) {
    mouse_ = location;
    // Cleared first, so a press that hits no panel leaves no old target for later drags.
    mouseTarget_.reset();
    const auto ordered = panelsBackToFront();
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        if ((*it)->ignoresMouseEvents() || !(*it)->frame().contains(location)) continue;
        mouseTarget_ = *it;
        (*it)->deliverMouseEvent({PanelMouseEvent::Kind::down, location});
        return;
    }
}

void SimulatedDisplay::mouseDragged(ScreenPoint location) {
    mouse_ = location;
    auto target = mouseTarget_.lock();
    // A target that is hidden or ignores the mouse misses this drag but stays the target, so later
    // drags reach it once it takes the mouse again.
    if (target && target->isOnScreen() && !target->ignoresMouseEvents()) {
        target->deliverMouseEvent({PanelMouseEvent::Kind::dragged, location});
    }
}

void SimulatedDisplay::mouseUp(ScreenPoint location) {
    mouse_ = location;
    auto target = mouseTarget_.lock();
    // Dropped even when the release is not delivered, so the press ends here.
    mouseTarget_.reset();
    if (target && target->isOnScreen() && !target->ignoresMouseEvents()) {
        target->deliverMouseEvent({PanelMouseEvent::Kind::up, location});
    }
}

void SimulatedDisplay::drag(ScreenPoint from, ScreenPoint to, int steps) {
    mouseDown(from);
    // Zero or negative steps count as one, which also keeps the division below valid.
    const int count = std::max(steps, 1);
    for (int step = 1; step <= count; ++step) {
        // Starting at step 1 skips the press point: from (0, 0) to (100, 40) in 4 steps gives (25,
        // 10), (50, 20), (75, 30), (100, 40).
        const double t = static_cast<double>(step) / count;
        mouseDragged({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
    }
    mouseUp(to);
}

} // namespace kestrova
