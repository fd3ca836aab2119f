// Runs the real kestrova executable in a temporary home: it launches on the simulated desktop, quits on SIGTERM
// leaving nothing running, refuses a second copy, and answers the evaluation switch with its status.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/DeveloperCommands/OverlayAutomationPlan.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "Support/ProcessTesting.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using testing::RunningKestrova;

// Serves both as the sign that launch has announced its desktop, waited for before SIGTERM is
// sent, and as the text that must be absent where no desktop should start.
constexpr const char* launchedLine = "is running on the simulated desktop";

TEST(KestrovaExecutableTest, SaysWhichDesktopItRunsOnAndFallsBackToTheSimulatedOne) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        const char* line;
    };
    // The last two rows share DISPLAY=:65000 and differ only in KESTROVA_DESKTOP, so the reason in
    // brackets has to change from the unanswered X server to the explicit request.
    const Case cases[] = {
        {"noDisplay", {}, "is running on the simulated desktop (no DISPLAY)."},
        {"waylandOnly", {"WAYLAND_DISPLAY=wayland-0"}, "only X11 is supported"},
        {"noServerAtDisplay", {"DISPLAY=:65000"}, "is running on the simulated desktop (X11 at :65000: no X server answers)."},
        {"asked", {"DISPLAY=:65000", "KESTROVA_DESKTOP=simulated"}, "simulated desktop (KESTROVA_DESKTOP=simulated)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory home;
        RunningKestrova app(home, {}, c.environment);
        // Passing 0 or -1 to kill would signal the test's own process group or every process it
        // may reach, so a failed start has to end the test here.
        ASSERT_GT(app.pid(), 0);
        // A missing line does not end the test at once: the process still has to be told to stop
        // and its status collected.
        EXPECT_TRUE(app.waitForLine(c.line)) << app.output();
        ::kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.exitStatus(), 0) << app.output();
    }
}

TEST(KestrovaExecutableTest, LaunchesInATemporaryHomeAndQuitsOnRequestLeavingNothingRunning) {
    testing::TemporaryDirectory home;
    RunningKestrova app(home, {});
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.waitForLine(launchedLine)) << app.output();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.exitStatus(), 0) << app.output();
    // An ended child keeps its process entry until its status is collected, so exitStatus has to
    // come before this check.
    EXPECT_TRUE(testing::processIsGone(app.pid()));
    // Launch stored the derived output language in the temporary home's defaults file, nowhere else.
    std::ifstream defaults(home.path() / "home" / ".config" / "Kestrova" / "UserDefaults.json");
    // The extra parentheses keep this from being parsed as a function declaration. A missing file
    // gives an empty string, which then fails the search below.
    const std::string stored((std::istreambuf_iterator<char>(defaults)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("\"selectedOutputLanguage\""), std::string::npos) << stored;
}

