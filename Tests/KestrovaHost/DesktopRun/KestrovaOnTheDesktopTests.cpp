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
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

std::string output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    std::string text;
    char chunk[512];
    while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, read);
    ::pclose(pipe);
    return text;
}

bool eventually(const std::function<bool()>& condition, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(KestrovaOnTheDesktop, RunsOnTheRealDesktopShowsItsTrayAndPanelsAndQuitsCleanlyOnSIGTERM) {
    if (!std::getenv("KESTROVA_DESKTOP_FIXTURE") || !std::getenv("DISPLAY")) {
        GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    }
    testing::TemporaryDirectory home;
    const auto itemsFile = home / "tray-items";
    desktoptesting::FixtureProgram watcher(KESTROVA_TRAY_WATCHER, {itemsFile.string()});
    ASSERT_TRUE(eventually([] {
        return output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                      "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher")
                   .find("true") != std::string::npos;
    }));

    testing::RunningKestrova app(home, {}, testing::desktopEnvironment());
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.waitForLine("is running on the X11 desktop at")) << app.output();

    // The tray host learns of the item.
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(itemsFile);
        std::string line;
        return static_cast<bool>(std::getline(in, line)) && !line.empty();
    }));
    // The overlay's panels: override-redirect windows of the 32-bit visual, owned by the process.
    const std::string pid = std::to_string(app.pid());
    EXPECT_TRUE(eventually([&] {
        for (const std::string& window : {output("xdotool search --pid " + pid + " --class kestrova")}) {
            std::size_t start = 0;
            while (start < window.size()) {
                const std::size_t end = window.find('\n', start);
                const std::string id = window.substr(start, end - start);
                const std::string info = output("xwininfo -id " + id);
                if (info.find("Depth: 32") != std::string::npos &&
                    info.find("Override Redirect State: yes") != std::string::npos) {
                    return true;
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        return false;
    }));

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.exitStatus(), std::optional<int>(0)) << app.output();
    EXPECT_TRUE(testing::processIsGone(app.pid()));
    // Nothing it started is left: no child of the process lives on.
    EXPECT_EQ(output("pgrep -P " + pid), "");
}

} // namespace
} // namespace kestrova
