// The windows, web views and panels of WindowPlatform played in memory: what the application showed, loaded,
// evaluated and revealed is recorded, and tests act as the user and the page (post a message, finish a
// navigation, end the web-content process, press a key, click, answer the save panel).
#pragma once

#include <deque>
#include <map>

#include "KestrovaPlatform/Windows/WindowPlatform.h"

namespace kestrova {

class SimulatedWindow final : public PlatformWindow {
public:
    explicit SimulatedWindow(WindowConfiguration configuration) : configuration_(std::move(configuration)) {
        frame_ = {0, 0, configuration_.contentSize.width, configuration_.contentSize.height};
    }

    void setTitle(const std::string& title) override { configuration_.title = title; }
    std::string title() const override { return configuration_.title; }
    ScreenRect frame() const override { return frame_; }
    ScreenSize contentSize() const override { return configuration_.contentSize; }
    void setFrameOrigin(ScreenPoint origin) override { frame_.x = origin.x; frame_.y = origin.y; }
    std::optional<ScreenInfo> screen() const override { return screen_; }
    void orderFrontAndMakeKey() override { visible_ = true; ++orderFrontCount_; }
    void close() override;
    bool isVisible() const override { return visible_; }
    void setCloseHandler(std::function<void()> handler) override { closeHandler_ = std::move(handler); }
    void setDragZone(std::function<bool(WindowPoint)> isInZone) override { dragZone_ = std::move(isInZone); }
    void setContentImage(std::shared_ptr<const drawing::Image> image) override { contentImage_ = std::move(image); }
    void setMouseDownHandler(std::function<void(WindowPoint)> handler) override { mouseDown_ = std::move(handler); }
    void setKeyDownHandler(std::function<void(const InputEvent&)> handler) override { keyDown_ = std::move(handler); }

    // The user: a left mouse-down at a window point. True when it started a window drag.
    bool mouseDown(WindowPoint point);
    // The user closes the window with its close button.
    void userClose() { close(); }
    // What the window sits on (tests place it).
    void setScreen(std::optional<ScreenInfo> screen) { screen_ = std::move(screen); }
    const WindowConfiguration& configuration() const { return configuration_; }
    int orderFrontCount() const { return orderFrontCount_; }
    int dragCount() const { return dragCount_; }
    const std::shared_ptr<const drawing::Image>& contentImage() const { return contentImage_; }
    const std::function<void(const InputEvent&)>& keyDownHandler() const { return keyDown_; }

private:
    WindowConfiguration configuration_;
    ScreenRect frame_;
    std::optional<ScreenInfo> screen_;
    bool visible_ = false;
    int orderFrontCount_ = 0;
    int dragCount_ = 0;
    std::function<void()> closeHandler_;
    std::function<bool(WindowPoint)> dragZone_;
    std::shared_ptr<const drawing::Image> contentImage_;
    std::function<void(WindowPoint)> mouseDown_;
    std::function<void(const InputEvent&)> keyDown_;
};

class SimulatedWebView final : public WebView {
public:
    SimulatedWebView(WebViewConfiguration configuration, WebViewDelegate& delegate)
        : configuration_(std::move(configuration)), delegate_(delegate) {}

    void loadHTMLString(const std::string& html) override { loadedHTML_.push_back(html); }
    void evaluateJavaScript(const std::string& script, std::function<void()> completion) override;
    void setLoadingCover(const WebViewLoadingCover& cover, double) override { cover_ = cover; }
    const WebViewLoadingCover& loadingCover() const { return cover_; }
    void setLoadingIndicatorFrame(std::shared_ptr<const drawing::Image> frame) override {
        indicatorFrame_ = std::move(frame);
        ++indicatorFrameCount_;
    }
    const std::shared_ptr<const drawing::Image>& loadingIndicatorFrame() const { return indicatorFrame_; }
    int loadingIndicatorFrameCount() const { return indicatorFrameCount_; }

