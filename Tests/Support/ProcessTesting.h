// Helpers for tests that watch processes: run a fault in a forked child, wait for a process to be gone.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace kestrova::testing {

// Runs `body` in a forked child (where limits and crashes stay contained) and answers the status it exits with,
// or -1 when it did not exit normally.
inline int exitStatusInForkedChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once no process with this id exists, waiting generously (10 s). With `zombieCounts`, a zombie counts as
// gone too: for a grandchild whose reaper is some other process.
inline bool processIsGone(pid_t pid, bool zombieCounts = false) {
    for (int i = 0; i < 1000; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (zombieCounts) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto close = content.rfind(')');
            if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The CPU time a process has used so far (all its threads, user and system), in clock ticks; -1 when it is gone.
inline long long processCPUTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    if (close == std::string::npos) return -1;
    // After the command's closing parenthesis: state, then fields 4 to 13, then utime and stime (fields 14, 15).
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    for (int skipped = 0; skipped < 11; ++skipped) fields >> field;
    long long user = 0, system = 0;
    fields >> user >> system;
    return fields ? user + system : -1;
}

// Waits (up to `seconds`) until a process has settled: it used at most `ticks` of CPU time over half a second. For
// tests that drive a program by timed gestures while its start-up work would still hold its main thread.
inline bool processSettles(pid_t pid, double seconds = 30, long long ticks = 2) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long long before = processCPUTicks(pid);
    while (before >= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long long after = processCPUTicks(pid);
        if (after >= 0 && after - before <= ticks) return true;
        before = after;
    }
    return false;
}

} // namespace kestrova::testing