// Reports the mode of the path itself, without following a symbolic link, and drops the file-type
// bits: 0100600 becomes 0600. A missing path gives 0, which equals none of the modes expected
// here, so it fails the comparison.
unsigned permissionsOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A home as a restored backup or a careless copy leaves it: the program's folders open to all, its secrets and
// preferences readable by all, and full copies of its files left by writes killed before their rename. After one
// run everything of the program's is private and the copies are gone; the user's own folders keep their modes.
TEST(KestrovaExecutableTest, ALaunchMakesItsOwnFilesPrivateAndRemovesTheCopiesThatKilledWritesLeft) {
    namespace fs = std::filesystem;
    testing::TemporaryDirectory home;
    const fs::path user = home.path() / "home";
    const fs::path config = user / ".config" / "Kestrova";
    const fs::path data = user / ".local" / "share" / "Kestrova";
    const fs::path state = user / ".local" / "state" / "Kestrova";
    // The unnamed stream flushes and closes at the end of its statement, so the mode and the
    // two-hour-old write time are set on a finished file. A flush after them would make the file
    // look freshly written.
    const auto write = [](const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
        fs::permissions(file, fs::perms(0666));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    };
    const std::vector<fs::path> privateFiles = {config / "UserDefaults.json", config / "Secrets" / "0a1b2c.secret",
                                                data / "DeepSeek.json", data / "TencentCloudASR.json",
                                                state / "Logs" / "Shortcut.jsonl"};
    for (const auto& file : privateFiles) write(file, "{}");
    // Each name is a dot, the target's name, ".tmp-" and ten characters. The second has no
    // finished samples.v1.encjsonl beside it, so removal must not depend on the target being
    // there.
    const std::vector<fs::path> leftovers = {config / ".UserDefaults.json.tmp-0a1b2c3d4e",
                                             data / "Quality" / ".samples.v1.encjsonl.tmp-abcdefghij"};
    for (const auto& file : leftovers) write(file, "a full copy");
    const std::vector<fs::path> folders = {config, config / "Secrets", data, data / "Quality", state, state / "Logs"};
    // Set after the files are written, because create_directories leaves the folders with a mode
    // limited by the umask, while permissions sets exactly 0777.
    for (const auto& folder : folders) fs::permissions(folder, fs::perms(0777));
    // Gives the parent folder a known mode, so the last check can tell an untouched folder from
    // one tightened along with Kestrova inside it.
    fs::permissions(user / ".config", fs::perms(0755));

    RunningKestrova app(home, {});
    ASSERT_TRUE(app.waitForLine(launchedLine)) << app.output();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.exitStatus(), 0) << app.output();

    // Modes are read only after the process has ended, so a file rewritten during the run or while
    // quitting is judged by its final state.
    for (const auto& folder : folders) EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
    for (const auto& file : privateFiles) EXPECT_EQ(permissionsOf(file), 0600u) << file;
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(permissionsOf(user / ".config"), 0755u);
}

TEST(KestrovaExecutableTest, ASecondCopyForTheSameUserSaysSoAndExits) {
    testing::TemporaryDirectory home;
    RunningKestrova first(home, {});
    ASSERT_TRUE(first.waitForLine(launchedLine)) << first.output();
    // Started only once the first copy has announced itself; otherwise the two would race for
    // which is refused. No signal goes to this one: it has to end by itself with 1 while the first
    // still runs.
    RunningKestrova second(home, {});
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_EQ(second.output().find(launchedLine), std::string::npos);
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.exitStatus(), 0);
}

TEST(KestrovaExecutableTest, OnlyTheExactEvaluationSwitchSelectsTheEvaluationMode) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        bool evaluation;
    };
    // The switch counts as one whole argument in any position. A value after "=" or a longer word
    // makes it a different argument, and the program then launches as usual.
    const std::vector<Case> cases{
        {"switch alone", {"--kestrova-eval"}, true},
        {"switch after other arguments", {"report", "--kestrova-eval"}, true},
        {"switch with a value", {"--kestrova-eval=1"}, false},
        {"switch as a prefix", {"--kestrova-evaluate"}, false},
    };
    for (const Case& test : cases) {
        testing::TemporaryDirectory home;
        RunningKestrova app(home, test.arguments);
        // An evaluation run ends without a signal, so its status can be awaited directly; a normal
        // launch runs on until SIGTERM.
        if (test.evaluation) {
            // No evaluation command exists yet, so none runs: status 2.
            EXPECT_EQ(app.exitStatus(), 2) << test.name;
            EXPECT_EQ(app.output().find(launchedLine), std::string::npos) << test.name;
        } else {
            EXPECT_TRUE(app.waitForLine(launchedLine)) << test.name;
            ::kill(app.pid(), SIGTERM);
            EXPECT_EQ(app.exitStatus(), 0) << test.name;
        }
    }
}

