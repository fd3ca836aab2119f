// What a running kestrova costs while nobody uses it: the program started in a fresh home, left alone for a few
// seconds to settle, then watched for range(0) seconds (60 by default).
// ProcessIdleCPU/desktop:0 runs it on the simulated desktop; desktop:1 on the X11 desktop the benchmark itself runs
// in (DISPLAY and the session bus passed on; scripts/desktop-fixture gives one), skipped without DISPLAY.
// Counters: cpu_percent (CPU time of all its threads over the window, per wall time) and wakeups_per_s (voluntary
// and involuntary context switches of all its threads, per second).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double settleSeconds = 5;

std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/kestrova-idle-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

struct ThreadTotals {
    double cpuSeconds = 0;
    double switches = 0;
};

// The CPU time and context switches of every thread the process has now. The scheduler's own account (nanoseconds)
// when the kernel shows it, else the clock ticks of the stat file.
ThreadTotals threadTotals(pid_t pid) {
    ThreadTotals totals;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        bool precise = false;
        std::ifstream sched(task.path() / "sched");
        for (std::string line; std::getline(sched, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = line.substr(0, line.find_first_of(" \t"));
            const double value = std::strtod(line.c_str() + colon + 1, nullptr);
            if (key == "se.sum_exec_runtime") {
                totals.cpuSeconds += value / 1000; // milliseconds
                precise = true;
            }
        }
        if (!precise) {
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // Fields after the command name (which may hold spaces) start after the last ')'.
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string field;
            double ticks = 0;
            for (int index = 3; fields >> field; ++index) {
                if (index == 14 || index == 15) ticks += std::strtod(field.c_str(), nullptr);
            }
            totals.cpuSeconds += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                totals.switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
            }
        }
    }
    return totals;
}

struct IdleFigures {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

// Starts the program, waits for its ready line, lets it settle, and measures it over `seconds`; stops it after.
std::optional<IdleFigures> measureIdle(bool realDesktop, double seconds, std::string& failure) {
    const std::filesystem::path folder = freshFolder();
    std::vector<std::string> environment = {"HOME=" + folder.string(),
                                            "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                            "XDG_DATA_HOME=" + (folder / "data").string(),
                                            "XDG_STATE_HOME=" + (folder / "state").string(),
                                            "XDG_CACHE_HOME=" + (folder / "cache").string()};
    if (realDesktop) {
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "XDG_RUNTIME_DIR", "PATH"}) {
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        }
    } else {
        environment.push_back("KESTROVA_DESKTOP=simulated");
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(KESTROVA_EXECUTABLE), nullptr};
        ::execve(KESTROVA_EXECUTABLE, argv, envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string output;
    bool ready = false;
    while (!(ready = output.find(" is running on ") != std::string::npos)) {
        pollfd descriptor{pipeEnds[0], POLLIN, 0};
        if (::poll(&descriptor, 1, 30000) <= 0) break;
        char chunk[1024];
        const ssize_t count = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (count <= 0) break;
        output.append(chunk, static_cast<std::size_t>(count));
    }
    std::optional<IdleFigures> figures;
    if (ready) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
        const ThreadTotals before = threadTotals(child);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const ThreadTotals after = threadTotals(child);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures = IdleFigures{(after.cpuSeconds - before.cpuSeconds) / wall * 100,
                              (after.switches - before.switches) / wall};
    } else {
        failure = "the program did not say it is running: " + output;
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::close(pipeEnds[0]);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return figures;
}

void ProcessIdleCPU(benchmark::State& state) {
    const bool realDesktop = state.range(0) == 1;
    const double seconds = static_cast<double>(state.range(1));
    if (realDesktop && !std::getenv("DISPLAY")) {
        state.SkipWithError("no X11 desktop (run it inside scripts/desktop-fixture)");
        return;
    }
    IdleFigures figures;
    for (auto _ : state) {
        std::string failure;
        const auto measured = measureIdle(realDesktop, seconds, failure);
        if (!measured) {
            state.SkipWithError(failure.c_str());
            return;
        }
        figures = *measured;
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_percent"] = figures.cpuPercent;
    state.counters["wakeups_per_s"] = figures.wakeupsPerSecond;
}
BENCHMARK(ProcessIdleCPU)
    ->ArgNames({"desktop", "seconds"})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
