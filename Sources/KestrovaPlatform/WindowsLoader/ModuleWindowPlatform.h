// The settings and welcome windows on the Linux desktop. The GTK windows live in a loadable module found beside the
// executable (or in ../lib/kestrova for an installed one), opened when the first window is made; the web engine is
// a second module that one opens only when a window holding a web view is first shown, so an idle application maps
// neither WebKitGTK nor, before its first window, the windows module. When the module cannot be opened, one error
// line says why and the windows exist only in this process (as with no desktop); web views then report that they
// cannot be shown. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/LoadableModule.h"
#include "KestrovaPlatform/Windows/WindowPlatform.h"

namespace kestrova {

class ModuleWindowPlatform final : public WindowPlatform {
public:
    struct Options {
        // Searched in order for the windows module.
        std::vector<std::filesystem::path> moduleFolders = programModuleFolders();
        // The file browser's environment (and its PATH).
        Environment environment = processEnvironment();
        std::shared_ptr<ConsoleSink> console = kestrova::console();
    };

    explicit ModuleWindowPlatform(Options options);
    ~ModuleWindowPlatform() override;

    std::shared_ptr<PlatformWindow> makeWindow(const WindowConfiguration& configuration) override;
    std::shared_ptr<WebView> makeWebView(PlatformWindow& window, const WebViewConfiguration& configuration,
                                         WebViewDelegate& delegate) override;
    std::vector<ScreenInfo> screens() const override;
    std::optional<ScreenInfo> mainScreen() const override;
    ScreenPoint mouseLocation() const override;
    void runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override;
    // Asks the desktop's file manager to show the item selected (org.freedesktop.FileManager1 on the session bus);
    // without one, opens its folder. In the background: it never waits on the main thread.
    void revealInFileBrowser(const std::filesystem::path& item) override;
    EventMonitorToken addLocalKeyMonitor(LocalEventMonitorHandler handler) override;
    void removeLocalKeyMonitor(EventMonitorToken token) override;
    std::optional<std::string> prepareWebViews() override;

    // Whether the windows module has been opened (it is, after the first call that needs a window).
    bool isModuleLoaded() const { return moduleLoaded_; }
    // A local file's URL with every byte outside the unreserved set and "/" percent-encoded.
    static std::string fileURL(const std::filesystem::path& path);

private:
    WindowPlatform& platform() const;

    Options options_;
    mutable std::unique_ptr<WindowPlatform> platform_;
    mutable std::optional<std::string> loadError_;
    mutable bool moduleLoaded_ = false;
};

} // namespace kestrova
