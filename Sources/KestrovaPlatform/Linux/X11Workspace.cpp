#include "KestrovaPlatform/Linux/X11Workspace.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "KestrovaPlatform/Linux/Internal/DesktopEntryLookup.h"

namespace kestrova {

using namespace linuxdesktop;

namespace {

// The window itself or its nearest ancestor that names a process.
std::optional<Window> processWindow(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    for (int depth = 0; window != None && window != root && depth < 32; ++depth) {
        if (windowProcess(display, window)) return window;
        const std::optional<Window> parent = parentWindow(display, window);
        if (!parent) return std::nullopt;
        window = *parent;
    }
    return std::nullopt;
}


std::optional<Window> frontWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    if (hasWindowManager(display)) {
        auto active = cardinals(display, root, atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
        if (active && !active->empty() && (*active)[0] != 0) return static_cast<Window>((*active)[0]);
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return focus;
}

std::string executablePath(std::int32_t process) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", error);
    return error ? std::string() : path.string();
}

std::string executableName(std::int32_t process) {
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!name.empty()) return name;
    return std::filesystem::path(executablePath(process)).filename().string();
}

// When the process started (clock ticks since boot, the 22nd field of /proc/<pid>/stat); none when it is gone.
std::optional<std::string> processStartTime(std::int32_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields after it are plain.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
}

// Every viewable top-level window whose _NET_WM_PID is `process`, front-most last.
std::vector<Window> processTopLevels(Display* display, std::int32_t process) {
    std::vector<Window> windows;
    const Window root = DefaultRootWindow(display);
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return windows;
    for (unsigned int index = 0; index < count; ++index) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[index], &attributes) || attributes.map_state != IsViewable) continue;
        // A window manager's frame holds the client window one level down.
        std::vector<Window> candidates{children[index]};
        Window frameRoot = None;
        Window frameParent = None;
        Window* inner = nullptr;
        unsigned int innerCount = 0;
        if (XQueryTree(display, children[index], &frameRoot, &frameParent, &inner, &innerCount) && inner) {
            candidates.insert(candidates.end(), inner, inner + innerCount);
            XFree(inner);
        }
        for (Window candidate : candidates) {
            if (windowProcess(display, candidate) == process) {
                windows.push_back(candidate);
                break;
            }
        }
    }
    if (children) XFree(children);
    return windows;
}

Window focusedWindow(Display* display) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

} // namespace

std::unique_ptr<X11Workspace> X11Workspace::connect(const char* displayName) {
    DisplayConnection display = openDisplay(displayName);
    if (!display) return nullptr;
    DisplayConnection watch = openDisplay(displayName);
    if (!watch) return nullptr;
    return std::unique_ptr<X11Workspace>(new X11Workspace(std::move(display), std::move(watch)));
}

X11Workspace::X11Workspace(DisplayConnection display, DisplayConnection watch)
    : display_(std::move(display)), watch_(std::move(watch)) {
    Display* connection = watch_.get();
    // The root reports a new active window (and a window manager coming or going) by its properties, and a focus
    // that moves to none, to the pointer's window or back to the root by its own focus events.
    XSelectInput(connection, DefaultRootWindow(connection), PropertyChangeMask | FocusChangeMask);
    const Atom activeWindow = atom(connection, "_NET_ACTIVE_WINDOW");
    const Atom windowManagerCheck = atom(connection, "_NET_SUPPORTING_WM_CHECK");
    follower_ = std::make_unique<XEventThread>(
        connection,
        [this, activeWindow, windowManagerCheck](XEvent& event) {
            if (event.type == PropertyNotify) {
                if (event.xproperty.atom == activeWindow || event.xproperty.atom == windowManagerCheck) {
                    frontStale_ = true;
                }
            } else if (event.type == FocusIn || event.type == FocusOut) {
                // A keyboard grab (a shortcut's key) lends the focus away and back without moving it.
                if (event.xfocus.mode != NotifyGrab && event.xfocus.mode != NotifyUngrab) frontStale_ = true;
            }
        },
        [this]() -> std::optional<double> {
            // A burst of events (the focus leaving one window and entering another) is read once, after it.
            if (frontStale_) readFront();
            return std::nullopt;
        });
}

X11Workspace::~X11Workspace() { follower_.reset(); }

