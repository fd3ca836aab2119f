// A private message bus (dbus-daemon) with a stand-in PackageKit on it (fake_packagekit.py), both children of the
// test, stopped by process id when the object goes. For the updater's installation tests: hand the bus address to
// the installer, then read which files it asked to install.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova::testing {

class FakePackageKit {
public:
    enum class Mode { succeed, fail, absent };

    explicit FakePackageKit(Mode mode) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
        busPid_ = ::fork();
        if (busPid_ == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            // Its warnings (it cannot raise its file limit without privileges) are no test's concern.
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        address_ = readLine(pipeEnds[0]);
        ::close(pipeEnds[0]);
        if (address_.empty() || mode == Mode::absent) return;
        record_ = folder_ / "installs.jsonl";
        const std::string script = kestrova::testing::buildPath(KESTROVA_SOURCE_DIR_FOR_TESTS) + "/Tests/Support/fake_packagekit.py";
        const std::string modeText = mode == Mode::fail ? "fail" : "succeed";
        servicePid_ = ::fork();
        if (servicePid_ == 0) {
            // The system interpreter, whose modules the python3-dbus package installs.
            ::execl("/usr/bin/python3", "python3", script.c_str(), address_.c_str(), record_.c_str(), modeText.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 1000 && !ready_; ++attempt) {
            std::ifstream in(record_);
            std::string line;
            ready_ = std::getline(in, line) && line == "ready";
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~FakePackageKit() {
        for (pid_t pid : {servicePid_, busPid_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    FakePackageKit(const FakePackageKit&) = delete;
    FakePackageKit& operator=(const FakePackageKit&) = delete;

    // The private bus's address; empty when dbus-daemon could not start.
    const std::string& address() const { return address_; }
    // Whether the stand-in owns its name on the bus.
    bool isReady() const { return ready_; }

    // The file lists of the InstallFiles calls so far, in order.
    std::vector<std::vector<std::string>> installedFiles() const {
        std::vector<std::vector<std::string>> calls;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            if (line == "ready") continue;
            const auto call = nlohmann::json::parse(line, nullptr, false);
            if (call.is_object()) calls.push_back(call.value("files", std::vector<std::string>{}));
        }
        return calls;
    }

private:
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{fd, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            char c;
            if (::read(fd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    TemporaryDirectory folder_;
    std::string address_;
    std::filesystem::path record_;
    pid_t busPid_ = -1;
    pid_t servicePid_ = -1;
    bool ready_ = false;
};

} // namespace kestrova::testing
