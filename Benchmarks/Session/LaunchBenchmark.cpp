// How long the shell takes from start to a ready menu, and what the idle program holds in memory.
// AppDelegateConstructAndLaunch: the delegate built and launched in-process on the simulated desktop.
// ProcessStartToMenuReady/later:{0,1}: the kestrova program started until it says it is running, in a fresh home
// (0, a first launch) or in one a first launch has set up (1, later launches). Its memory once idle, from
// /proc/<pid>/smaps_rollup: idle_rss_mb (resident), idle_pss_mb (proportional: each shared page divided among the
// processes that map it, the program's fair share of the machine's memory) and idle_anon_mb (anonymous memory,
// private to the process: heap, stacks, written copies); each the least of the samples taken every 100 ms from one
// to two seconds after it was ready (a first launch draws its welcome window in between, whose working memory is
// freed again).
// Run inside scripts/desktop-fixture (DISPLAY set), the program is started on that real X11 desktop: the display,
// bus, accessibility, sound server and secret service variables pass through, and the counter desktop is 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
#include "KestrovaPlatform/CrashReporting/RecordingCrashReporter.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"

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
    return other && *other ? other : KESTROVA_EXECUTABLE;
}

// Starts the program with `folder` as its home, waits until it says it is running, and answers the seconds that took;
// with `idleMemory`, measures the idle memory afterwards. Stops the program either way.
std::optional<double> startToReady(const std::filesystem::path& folder, std::optional<MemoryFigures>* idleMemory) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> environment = {"HOME=" + folder.string(),
                                            "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                            "XDG_DATA_HOME=" + (folder / "data").string(),
                                            "XDG_STATE_HOME=" + (folder / "state").string()};
    for (std::string& entry : desktopEnvironment()) environment.push_back(std::move(entry));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(launchedExecutable()), nullptr};
        ::execve(launchedExecutable(), argv, envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string output;
    bool ready = false;
    // "Kestrova <version> is running on <the desktop>." ends with a full stop and a line feed.
    const auto saysRunning = [&output] {
        const std::size_t line = output.find("is running on ");
        return line != std::string::npos && output.find(".\n", line) != std::string::npos;
    };
    while (!(ready = saysRunning())) {
        pollfd descriptor{pipeEnds[0], POLLIN, 0};
        if (::poll(&descriptor, 1, 30000) <= 0) break;
        char chunk[1024];
        const ssize_t count = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (count <= 0) break;
        output.append(chunk, static_cast<std::size_t>(count));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ready && idleMemory) {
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
    ::close(pipeEnds[0]);
    if (!ready) return std::nullopt;
    return seconds;
}

// later:0 starts each time in a new home (a first launch, which writes the user's preferences); later:1 starts in
// a home a first launch has already set up. The counters min_ms and median_ms summarise the launches.
void ProcessStartToMenuReady(benchmark::State& state) {
    const bool first = state.range(0) == 0;
    std::optional<MemoryFigures> memory;
    std::vector<double> samples;
    std::optional<std::filesystem::path> laterHome;
    if (!first) {
        laterHome = freshFolder();
        if (!startToReady(*laterHome, nullptr)) state.SkipWithError("the program did not start");
    }
    for (auto _ : state) {
        const std::filesystem::path folder = laterHome ? *laterHome : freshFolder();
        const auto seconds = startToReady(folder, &memory);
        if (!laterHome) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        if (!seconds) {
            state.SkipWithError("the program did not say it is running");
            break;
        }
        state.SetIterationTime(*seconds);
        samples.push_back(*seconds * 1000);
    }
    if (laterHome) {
        std::error_code ignored;
        std::filesystem::remove_all(*laterHome, ignored);
    }
    if (memory) {
        state.counters["idle_rss_mb"] = memory->rssMegabytes;
        state.counters["idle_pss_mb"] = memory->pssMegabytes;
        state.counters["idle_anon_mb"] = memory->anonymousMegabytes;
    }
    state.counters["desktop"] = desktopEnvironment().empty() ? 0 : 1;
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["min_ms"] = samples.front();
        state.counters["median_ms"] = samples[samples.size() / 2];
    }
}
BENCHMARK(ProcessStartToMenuReady)
    ->ArgName("later")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