// Pixels of a PNG file whose alpha is not zero; -1 when the file is not a readable PNG.
long paintedPixels(const std::filesystem::path& file) {
    // Cairo reports a missing or damaged file through the surface's status, not through a null
    // pointer.
    cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return -1;
    }
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    long painted = 0;
    for (int row = 0; row < height; ++row) {
        // The stride counts bytes and may exceed four times the width, so the row offset is
        // applied to the byte pointer before the cast to 32-bit pixels.
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        // Alpha is the top byte of a pixel: 0x80000000 shifted by 24 gives 0x80 and counts,
        // 0x00000000 gives 0 and does not.
        for (int column = 0; column < width; ++column) painted += (pixels[column] >> 24) != 0 ? 1 : 0;
    }
    cairo_surface_destroy(surface);
    return painted;
}

TEST(KestrovaExecutableTest, OverlayAutomationPlaysEveryScenarioWritesFramesAndLogAndQuits) {
    testing::TemporaryDirectory home;
    // Only the log path inside this folder is passed on; the frames are expected beside the log.
    // The folder is not created here, and the space in its name shows that the path is carried
    // whole.
    const std::filesystem::path output = home.path() / "overlay run";
    const std::filesystem::path log = output / "VoiceOverlay.jsonl";
    std::string scenarioList;
    // Built from the enum itself, so a newly added scenario is played and checked without a change
    // here. Two scenarios a and b give "a,b".
    for (const auto scenario : allCases<OverlayAutomationPlan::Scenario>()) {
        scenarioList += (scenarioList.empty() ? "" : ",") + std::string(rawValue(scenario));
    }
    RunningKestrova app(home, {},
                        {"KESTROVA_OVERLAY_AUTORUN_SCENARIO=" + scenarioList, "KESTROVA_OVERLAY_AUTORUN_AUTO_QUIT=1",
                         "KESTROVA_OVERLAY_AUTORUN_STEP_SECONDS=0.05", "KESTROVA_OVERLAY_LOG_PATH=" + log.string()});
    ASSERT_GT(app.pid(), 0);
    // Generous: every frame is drawn and encoded on the main thread, slowly under the sanitizers.
    const std::string& printed = app.readAllOutput(600);
    ASSERT_EQ(app.exitStatus(), 0) << printed;
    EXPECT_NE(printed.find("Overlay frames: " + output.string() + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Overlay log: " + log.string() + "\n"), std::string::npos) << printed;

    std::vector<std::filesystem::path> frames;
    for (const auto& entry : std::filesystem::directory_iterator(output)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("frame-") && name.ends_with(".png")) frames.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting by name is what gives first, middle and last a
    // meaning.
    std::sort(frames.begin(), frames.end());
    ASSERT_GE(frames.size(), 9u);
    // Nine frames would give indexes 0, 4 and 8. The size assertion above keeps the subtraction
    // from wrapping on an empty list, and an unreadable file fails too, as -1 is not above 0.
    for (const std::size_t index : {std::size_t{0}, frames.size() / 2, frames.size() - 1}) {
        EXPECT_GT(paintedPixels(frames[index]), 0) << frames[index];
    }

    // Every scenario labelled the overlay's records with its interaction mode and a session of its own.
    std::ifstream records(log);
    std::set<std::string> modes;
    std::set<std::string> sessions;
    std::string line;
    while (std::getline(records, line)) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record.contains("interactionMode")) modes.insert(record["interactionMode"].get<std::string>());
        // A record without a session gives an empty string, which the prefix test drops.
        const std::string session = record.value("sessionID", "");
        if (session.starts_with("overlay-automation-")) sessions.insert(session);
    }
    for (const auto scenario : allCases<OverlayAutomationPlan::Scenario>()) {
        const std::string name(rawValue(scenario));
        EXPECT_TRUE(modes.contains("automation_" + name)) << name;
        EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(), [&](const std::string& session) {
            // The "-0-" after the name keeps a scenario from being satisfied by the session of
            // another whose name merely begins the same way.
            return session.starts_with("overlay-automation-" + name + "-0-");
        })) << name;
    }
}

} // namespace
} // namespace kestrova
