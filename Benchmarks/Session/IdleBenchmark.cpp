// What a running kestrova costs while nobody uses it: the program started in a fresh home, left alone for a few
// seconds to settle, then watched for range(1) seconds (60 by default).
// ProcessIdleCPU/desktop:0 runs it on the simulated desktop; desktop:1 on the X11 desktop the benchmark itself runs
// in (DISPLAY and the session bus passed on; scripts/desktop-fixture gives one), skipped without DISPLAY.
// Counters: cpu_percent (the process's CPU time over the window, per wall time) and wakeups_per_s (its voluntary and
// involuntary context switches, per second). Both count every thread the process had during the window, those that
// ended in it included: the CPU time is the process's CPU clock (the account /proc/<pid>/stat shows in clock
// ticks, here in nanoseconds); the context switches are counted by a software performance counter attached to the
// program before it starts and inherited by each thread it makes, since Linux shows no whole-process count of another
// process (/proc/<pid>/status has the main thread's alone, and summing /proc/<pid>/task/*/status loses the threads
// that end). Where performance counters are not allowed (kernel.perf_event_paranoid above 2), wakeups_per_s is left
// out and the label says why.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/BuildPaths.h"

namespace {

constexpr double settleSeconds = 5;

std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/kestrova-idle-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

// Context switches of a process and every thread it makes from now on, those that end included (their counts are
// added to the counter when they end). Attach before the process starts its first thread.
class ContextSwitchCounter {
public:
    explicit ContextSwitchCounter(pid_t pid) {
        perf_event_attr attributes{};
        attributes.size = sizeof attributes;
        attributes.type = PERF_TYPE_SOFTWARE;
        attributes.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
        attributes.inherit = 1;
        descriptor_ = static_cast<int>(::syscall(SYS_perf_event_open, &attributes, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (descriptor_ < 0) error_ = std::strerror(errno);
    }
    ~ContextSwitchCounter() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    ContextSwitchCounter(const ContextSwitchCounter&) = delete;
    ContextSwitchCounter& operator=(const ContextSwitchCounter&) = delete;

    // Why there is no counter; empty when there is one.
    const std::string& error() const { return error_; }
    std::optional<double> read() const {
        std::uint64_t count = 0;
        if (descriptor_ < 0 || ::read(descriptor_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
            return std::nullopt;
        }
        return static_cast<double>(count);
    }

private:
    int descriptor_ = -1;
    std::string error_;
};

// The CPU time of every thread the process has had, in seconds; none once it is gone.
std::optional<double> processCPUSeconds(pid_t pid) {
    clockid_t clock;
    timespec time{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0) return std::nullopt;
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

struct IdleFigures {
    double cpuPercent = 0;
    std::optional<double> wakeupsPerSecond;
    std::string wakeupsError;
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
    int startEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(startEnds, O_CLOEXEC) != 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return std::nullopt;
    }
    std::string executable = kestrova::testing::buildPath(KESTROVA_EXECUTABLE);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        // Held until the counter is attached, so it sees every thread the program makes.
        ::close(startEnds[1]);
        char go = 0;
        if (::read(startEnds[0], &go, 1) != 1) ::_exit(126);
        char* argv[] = {executable.data(), nullptr};
        ::execve(executable.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    ::close(startEnds[0]);
    const ContextSwitchCounter switches(child);
    const char go = 1;
    const bool started = ::write(startEnds[1], &go, 1) == 1;
    ::close(startEnds[1]);
    std::string output;
    bool ready = false;
    while (started && !(ready = output.find(" is running on ") != std::string::npos)) {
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
        const std::optional<double> cpuBefore = processCPUSeconds(child);
        const std::optional<double> switchesBefore = switches.read();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const std::optional<double> cpuAfter = processCPUSeconds(child);
        const std::optional<double> switchesAfter = switches.read();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (cpuBefore && cpuAfter) {
            figures = IdleFigures{(*cpuAfter - *cpuBefore) / wall * 100, std::nullopt, switches.error()};
            if (switchesBefore && switchesAfter) figures->wakeupsPerSecond = (*switchesAfter - *switchesBefore) / wall;
        } else {
            failure = "the program ended while it was watched";
        }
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
    if (figures.wakeupsPerSecond) {
        state.counters["wakeups_per_s"] = *figures.wakeupsPerSecond;
    } else {
        state.SetLabel("context switches not counted: " + figures.wakeupsError);
    }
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
