/*
 * Stands in for the real window platform and forwards window, screen, panel and key monitor calls
 * to one that is loaded from a module on first use. If loading fails, a simulated platform takes
 * its place for the life of the object, and the reason is kept for prepareWebViews. Revealing a
 * file is handled here without the module, on a worker thread that runs a helper program, and the
 * module is handed a callback to the same method.
 */
#include "KestrovaPlatform/WindowsLoader/ModuleWindowPlatform.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "KestrovaPlatform/Base/LoadableModule.h"
#include "KestrovaPlatform/Base/OrphanedThreads.h"
#include "KestrovaPlatform/Linux/XdgWorkspaceURLOpener.h"
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"
#include "KestrovaPlatform/Windows/WindowModule.h"

namespace kestrova {
namespace {

// Returns the first match in PATH order, or a usual set of system folders when the variable is
// missing.
std::optional<std::filesystem::path> programInPath(const Environment& environment, const std::string& program) {
    const std::string path = environmentValue(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // The bound includes path.size() so that an empty last entry ends the loop normally. For
    // /usr/bin:/bin, 13 characters long, the entries end at 8 and 13, and start then becomes 14.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::filesystem::path folder = path.substr(start, end - start);
        // Empty and relative entries are skipped, so the result does not depend on the current
        // folder.
        if (folder.is_absolute() && ::access((folder / program).c_str(), X_OK) == 0) return folder / program;
        start = end + 1;
    }
    return std::nullopt;
}

// Asks the file manager on the session bus to select the item; false when none answered.
bool showItemInFileManager(const Environment& environment, const std::string& itemURL) {
    const auto dbusSend = programInPath(environment, "dbus-send");
    if (!dbusSend) return false;
    ChildProcessRequest request;
    request.executable = *dbusSend;
    // The URL is percent-encoded, so it holds no comma that dbus-send would split the array at.
    request.arguments = {"--session", "--print-reply", "--reply-timeout=3000", "--dest=org.freedesktop.FileManager1",
                         "--type=method_call", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1.ShowItems", "array:string:" + itemURL, "string:"};
    request.environment = environment;
    // Longer than the 3000 ms reply timeout above, so dbus-send normally gives up by itself first.
    request.timeLimitSeconds = 5;
    try {
        return runChildProcess(request).succeeded();
    } catch (const ChildProcessLaunchError&) {
        return false;
    }
}

} // namespace

ModuleWindowPlatform::ModuleWindowPlatform(Options options) : options_(std::move(options)) {}

ModuleWindowPlatform::~ModuleWindowPlatform() = default;

std::string ModuleWindowPlatform::fileURL(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // The high half of the byte comes first: a space is 0x20, giving 2 and then 0.
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

// Loads the module once and caches the outcome, including the simulated fallback, so a failed load
// is not tried again. It takes no lock, so first calls must not overlap.
WindowPlatform& ModuleWindowPlatform::platform() const {
    if (platform_) return *platform_;
    const ModuleEntryPoint module =
        openModuleEntryPoint(options_.moduleFolders, windowModuleFileName, windowModuleFactoryName);
    std::string error = module.error;
    if (module.entry) {
        const auto factory = reinterpret_cast<WindowModuleFactory>(module.entry);
        WindowModuleServices services;
        // Captures this object, so the callback must not be used after it is destroyed. The
        // console callback below shares ownership of the sink instead.
        services.revealInFileBrowser = [this](const std::filesystem::path& item) {
            const_cast<ModuleWindowPlatform*>(this)->revealInFileBrowser(item);
        };
        std::shared_ptr<ConsoleSink> console = options_.console;
        services.writeErrorLine = [console](const std::string& line) {
            if (console) console->writeErrorLine(line);
        };
        if (WindowPlatform* loaded = factory(services, error)) {
            platform_.reset(loaded);
            moduleLoaded_ = true;
            return *platform_;
        }
    }
    // Reached when the entry point was not found or the factory returned null. Setting loadError_
    // is what tells prepareWebViews that the platform is only simulated.
    loadError_ = "the windows module is not available: " + error;
    if (options_.console) options_.console->writeErrorLine("kestrova: " + *loadError_ + "; windows are not shown");
    platform_ = std::make_unique<SimulatedWindowPlatform>();
    return *platform_;
}

std::shared_ptr<PlatformWindow> ModuleWindowPlatform::makeWindow(const WindowConfiguration& configuration) {
    return platform().makeWindow(configuration);
}

std::shared_ptr<WebView> ModuleWindowPlatform::makeWebView(PlatformWindow& window,
                                                           const WebViewConfiguration& configuration,
                                                           WebViewDelegate& delegate) {
    return platform().makeWebView(window, configuration, delegate);
}

std::vector<ScreenInfo> ModuleWindowPlatform::screens() const { return platform().screens(); }

std::optional<ScreenInfo> ModuleWindowPlatform::mainScreen() const { return platform().mainScreen(); }

ScreenPoint ModuleWindowPlatform::mouseLocation() const { return platform().mouseLocation(); }

void ModuleWindowPlatform::runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                                        std::function<void(std::optional<std::filesystem::path>)> completion) {
    platform().runSavePanel(options, parent, std::move(completion));
}

// The helper may take seconds, so it runs on its own thread. The worker captures copies and not
// this object, which may be gone before it ends. When no file manager answers, the item's folder
// is opened instead.
void ModuleWindowPlatform::revealInFileBrowser(const std::filesystem::path& item) {
    const Environment environment = options_.environment;
    const std::string itemURL = fileURL(item);
    const std::string folderURL = fileURL(item.parent_path());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([environment, itemURL, folderURL, finished] {
        if (!showItemInFileManager(environment, itemURL)) {
            XdgWorkspaceURLOpener opener(environment, {"file"});
            (void)opener.openURL(folderURL);
        }
        // Set as the last step, so whoever holds the thread can tell that its work is over.
        finished->store(true);
    });
    OrphanedThreads::adopt(std::move(worker), finished);
}

EventMonitorToken ModuleWindowPlatform::addLocalKeyMonitor(LocalEventMonitorHandler handler) {
    return platform().addLocalKeyMonitor(std::move(handler));
}

void ModuleWindowPlatform::removeLocalKeyMonitor(EventMonitorToken token) { platform().removeLocalKeyMonitor(token); }

// The platform must be requested before loadError_ is read, because that first request is what
// loads the module and sets the error.
std::optional<std::string> ModuleWindowPlatform::prepareWebViews() {
    WindowPlatform& loaded = platform();
    if (loadError_) return loadError_;
    return loaded.prepareWebViews();
}

} // namespace kestrova
