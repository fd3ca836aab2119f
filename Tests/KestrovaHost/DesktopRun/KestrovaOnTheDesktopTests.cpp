// The real kestrova executable on the fixture's X11 desktop: it says it runs there, puts its menu in the tray (a
// watcher of the test's own plays the tray host), makes its overlay panels as 32-bit override-redirect windows,
// and SIGTERM ends it with status 0, leaving no process behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../KestrovaPlatform/LinuxDesktop/DesktopFixture.h"
#include "Support/DesktopDictationHome.h"
#include "Support/ProcessTesting.h"
#include "Support/PythonChild.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using desktoptesting::commandOutput;
using desktoptesting::eventually;

TEST(KestrovaOnTheDesktop, RunsOnTheRealDesktopShowsItsTrayAndPanelsAndQuitsCleanlyOnSIGTERM) {
    if (!std::getenv("KESTROVA_DESKTOP_FIXTURE") || !std::getenv("DISPLAY")) {
        GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    }
    testing::TemporaryDirectory home;
    const auto itemsFile = home / "tray-items";
    testing::PythonChild watcher(kestrova::testing::buildPath(KESTROVA_TRAY_WATCHER), {itemsFile.string()});
    ASSERT_TRUE(eventually([] {
        return commandOutput("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                      "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher")
                   .find("true") != std::string::npos;
    }, 20.0));

    testing::RunningKestrova app(home, {}, testing::desktopEnvironment());
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.waitForLine("is running on the X11 desktop at")) << app.output();

    // The tray host learns of the item.
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(itemsFile);
        std::string line;
        return static_cast<bool>(std::getline(in, line)) && !line.empty();
    }, 20.0));
    // The overlay's panels: override-redirect windows of the 32-bit visual, owned by the process.
    const std::string pid = std::to_string(app.pid());
    EXPECT_TRUE(eventually([&] {
        for (const std::string& window : {commandOutput("xdotool search --pid " + pid + " --class kestrova")}) {
            std::size_t start = 0;
            while (start < window.size()) {
                const std::size_t end = window.find('\n', start);
                const std::string id = window.substr(start, end - start);
                const std::string info = commandOutput("xwininfo -id " + id);
                if (info.find("Depth: 32") != std::string::npos &&
                    info.find("Override Redirect State: yes") != std::string::npos) {
                    return true;
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        return false;
    }, 20.0));

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.exitStatus(), std::optional<int>(0)) << app.output();
    EXPECT_TRUE(testing::processIsGone(app.pid()));
    // Nothing it started is left: no child of the process lives on.
    EXPECT_EQ(commandOutput("pgrep -P " + pid), "");
}

} // namespace
} // namespace kestrova
