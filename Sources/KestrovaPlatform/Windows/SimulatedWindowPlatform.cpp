/*
 * Plays windows, web views and save panels in memory, so tests can stand in for the user and the
 * page. The application's handlers and completions are stored, and run on the calling thread when
 * a test triggers the matching event. Waiting script evaluations and open save panels are answered
 * first in, first out.
 */
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"

namespace kestrova {

void SimulatedWindow::close() {
    const bool wasVisible = visible_;
    // The handler runs while the window still counts as visible; closing a hidden window does not
    // call it.
    if (wasVisible && closeHandler_) closeHandler_();
    visible_ = false;
}

bool SimulatedWindow::mouseDown(WindowPoint point) {
    if (dragZone_ && dragZone_(point)) {
        ++dragCount_;
        return true;
    }
    if (mouseDown_) mouseDown_(point);
    return false;
}

void SimulatedWebView::evaluateJavaScript(const std::string& script, std::function<void()> completion) {
    evaluatedScripts_.push_back(script);
    if (completesAtOnce_) {
        if (completion) completion();
        return;
    }
    pending_.push_back(std::move(completion));
}

void SimulatedWebView::completePendingEvaluations() {
    while (!pending_.empty()) {
        // Taken off the queue before it runs, so a completion may evaluate more scripts; those
        // that wait are finished by this same loop.
        std::function<void()> completion = std::move(pending_.front());
        pending_.pop_front();
        if (completion) completion();
    }
}

SimulatedWindowPlatform::SimulatedWindowPlatform()
    : screens_{ScreenInfo{1, "Simulated", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}} {}

std::shared_ptr<PlatformWindow> SimulatedWindowPlatform::makeWindow(const WindowConfiguration& configuration) {
    auto window = std::make_shared<SimulatedWindow>(configuration);
    windows_.push_back(window);
    return window;
}

std::shared_ptr<WebView> SimulatedWindowPlatform::makeWebView(PlatformWindow&, const WebViewConfiguration& configuration,
                                                              WebViewDelegate& delegate) {
    // The view keeps a reference to the delegate, which must outlive every event a test plays
    // through the view.
    auto view = std::make_shared<SimulatedWebView>(configuration, delegate);
    webViews_.push_back(view);
    return view;
}

void SimulatedWindowPlatform::runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                                           std::function<void(std::optional<std::filesystem::path>)> completion) {
    savePanels_.push_back({options, parent != nullptr});
    openPanels_.push_back(std::move(completion));
}

void SimulatedWindowPlatform::answerSavePanel(std::optional<std::filesystem::path> chosen) {
    if (openPanels_.empty()) return;
    auto completion = std::move(openPanels_.front());
    openPanels_.pop_front();
    if (completion) completion(std::move(chosen));
}

EventMonitorToken SimulatedWindowPlatform::addLocalKeyMonitor(LocalEventMonitorHandler handler) {
    // Numbers only grow and the map is sorted by them, so walking it gives the order in which
    // monitors were added.
    const std::uint64_t value = nextMonitor_++;
    keyMonitors_.emplace(value, std::move(handler));
    return {value};
}

bool SimulatedWindowPlatform::pressKey(SimulatedWindow& window, const InputEvent& event) {
    std::optional<InputEvent> current = event;
    // A handler may remove monitors (itself included): walk a copy of the keys.
    std::vector<std::uint64_t> order;
    for (const auto& [value, handler] : keyMonitors_) order.push_back(value);
    for (std::uint64_t value : order) {
        auto found = keyMonitors_.find(value);
        // Skips a monitor that an earlier handler removed; one added during the walk waits for the
        // next key.
        if (found == keyMonitors_.end()) continue;
        // A copy, since a handler that removes itself would otherwise destroy the function being
        // run.
        LocalEventMonitorHandler handler = found->second;
        current = handler(*current);
        if (!current) return false;
    }
    if (window.keyDownHandler()) window.keyDownHandler()(*current);
    return true;
}

} // namespace kestrova
