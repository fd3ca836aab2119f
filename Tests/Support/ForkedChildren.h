// Runs test code in forked child processes: a second writer of the same file, a process that crashes mid-write.
// A child runs only `body` and leaves with _exit, so nothing of the parent's test framework runs twice.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

namespace kestrova::testing {

// The exit code of a child that exited, 128 + the signal of one that was killed, -1 when fork failed.
inline int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts one child per index, all running at once; each returns its exit code from body(index) (an exception
// exits with 99). Waits for all and returns their exit statuses in order.
inline std::vector<int> runInChildren(int count, const std::function<int(int)>& body) {
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        const pid_t child = ::fork();
        if (child == 0) {
            int code = 99;
            try {
                code = body(index);
            } catch (...) {
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    std::vector<int> statuses;
    for (pid_t child : children) {
        int status = 0;
        statuses.push_back(child > 0 && ::waitpid(child, &status, 0) == child ? exitStatusOf(status) : -1);
    }
    return statuses;
}

inline int runInChild(const std::function<int()>& body) {
    return runInChildren(1, [&](int) { return body(); }).front();
}

} // namespace kestrova::testing
