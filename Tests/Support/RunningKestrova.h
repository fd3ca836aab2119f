// The real kestrova executable run as a child in a temporary home, its standard output read line by line. For the
// tests that launch the application; the including target is given KESTROVA_EXECUTABLE (kestrova_build_paths).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova::testing {

class RunningKestrova {
public:
    // `standardErrorFile`: where the child's standard error goes (appended); empty: this process's.
    RunningKestrova(const TemporaryDirectory& home, std::vector<std::string> arguments,
                    const std::vector<std::string>& extraEnvironment = {},
                    const std::filesystem::path& standardErrorFile = {}) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
        std::vector<std::string> environment;
        for (const auto& [name, value] : home.isolatedEnvironment()) environment.push_back(name + "=" + value);
        for (const char* inherited : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "KESTROVA_RESOURCES_DIR"}) {
            if (const char* value = std::getenv(inherited)) environment.push_back(std::string(inherited) + "=" + value);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        arguments.insert(arguments.begin(), kestrova::testing::buildPath(KESTROVA_EXECUTABLE));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            if (!standardErrorFile.empty()) {
                const int errors = ::open(standardErrorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (errors >= 0) ::dup2(errors, STDERR_FILENO);
            }
            std::vector<char*> argv, envp;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            for (auto& entry : environment) envp.push_back(entry.data());
            envp.push_back(nullptr);
            ::execve(arguments.front().c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        output_ = pipeEnds[0];
    }

    ~RunningKestrova() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard output until a line contains `text`; false at the end of output or after 60 s.
    bool waitForLine(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (buffered_.find(text) != std::string::npos) return true;
            pollfd descriptor{output_, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) return buffered_.find(text) != std::string::npos;
            buffered_.append(chunk, static_cast<std::size_t>(count));
        }
        return false;
    }

    // The exit status once the process has ended (waiting up to `seconds`); none when it was killed by a signal or
    // did not end.
    std::optional<int> exitStatus(int seconds = 60) {
        for (int attempt = 0; attempt < seconds * 100 && !status_; ++attempt) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                status_ = status;
                break;
            }
            ::usleep(10000);
        }
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    // The signal that ended the process, once exitStatus saw it end; none when it exited or has not ended.
    std::optional<int> terminatingSignal() const {
        if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
        return WTERMSIG(*status_);
    }

    // Everything the process wrote to standard output until it closed it (or `seconds` passed).
    const std::string& readAllOutput(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{output_, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) break;
            buffered_.append(chunk, static_cast<std::size_t>(count));
        }
        return buffered_;
    }

    const std::string& output() const { return buffered_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

} // namespace kestrova::testing