void X11Workspace::readFront() {
    frontStale_ = false;
    Display* display = watch_.get();
    XErrorTrap trap(display); // windows may go away between the calls
    // The top-level window holding the focus reports the focus leaving it. It is watched before the focus is read
    // once more, so a move in between is either seen by that read or reported.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Window topLevel = topLevelOf(display, focusedWindow(display));
        if (topLevel == watchedTopLevel_) break;
        if (watchedTopLevel_ != None) XSelectInput(display, watchedTopLevel_, NoEventMask);
        if (topLevel != None) XSelectInput(display, topLevel, FocusChangeMask);
        watchedTopLevel_ = topLevel;
    }
    const std::optional<Window> window = frontWindow(display);
    const std::optional<Window> owner = window ? processWindow(display, *window) : std::nullopt;
    const std::optional<std::int32_t> process = owner ? windowProcess(display, *owner) : std::nullopt;
    {
        std::lock_guard lock(frontMutex_);
        const Window named = owner.value_or(None);
        // The same window of the same process: nothing to look up again.
        if (named == front_.window && front_.application.has_value() == process.has_value() &&
            (!process || front_.application->processIdentifier == *process)) {
            return;
        }
    }
    std::optional<RunningApplication> application;
    if (process) application = describe(*process, display, nullptr);
    std::lock_guard lock(frontMutex_);
    front_ = Front{owner.value_or(None), std::move(application)};
}

std::optional<std::int32_t> X11Workspace::frontmostProcessIdentifier() const {
    std::lock_guard lock(frontMutex_);
    if (!front_.application) return std::nullopt;
    return front_.application->processIdentifier;
}

RunningApplication X11Workspace::application(std::int32_t processIdentifier) const {
    return describe(processIdentifier, display_.get(), &mutex_);
}

RunningApplication X11Workspace::describe(std::int32_t processIdentifier, Display* display,
                                          std::mutex* displayLock) const {
    constexpr std::size_t knownApplicationLimit = 64;
    const std::optional<std::string> started = processStartTime(processIdentifier);
    if (started) {
        std::lock_guard lock(knownMutex_);
        auto known = knownApplications_.find(processIdentifier);
        if (known != knownApplications_.end() && known->second.startTime == *started) return known->second.application;
    }
    bool readFromWindow = false;
    RunningApplication application;
    application.processIdentifier = processIdentifier;
    ProgramIdentity identity;
    identity.executableName = executableName(processIdentifier);
    {
        std::unique_lock<std::mutex> lock;
        if (displayLock) lock = std::unique_lock(*displayLock);
        XErrorTrap trap(display);
        auto windows = processTopLevels(display, processIdentifier);
        if (!windows.empty()) {
            readFromWindow = true;
            const Window window = windows.back();
            XClassHint hint{};
            if (XGetClassHint(display, window, &hint)) {
                if (hint.res_name) identity.windowInstance = hint.res_name;
                if (hint.res_class) identity.windowClass = hint.res_class;
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
            identity.applicationID = stringProperty(display, window, atom(display, "_GTK_APPLICATION_ID"));
        }
    }
    const std::string path = executablePath(processIdentifier);
    if (!path.empty()) application.bundlePath = path;
    if (auto entry = findDesktopEntry(identity, desktopDataDirectories())) {
        application.bundleIdentifier = entry->fileID;
        application.localizedName = entry->name;
    } else if (!identity.executableName.empty()) {
        application.bundleIdentifier = identity.executableName;
    }
    if (!application.localizedName) {
        if (identity.windowClass) application.localizedName = identity.windowClass;
        else if (!identity.executableName.empty()) application.localizedName = identity.executableName;
    }
    if (started && readFromWindow) {
        std::lock_guard lock(knownMutex_);
        if (knownApplications_.size() >= knownApplicationLimit) {
            std::erase_if(knownApplications_, [](const auto& entry) {
                return processStartTime(entry.first) != std::optional<std::string>(entry.second.startTime);
            });
            if (knownApplications_.size() >= knownApplicationLimit) knownApplications_.clear();
        }
        knownApplications_[processIdentifier] = KnownApplication{*started, application};
    }
    return application;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() const {
    std::lock_guard lock(frontMutex_);
    return front_.application;
}

bool X11Workspace::activate(const RunningApplication& target) {
    if (target.processIdentifier <= 0) return false;
    // Asked on the following thread with its connection, so a server held by another client holds the caller only
    // until the deadline; the request still goes out once the server answers.
    const std::int32_t process = target.processIdentifier;
    return follower_->call<bool>([this, process] { return activateNow(process); }, callDeadlineSeconds).value_or(false);
}

bool X11Workspace::activateNow(std::int32_t processIdentifier) {
    Display* display = watch_.get();
    XErrorTrap trap(display);
    auto windows = processTopLevels(display, processIdentifier);
    if (windows.empty()) return false;
    // Windows of other programs that went away while the list was read are no failure of the activation: only the
    // activation's own requests decide it.
    (void)trap.sync();
    const Window window = windows.back();
    const Window root = DefaultRootWindow(display);
    if (hasWindowManager(display)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // a request on the user's behalf, which focus-stealing prevention honours
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(display, window);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
    return !trap.sync().has_value();
}

bool X11Workspace::fileExists(const std::string& path) const {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

} // namespace kestrova
