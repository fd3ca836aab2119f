// How long the shell takes from start to a menu the user can open, and what the idle program holds in memory.
// AppDelegateConstructAndLaunch: the delegate built and launched in-process on the simulated desktop.
// ProcessStartToMenuReadable/later:{0,1}: the kestrova program started until its tray item is registered with a
// StatusNotifierWatcher the benchmark owns and its menu answers over D-Bus (com.canonical.dbusmenu GetLayout) with
// its entries, beside a minimal GTK 3 tray program (the floor, built beside the benchmark) timed the same way in
// the same run; in a fresh home (0, a first launch, which offers the welcome) or in one a first launch has set up
// and whose welcome was finished (1, later launches). Its memory once idle, from /proc/<pid>/smaps_rollup:
// idle_rss_mb (resident), idle_pss_mb (proportional: each shared page divided among the processes that map it, the
// program's fair share of the machine's memory) and idle_anon_mb (anonymous memory, private to the process: heap,
// stacks, written copies); each the least of the samples taken every 100 ms from one to two seconds after the menu
// was readable, on the last launch (a first launch draws its welcome window in between, whose working memory is
// freed again); the floor's the same way on its last launch (floor_idle_*), and the ratio of the anonymous figures.
// Needs the desktop of scripts/desktop-fixture (DISPLAY set): the display, bus, accessibility, sound server and
// secret service variables pass through to both programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/CrashReporting/RecordingCrashReporter.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"
#include "TrayHost.h"
#include "Support/BuildPaths.h"

namespace {

using namespace kestrova;

std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/kestrova-launch-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

void AppDelegateConstructAndLaunch(benchmark::State& state) {
    const std::filesystem::path folder = freshFolder();
    const Environment environment{{"HOME", folder.string()},
                                  {"XDG_CONFIG_HOME", (folder / "config").string()},
                                  {"XDG_DATA_HOME", (folder / "data").string()},
                                  {"XDG_STATE_HOME", (folder / "state").string()}};
    auto console = std::make_shared<CapturingConsole>();
    auto secrets = std::make_shared<InMemorySecretStore>();
    auto reporter = std::make_shared<RecordingCrashReporter>();
    ShortcutDiagnosticsLogger logger(folder / "Shortcut.jsonl");
    FixedSystemLocale locale({"en-US"}, "en_US");
    for (auto _ : state) {
        boost::asio::io_context context;
        AsioMainQueue mainQueue(context);
        SteadyTimerSleeper sleeper;
        SimulatedApplicationPlatform application;
        SimulatedKeyboard desktop(mainQueue);
        AppDelegate::Platform platform{mainQueue,   context,     sleeper,     systemClock(),
                                       application, application, application, application,
                                       desktop,     locale,      logger,      environment,
                                       std::make_shared<JSONFileUserDefaults>(folder / "config" / "Defaults.json"),
                                       nlohmann::json::object(), folder, sharedHTTPClient(), secrets, reporter,
                                       platformSoftwareUpdateFacility(), console};
        platform.display = std::make_shared<SimulatedDisplay>();
        AppDelegate delegate(std::move(platform));
        delegate.applicationDidFinishLaunching();
        benchmark::DoNotOptimize(application.statusItems().size());
    }
    logger.waitUntilIdle();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(AppDelegateConstructAndLaunch)->Unit(benchmark::kMillisecond);

struct MemoryFigures {
    double rssMegabytes = 0;
    double pssMegabytes = 0;
    double anonymousMegabytes = 0;
};

// The process's memory as the kernel sums it over all its mappings; none when it cannot be read.
std::optional<MemoryFigures> memoryFigures(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    MemoryFigures figures;
    const std::pair<const char*, double*> fields[] = {{"Rss:", &figures.rssMegabytes},
                                                      {"Pss:", &figures.pssMegabytes},
                                                      {"Anonymous:", &figures.anonymousMegabytes}};
    std::size_t found = 0;
    for (std::string line; std::getline(rollup, line);) {
        for (const auto& [key, value] : fields) {
            if (line.rfind(key, 0) != 0) continue;
            *value = std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0; // given in kB
            ++found;
        }
    }
    if (found != std::size(fields)) return std::nullopt;
    return figures;
}

// The real desktop's variables, passed through when the benchmark itself runs on one.
std::vector<std::string> desktopEnvironment() {
    std::vector<std::string> entries;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return entries;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "PULSE_SERVER",
                             "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND", "GDK_BACKEND"}) {
        if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
    }
    return entries;
}

