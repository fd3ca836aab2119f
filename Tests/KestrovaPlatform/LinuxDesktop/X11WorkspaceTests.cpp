#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/X11KeyState.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;

TEST(X11WorkspaceTest, TheFrontApplicationIsTheEditorWithItsDesktopEntry) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    const RunningApplication editor = workspace->application(editorProcess());
    ASSERT_TRUE(workspace->activate(editor));
    // The front application is followed on the workspace's own thread: the change is seen shortly after.
    ASSERT_TRUE(desktoptesting::eventually([&] {
        const auto front = workspace->frontmostApplication();
        return front && front->processIdentifier == editorProcess();
    }));
    auto front = workspace->frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->processIdentifier, editorProcess());
    EXPECT_EQ(front->bundleIdentifier, "org.xfce.mousepad");
    EXPECT_EQ(front->localizedName, "Mousepad");
    ASSERT_TRUE(front->bundlePath);
    EXPECT_EQ(std::filesystem::path(*front->bundlePath).filename(), "mousepad");
    EXPECT_TRUE(workspace->fileExists(*front->bundlePath));

    auto keyState = X11KeyState::connect(*workspace);
    ASSERT_TRUE(keyState);
    auto info = keyState->frontmostApplication();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bundleIdentifier, "org.xfce.mousepad");
}

// A program that shows a window announcing the editor's application id once the file named by its argument exists.
constexpr const char* lateWindowProgram = R"(
import os, sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk
app = Gtk.Application(application_id="org.xfce.mousepad", flags=Gio.ApplicationFlags.NON_UNIQUE)
def show():
    if not os.path.exists(sys.argv[1]):
        return True
    Gtk.ApplicationWindow(application=app, title="late").show_all()
    return False
def activate(application):
    application.hold()
    GLib.timeout_add(20, show)
app.connect("activate", activate)
app.run([])
)";

TEST(X11WorkspaceTest, AProgramLookedUpBeforeItsWindowMapsIsNamedByThatWindowOnceItMaps) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    const auto signal = std::filesystem::temp_directory_path() / ("kestrova-late-window-" + std::to_string(::getpid()));
    std::filesystem::remove(signal);
    const pid_t program = ::fork();
    if (program == 0) {
        ::execl("/usr/bin/python3", "python3", "-c", lateWindowProgram, signal.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(program, 0);
    struct Stop {
        pid_t pid;
        std::filesystem::path signal;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            std::filesystem::remove(signal);
        }
    } stop{program, signal};

    // Without a window only the executable speaks for the program; asked again and again, it stays so.
    for (int round = 0; round < 3; ++round) {
        EXPECT_NE(workspace->application(program).bundleIdentifier, "org.xfce.mousepad");
    }
    std::ofstream(signal).put('\n');
    // Once its window maps, the window's application id names it, and keeps naming it.
    EXPECT_TRUE(desktoptesting::eventually(
        [&] { return workspace->application(program).bundleIdentifier == "org.xfce.mousepad"; }, 30));
    EXPECT_EQ(workspace->application(program).bundleIdentifier, "org.xfce.mousepad");
    EXPECT_EQ(workspace->application(program).processIdentifier, program);
    // The editor, another process, is still itself.
    EXPECT_EQ(workspace->application(editorProcess()).processIdentifier, editorProcess());
}

// A top-level window of this test's own process (its _NET_WM_PID is ours), made after the workspace connected.
struct OwnWindow {
    Display* display = XOpenDisplay(nullptr);
    Window window = None;
    OwnWindow() {
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 120, 80, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~OwnWindow() {
        if (!display) return;
        if (window != None) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    void focus(Window target) {
        // Without a window manager (the fixture's desktop) the input focus names the front window.
        XSetInputFocus(display, target, RevertToParent, CurrentTime);
        XSync(display, False);
    }
};

std::optional<std::int32_t> frontProcess(const X11Workspace& workspace) {
    const auto front = workspace.frontmostApplication();
    const auto process = workspace.frontmostProcessIdentifier();
    // Both answers come from the same reading.
    if (front.has_value() != process.has_value()) return -1;
    if (front && front->processIdentifier != *process) return -1;
    return process;
}

TEST(X11WorkspaceTest, TheFrontApplicationFollowsTheFocusAcrossWindowsAndProcesses) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    OwnWindow own;
    ASSERT_TRUE(own.display);
    // The editor's top-level window, found as activation finds it.
    const RunningApplication editor = workspace->application(editorProcess());
    const std::int32_t self = ::getpid();
    for (int round = 0; round < 3; ++round) {
        own.focus(own.window);
        EXPECT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == self; })) << round;
        ASSERT_TRUE(workspace->activate(editor));
        EXPECT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == editorProcess(); })) << round;
        EXPECT_EQ(workspace->frontmostApplication().value_or(RunningApplication{}).bundleIdentifier,
                  "org.xfce.mousepad");
    }
    // The focus given to none, then to a window of ours that closes while it holds the focus (the focus goes back
    // to the root): no front application either time.
    own.focus(None);
    EXPECT_TRUE(desktoptesting::eventually([&] { return !frontProcess(*workspace); }));
    own.focus(own.window);
    EXPECT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == self; }));
    XDestroyWindow(own.display, own.window);
    own.window = None;
    XSync(own.display, False);
    EXPECT_TRUE(desktoptesting::eventually([&] { return !frontProcess(*workspace); }));
    ASSERT_TRUE(workspace->activate(editor));
    EXPECT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == editorProcess(); }));
}

