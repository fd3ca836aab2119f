#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <filesystem>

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