    // The page: posts a message to the handler.
    void postMessage(const nlohmann::json& body, bool isMainFrame = true) {
        delegate_.didReceiveScriptMessage(body, isMainFrame);
    }
    void finishNavigation() { delegate_.didFinishNavigation(); }
    void failNavigation(const std::string& description) { delegate_.didFailNavigation(description); }
    void failProvisionalNavigation(const std::string& description) { delegate_.didFailProvisionalNavigation(description); }
    WebNavigationPolicy navigate(const WebNavigationAction& action) { return delegate_.decidePolicy(action); }
    void terminateWebContent() { delegate_.webContentProcessDidTerminate(); }

    // With false, evaluations wait for completePendingEvaluations(); with true (the default) each completes at once.
    void setCompletesEvaluationsAtOnce(bool atOnce) { completesAtOnce_ = atOnce; }
    // Completes the waiting evaluations in the order they were made.
    void completePendingEvaluations();

    const WebViewConfiguration& configuration() const { return configuration_; }
    const std::vector<std::string>& loadedHTML() const { return loadedHTML_; }
    const std::vector<std::string>& evaluatedScripts() const { return evaluatedScripts_; }

private:
    std::shared_ptr<const drawing::Image> indicatorFrame_;
    int indicatorFrameCount_ = 0;
    WebViewConfiguration configuration_;
    WebViewDelegate& delegate_;
    std::vector<std::string> loadedHTML_;
    std::vector<std::string> evaluatedScripts_;
    bool completesAtOnce_ = true;
    WebViewLoadingCover cover_{false, 0, {}, {}};
    std::deque<std::function<void()>> pending_;
};

class SimulatedWindowPlatform final : public WindowPlatform {
public:
    SimulatedWindowPlatform();

    std::shared_ptr<PlatformWindow> makeWindow(const WindowConfiguration& configuration) override;
    std::shared_ptr<WebView> makeWebView(PlatformWindow& window, const WebViewConfiguration& configuration,
                                         WebViewDelegate& delegate) override;
    std::vector<ScreenInfo> screens() const override { return screens_; }
    std::optional<ScreenInfo> mainScreen() const override {
        return screens_.empty() ? std::nullopt : std::optional<ScreenInfo>(screens_.front());
    }
    ScreenPoint mouseLocation() const override { return mouse_; }
    void runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override;
    void revealInFileBrowser(const std::filesystem::path& item) override { revealed_.push_back(item); }
    EventMonitorToken addLocalKeyMonitor(LocalEventMonitorHandler handler) override;
    void removeLocalKeyMonitor(EventMonitorToken token) override { keyMonitors_.erase(token.value); }

    // The user presses a key in `window`: local monitors first, in the order added; true when the event reached the
    // window (its key handler, or the page).
    bool pressKey(SimulatedWindow& window, const InputEvent& event);
    // The user answers the oldest open save panel.
    void answerSavePanel(std::optional<std::filesystem::path> chosen);

    void setScreens(std::vector<ScreenInfo> screens) { screens_ = std::move(screens); }
    void setMouseLocation(ScreenPoint point) { mouse_ = point; }

    struct SavePanelRecord {
        SavePanelOptions options;
        bool asSheet = false;
    };
    const std::vector<SavePanelRecord>& savePanels() const { return savePanels_; }
    std::size_t openSavePanelCount() const { return openPanels_.size(); }
    const std::vector<std::filesystem::path>& revealedItems() const { return revealed_; }
    std::size_t keyMonitorCount() const { return keyMonitors_.size(); }
    const std::vector<std::shared_ptr<SimulatedWindow>>& windows() const { return windows_; }
    const std::vector<std::shared_ptr<SimulatedWebView>>& webViews() const { return webViews_; }

private:
    std::vector<ScreenInfo> screens_;
    ScreenPoint mouse_;
    std::vector<std::shared_ptr<SimulatedWindow>> windows_;
    std::vector<std::shared_ptr<SimulatedWebView>> webViews_;
    std::vector<SavePanelRecord> savePanels_;
    std::deque<std::function<void(std::optional<std::filesystem::path>)>> openPanels_;
    std::vector<std::filesystem::path> revealed_;
    std::map<std::uint64_t, LocalEventMonitorHandler> keyMonitors_;
    std::uint64_t nextMonitor_ = 1;
};

} // namespace kestrova
