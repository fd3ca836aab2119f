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

} // namespace kestrova::testing