TEST(X11WorkspaceTest, AskingForTheFrontApplicationNeverWaitsOnTheServer) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(workspace->activate(workspace->application(editorProcess())));
    ASSERT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == editorProcess(); }));
    auto keyState = X11KeyState::connect(*workspace);
    ASSERT_TRUE(keyState);
    // Another client holds the server: a request of ours would wait until it lets go.
    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_TRUE(grabber);
    XGrabServer(grabber);
    XSync(grabber, False);
    auto asked = std::async(std::launch::async, [&] {
        const auto front = workspace->frontmostApplication();
        const auto info = keyState->frontmostApplication();
        return front && info && front->processIdentifier == editorProcess() &&
               info->bundleIdentifier == "org.xfce.mousepad";
    });
    const bool answeredDuringTheGrab = asked.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    XUngrabServer(grabber);
    XCloseDisplay(grabber);
    EXPECT_TRUE(answeredDuringTheGrab);
    EXPECT_TRUE(asked.get());
}

TEST(X11WorkspaceTest, ActivationWaitsOnAHeldServerOnlyUntilItsDeadline) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    const RunningApplication editor = workspace->application(editorProcess());
    ASSERT_TRUE(workspace->activate(editor));
    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_TRUE(grabber);
    XGrabServer(grabber);
    XSync(grabber, False);
    auto activated = std::async(std::launch::async, [&] { return workspace->activate(editor); });
    // The deadline passes long before the grab ends.
    const bool answeredDuringTheGrab =
        activated.wait_for(std::chrono::duration<double>(X11Workspace::callDeadlineSeconds + 4)) ==
        std::future_status::ready;
    XUngrabServer(grabber);
    XCloseDisplay(grabber);
    EXPECT_TRUE(answeredDuringTheGrab);
    EXPECT_FALSE(activated.get());
    // The activation that outlived its caller's wait does not hold up the next one.
    EXPECT_TRUE(workspace->activate(editor));
    EXPECT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == editorProcess(); }));
}

TEST(X11WorkspaceTest, AProcessWithoutAWindowCannotBeActivated) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    RunningApplication none;
    none.processIdentifier = 999999;
    EXPECT_FALSE(workspace->activate(none));
    none.processIdentifier = 0;
    EXPECT_FALSE(workspace->activate(none));
}

// A browser starting up makes and destroys windows by the dozen: windows that go away while activation looks for the
// target's window are not an error of the activation.
TEST(X11WorkspaceTest, WindowsComingAndGoingDuringAnActivationDoNotFailIt) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    const RunningApplication editor = workspace->application(editorProcess());
    // The churning client's connection is opened here, so a failure to open it fails the test rather than
    // leaving nothing to churn.
    Display* churning = XOpenDisplay(nullptr);
    ASSERT_TRUE(churning);
    std::atomic<bool> stop = false;
    std::atomic<int> destroyed = 0;
    std::thread churn([&stop, &destroyed, display = churning] {
        const Window root = DefaultRootWindow(display);
        while (!stop) {
            std::vector<Window> windows;
            for (int index = 0; index < 20; ++index) {
                windows.push_back(XCreateSimpleWindow(display, root, index, index, 30, 30, 0, 0, 0));
                XMapWindow(display, windows.back());
            }
            XSync(display, False);
            // One at a time, so some go while a listing of the root's windows is being read.
            for (Window window : windows) {
                XDestroyWindow(display, window);
                XSync(display, False);
                ++destroyed;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        XCloseDisplay(display);
    });
    int failed = 0;
    for (int attempt = 0; attempt < 200; ++attempt) failed += workspace->activate(editor) ? 0 : 1;
    stop = true;
    churn.join();
    EXPECT_GT(destroyed.load(), 0);
    EXPECT_EQ(failed, 0) << "of 200 activations";
    EXPECT_TRUE(desktoptesting::eventually([&] { return frontProcess(*workspace) == editorProcess(); }));
}

TEST(X11WorkspaceTest, ThePointerIsReportedWithTheOriginAtTheBottomLeft) {
    KESTROVA_REQUIRE_DESKTOP();
    auto workspace = X11Workspace::connect();
    auto keyState = X11KeyState::connect(*workspace);
    ASSERT_TRUE(keyState);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const int height = DisplayHeight(display, DefaultScreen(display));
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 100, 30);
    XSync(display, False);
    XCloseDisplay(display);
    EXPECT_EQ(keyState->mouseLocation(), (ScreenPoint{100, double(height - 30)}));
}

} // namespace
} // namespace kestrova