// The program started: the one built beside the benchmark, or another build's (KESTROVA_LAUNCH_EXECUTABLE) to
// compare two builds on the same machine at the same time.
const char* launchedExecutable() {
    const char* other = std::getenv("KESTROVA_LAUNCH_EXECUTABLE");
    static const std::string beside = kestrova::testing::buildPath(KESTROVA_EXECUTABLE);
    return other && *other ? other : beside.c_str();
}

using Clock = std::chrono::steady_clock;

struct LaunchTimes {
    double registeredMilliseconds = 0;
    double menuMilliseconds = 0;
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Starts `program` with `folder` as its home (its output into a file there), waits until its tray item is
// registered and its menu readable, and answers how long both took from the start; with `idleMemory`, measures
// the idle memory afterwards. Stops the program either way.
std::optional<LaunchTimes> startToMenuReadable(benchmarks::TrayHost& host, const char* program,
                                               const std::filesystem::path& folder,
                                               std::optional<MemoryFigures>* idleMemory) {
    std::vector<std::string> environment = {"HOME=" + folder.string(),
                                            "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                            "XDG_DATA_HOME=" + (folder / "data").string(),
                                            "XDG_STATE_HOME=" + (folder / "state").string()};
    for (std::string& entry : desktopEnvironment()) environment.push_back(std::move(entry));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string outputFile = (folder / "launch-output.txt").string();
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        char* argv[] = {const_cast<char*>(program), nullptr};
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    if (child < 0) return std::nullopt;
    const std::optional<benchmarks::TrayItemReadiness> readiness =
        host.waitForReadableMenu(child, std::chrono::seconds(30));
    if (readiness && idleMemory) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::optional<MemoryFigures> least;
        for (int sample = 0; sample <= 10; ++sample) {
            if (sample > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::optional<MemoryFigures> now = memoryFigures(child);
            if (!now) continue;
            if (!least) {
                least = now;
                continue;
            }
            least->rssMegabytes = std::min(least->rssMegabytes, now->rssMegabytes);
            least->pssMegabytes = std::min(least->pssMegabytes, now->pssMegabytes);
            least->anonymousMegabytes = std::min(least->anonymousMegabytes, now->anonymousMegabytes);
        }
        *idleMemory = least;
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (!readiness) return std::nullopt;
    return LaunchTimes{millisecondsBetween(start, readiness->registered),
                       millisecondsBetween(start, readiness->menuReadable)};
}

// The watcher and host every launch registers with, for the whole run: the fixture's session bus has none.
benchmarks::TrayHost* trayHost(std::string& reason) {
    static std::string failure;
    static const std::unique_ptr<benchmarks::TrayHost> host = benchmarks::TrayHost::start(failure);
    reason = failure;
    return host.get();
}

struct Spread {
    double minimum = 0;
    double median = 0;
    double maximum = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    const double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {values.front(), median, values.back()};
}

// The user's welcome, finished: later launches do not offer it again.
void markWelcomeFinished(const std::filesystem::path& folder) {
    JSONFileUserDefaults defaults(folder / "config" / std::string(directories::programFolderName) / "UserDefaults.json");
    defaults.setInteger(AppDelegate::welcomeCompletedSchemaVersionKey, 2);
}

// The program from start until its tray item is registered with the benchmark's watcher and its menu answers
// over D-Bus with its entries, beside the minimal GTK tray program (the floor) started the same way in the same
// run, launch by launch, alternating which of the two goes first. later:0 starts the program each time in a new
// home (a first launch, which offers the welcome); later:1 in a home a first launch set up and whose welcome was
// then finished. The counters give min, median and max of both over the launches, and the ratio of the medians.
void ProcessStartToMenuReadable(benchmark::State& state) {
    if (desktopEnvironment().empty()) {
        state.SkipWithError("needs the desktop of scripts/desktop-fixture (no DISPLAY)");
        return;
    }
    std::string reason;
    benchmarks::TrayHost* host = trayHost(reason);
    if (!host) {
        state.SkipWithError(("no tray host: " + reason).c_str());
        return;
    }
    const bool first = state.range(0) == 0;
    std::optional<MemoryFigures> memory;
    std::optional<MemoryFigures> floorMemory;
    std::vector<double> menu;
    std::vector<double> registered;
    std::vector<double> floor;
    std::optional<std::filesystem::path> laterHome;
    if (!first) {
        laterHome = freshFolder();
        if (!startToMenuReadable(*host, launchedExecutable(), *laterHome, nullptr)) {
            state.SkipWithError("the program's first launch showed no tray menu");
            return;
        }
        markWelcomeFinished(*laterHome);
    }
    const std::filesystem::path floorHome = freshFolder();
    const std::string minimalProgram = kestrova::testing::buildPath(MINIMAL_TRAY_PROGRAM);
    for (auto _ : state) {
        const std::filesystem::path folder = laterHome ? *laterHome : freshFolder();
        const bool last = menu.size() + 1 == static_cast<std::size_t>(state.max_iterations);
        std::optional<LaunchTimes> program;
        std::optional<LaunchTimes> minimal;
        const auto launchProgram = [&] {
            program = startToMenuReadable(*host, launchedExecutable(), folder, last ? &memory : nullptr);
        };
        const auto launchFloor = [&] {
            minimal = startToMenuReadable(*host, minimalProgram.c_str(), floorHome, last ? &floorMemory : nullptr);
        };
        if (menu.size() % 2 == 0) {
            launchFloor();
            launchProgram();
        } else {
            launchProgram();
            launchFloor();
        }
        if (!laterHome) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        if (!program || !minimal) {
            state.SkipWithError(program ? "the minimal tray program showed no tray menu"
                                        : "the program showed no tray menu");
            break;
        }
        state.SetIterationTime(program->menuMilliseconds / 1000);
        menu.push_back(program->menuMilliseconds);
        registered.push_back(program->registeredMilliseconds);
        floor.push_back(minimal->menuMilliseconds);
    }
    std::error_code ignored;
    std::filesystem::remove_all(floorHome, ignored);
    if (laterHome) std::filesystem::remove_all(*laterHome, ignored);
    for (const auto& [prefix, figures] : {std::pair{"", &memory}, std::pair{"floor_", &floorMemory}}) {
        if (!*figures) continue;
        state.counters[std::string(prefix) + "idle_rss_mb"] = (*figures)->rssMegabytes;
        state.counters[std::string(prefix) + "idle_pss_mb"] = (*figures)->pssMegabytes;
        state.counters[std::string(prefix) + "idle_anon_mb"] = (*figures)->anonymousMegabytes;
    }
    if (memory && floorMemory && floorMemory->anonymousMegabytes > 0) {
        state.counters["idle_anon_ratio"] = memory->anonymousMegabytes / floorMemory->anonymousMegabytes;
        std::fprintf(stderr,
                     "%s launch, idle memory: anonymous %.1f MB (floor %.1f MB, ratio %.2f), PSS %.1f MB (floor %.1f "
                     "MB), RSS %.1f MB (floor %.1f MB)\n",
                     first ? "first" : "later", memory->anonymousMegabytes, floorMemory->anonymousMegabytes,
                     memory->anonymousMegabytes / floorMemory->anonymousMegabytes, memory->pssMegabytes,
                     floorMemory->pssMegabytes, memory->rssMegabytes, floorMemory->rssMegabytes);
    }
    if (menu.empty()) return;
    const Spread figure = spreadOf(menu);
    const Spread base = spreadOf(floor);
    const Spread registration = spreadOf(registered);
    state.counters["menu_min_ms"] = figure.minimum;
    state.counters["menu_median_ms"] = figure.median;
    state.counters["menu_max_ms"] = figure.maximum;
    state.counters["registered_median_ms"] = registration.median;
    state.counters["floor_min_ms"] = base.minimum;
    state.counters["floor_median_ms"] = base.median;
    state.counters["floor_max_ms"] = base.maximum;
    state.counters["ratio"] = figure.median / base.median;
    std::fprintf(stderr,
                 "%s launch, %zu launches each: menu readable min/median/max %.1f / %.1f / %.1f ms (item registered, "
                 "median %.1f ms); floor %.1f / %.1f / %.1f ms; ratio of the medians %.2f\n",
                 first ? "first" : "later", menu.size(), figure.minimum, figure.median, figure.maximum,
                 registration.median, base.minimum, base.median, base.maximum, figure.median / base.median);
}
BENCHMARK(ProcessStartToMenuReadable)
    ->ArgName("later")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
