// What the settings and welcome windows ask of the desktop: ordinary windows that can become key and report their
// closing, a web view inside a window (an HTML string loaded without base URL, one user script at document start
// in the main frame, one script message handler, script evaluation with a completion, a navigation policy, notice
// when the web-content process ends), the save panel, revealing a file in the file browser, the screens and the
// pointer, and key monitors local to this application's windows. SimulatedWindowPlatform plays them in tests;
// the GTK/WebKitGTK implementation shows real windows. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Keyboard/EventMonitorCenter.h"

namespace kestrova {

struct WindowConfiguration {
    std::string title;
    ScreenSize contentSize;
    // No title bar and no frame controls (the welcome card); otherwise titled, closable and not resizable with a
    // transparent, hidden title bar over full-size content (the settings window).
    bool borderless = false;
    // "#rrggbb"
    std::string backgroundColor = "#101011";
};

// A point in a window, origin at its bottom left, y upwards.
struct WindowPoint {
    double x = 0;
    double y = 0;
    bool operator==(const WindowPoint&) const = default;
};

class PlatformWindow {
public:
    virtual ~PlatformWindow() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
    virtual ScreenRect frame() const = 0;
    virtual ScreenSize contentSize() const = 0;
    virtual void setFrameOrigin(ScreenPoint origin) = 0;
    // The screen holding most of the window; none when it is on no screen.
    virtual std::optional<ScreenInfo> screen() const = 0;
    // Orders the window to the front whatever the application's activation, and makes it key.
    virtual void orderFrontAndMakeKey() = 0;
    // Hides the window (it stays usable); the close handler runs first when the window was visible.
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    // Runs when the window is about to close, by close() or by the user.
    virtual void setCloseHandler(std::function<void()> handler) = 0;
    // A left mouse-down at a window point for which this answers true starts a window drag instead of reaching the
    // content.
    virtual void setDragZone(std::function<bool(WindowPoint)> isInZone) = 0;
    // The drawn content of a window without a web view (the welcome card), replaced by each call.
    virtual void setContentImage(std::shared_ptr<const drawing::Image> image) = 0;
    // A left mouse-down on drawn content, at a point in the window, when it did not start a drag.
    virtual void setMouseDownHandler(std::function<void(WindowPoint)> handler) = 0;
    // Key-downs on this window (before any local monitor) when no web view takes them.
    virtual void setKeyDownHandler(std::function<void(const InputEvent&)> handler) = 0;
};

enum class WebNavigationPolicy { allow, cancel };

struct WebNavigationAction {
    std::string url;
    bool isMainFrame = true;
    // The load this view started itself (loadHTMLString), as opposed to a link, a form or a script navigation.
    bool isRequestedByApplication = false;
};

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    // A message posted to the handler; `body` is the posted value as JSON.
    virtual void didReceiveScriptMessage(const nlohmann::json& body, bool isMainFrame) = 0;
    virtual void didFinishNavigation() = 0;
    virtual void didFailNavigation(const std::string& description) = 0;
    virtual void didFailProvisionalNavigation(const std::string& description) = 0;
    virtual WebNavigationPolicy decidePolicy(const WebNavigationAction& action) = 0;
    virtual void webContentProcessDidTerminate() = 0;
};

struct WebViewConfiguration {
    // Injected at document start into the main frame only.
    std::string documentStartUserScript;
    // Exposed to the page as window.webkit.messageHandlers.<name>.
    std::string messageHandlerName;
};

// The cover over a web view while its page loads: the product name, a loading line and a dot-matrix indicator
// (`WebView::setLoadingIndicatorFrame`) on the window's background colour.
struct WebViewLoadingCover {
    bool visible = true;
    double alpha = 1;
    std::string title;
    std::string subtitle;
    bool operator==(const WebViewLoadingCover&) const = default;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Loads the text with no base URL, so the page reaches nothing on disk or the network by relative links.
    virtual void loadHTMLString(const std::string& html) = 0;
    // Evaluates the script in the main frame; `completion` runs once when it has finished, whatever the outcome.
    virtual void evaluateJavaScript(const std::string& script, std::function<void()> completion) = 0;
    // Shows the cover as given; a change of alpha fades over `fadeDuration` seconds.
    virtual void setLoadingCover(const WebViewLoadingCover& cover, double fadeDuration) = 0;
    // The cover's dot-matrix indicator as the caller drew it (at its image's scale), shown in the indicator's
    // 12 x 12 point place below the subtitle, replaced by each call; null shows nothing there. The caller animates
    // it by handing frames, so the cover draws the same picture as the overlay.
    virtual void setLoadingIndicatorFrame(std::shared_ptr<const drawing::Image> frame) = 0;
};

struct SavePanelOptions {
    std::string title;
    std::string proposedFileName;
    // File-name extensions the panel offers, without dots.
    std::vector<std::string> allowedExtensions;
    bool canCreateDirectories = true;
};

class WindowPlatform {
public:
    virtual ~WindowPlatform() = default;
    // The window starts hidden.
    virtual std::shared_ptr<PlatformWindow> makeWindow(const WindowConfiguration& configuration) = 0;
    // A web view filling the window's content; the delegate must outlive the view.
    virtual std::shared_ptr<WebView> makeWebView(PlatformWindow& window, const WebViewConfiguration& configuration,
                                                 WebViewDelegate& delegate) = 0;
    virtual std::vector<ScreenInfo> screens() const = 0;
    virtual std::optional<ScreenInfo> mainScreen() const = 0;
    virtual ScreenPoint mouseLocation() const = 0;
    // Shows the panel (as a sheet of `parent` when given); `completion` gets the chosen file, or none when the user
    // cancelled. It runs later, never inside this call.
    virtual void runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                              std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
    // Opens the file browser at the item's folder with the item selected.
    virtual void revealInFileBrowser(const std::filesystem::path& item) = 0;
    // Key-down and flags-changed events sent to this application's windows; the handler returns the event to pass
    // on, or none to swallow it.
    virtual EventMonitorToken addLocalKeyMonitor(LocalEventMonitorHandler handler) = 0;
    virtual void removeLocalKeyMonitor(EventMonitorToken token) = 0;
    // Makes web views ready to show (the first call may load the web engine); the reason when they cannot be shown.
    virtual std::optional<std::string> prepareWebViews() { return std::nullopt; }
};

} // namespace kestrova
