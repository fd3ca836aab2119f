// Launch-and-press stress of the real kestrova on the desktop of scripts/desktop-fixture: hundreds of launches, each
// in a fresh home, with the voice shortcut pressed through XTest at random moments of its first two seconds (while
// the accessibility thread, GTK's accessibility bridge, the tray and the keyring connect), then SIGTERM. A D-Bus
// connection watched or dispatched from two threads shows here as an exit by a signal (libdbus aborts on a failed
// check) and as "assertion" lines in the run's output. Not part of the test suite: it runs for many minutes.
//
//   scripts/desktop-fixture build/release/Benchmarks/LinuxDesktop/stress_launch_and_press [--launches N]
//       [--seed S] [--kestrova PATH] [--keep-failures FOLDER]
//
// SIGTERM goes out once the program has said it runs (at the earliest 2.5 s after the launch). Prints one line per
// failed launch and a summary: launches, exits by signal (by signal number), runs that did not start within 30 s or
// end within 10 s of SIGTERM, non-zero exit statuses, runs with "assertion" lines and those naming dbus_watch_handle,
// and how many runs routed at least one press (the others were pressed only before their shortcut listened). A tray
// host of the tests' own runs meanwhile, so the tray's menu is exported over the session bus in every run. The
// recogniser and the model are loopback servers of the program's own; nothing leaves the machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Keyboard/KeyEvent.h"
#include "Support/DesktopDictationHome.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/PythonChild.h"
// X11's macros (Status, None, Bool) last: they clash with names in the headers above.
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"
#include "Support/BuildPaths.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

struct Options {
    int launches = 300;
    unsigned seed = 20261215;
    std::string kestrova = kestrova::testing::buildPath(KESTROVA_EXECUTABLE);
    std::optional<std::filesystem::path> keepFailures;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string name = argv[index];
        if (index + 1 >= argc) return std::nullopt;
        const std::string value = argv[++index];
        if (name == "--launches") {
            options.launches = std::atoi(value.c_str());
        } else if (name == "--seed") {
            options.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--kestrova") {
            options.kestrova = value;
        } else if (name == "--keep-failures") {
            options.keepFailures = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.launches <= 0) return std::nullopt;
    return options;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One launch: the process with its standard output and error in one file of its home.
class Launch {
public:
    Launch(const std::string& executable, const testing::TemporaryDirectory& home, std::vector<std::string> extra)
        : outputFile_(home / "output.txt") {
        std::vector<std::string> environment;
        for (const auto& [name, value] : home.isolatedEnvironment()) environment.push_back(name + "=" + value);
        environment.insert(environment.end(), extra.begin(), extra.end());
        const int output = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            std::vector<std::string> arguments{executable};
            std::vector<char*> argv, envp;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            for (auto& entry : environment) envp.push_back(entry.data());
            envp.push_back(nullptr);
            ::execve(executable.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (output >= 0) ::close(output);
    }
    ~Launch() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The wait status once the process has ended within `seconds`; none while it runs.
    std::optional<int> waitForEnd(double seconds) {
        const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (SteadyClock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    std::string output() const { return fileText(outputFile_); }
    const std::filesystem::path& outputFile() const { return outputFile_; }

private:
    std::filesystem::path outputFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

struct Figures {
    int routedPresses = 0;
    int launches = 0;
    int failures = 0;
    std::map<int, int> signals;
    int hangs = 0;
    int nonZeroExits = 0;
    int withAssertions = 0;
    int withWatchHandle = 0;
};

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--launches N] [--seed S] [--kestrova PATH] [--keep-failures FOLDER]\n",
                     argv[0]);
        return 2;
    }
    const char* editorPID = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    if (!std::getenv("KESTROVA_DESKTOP_FIXTURE") || !editorPID) {
        std::fprintf(stderr, "no desktop fixture: run through scripts/desktop-fixture\n");
        return 2;
    }
    auto keys = XTestKeyEventPoster::connect();
    auto workspace = X11Workspace::connect();
    if (!keys || !workspace) {
        std::fprintf(stderr, "no X server with XTest answers\n");
        return 2;
    }

    // Every press starts a dictation against these, and a second press (when one comes) ends it.
    testing::LoopbackRecognizerServer recognizer;
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest&) { return testing::ChatReply::text("OK."); });
    testing::TemporaryDirectory trayFolder;
    testing::PythonChild tray(kestrova::testing::buildPath(KESTROVA_TRAY_WATCHER), {(trayFolder / "tray-items").string()});

    std::mt19937 random(options->seed);
    std::uniform_real_distribution<double> pressAt(0.0, 2.0);
    std::uniform_int_distribution<int> pressCount(1, 4);
    Figures figures;
    const auto started = SteadyClock::now();
    for (int index = 0; index < options->launches; ++index) {
        // The editor in front, so that a press reads its field.
        workspace->activate(workspace->application(std::atoi(editorPID)));
        testing::TemporaryDirectory home;
        testing::writeLoopbackAccounts(home, model.baseURL("/v1"));
        std::vector<std::string> environment = testing::desktopEnvironment();
        environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
        const auto shortcutLog = home / "Shortcut.jsonl";
        environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog.string());

        std::vector<double> presses;
        for (int count = pressCount(random); count > 0; --count) presses.push_back(pressAt(random));
        std::sort(presses.begin(), presses.end());

        Launch launch(options->kestrova, home, environment);
        if (launch.pid() <= 0) {
            std::fprintf(stderr, "cannot start %s\n", options->kestrova.c_str());
            return 2;
        }
        const auto launchedAt = SteadyClock::now();
        std::optional<int> ended;
        for (double at : presses) {
            std::this_thread::sleep_until(launchedAt + std::chrono::duration_cast<SteadyClock::duration>(
                                                           std::chrono::duration<double>(at)));
            if ((ended = launch.waitForEnd(0))) break;
            keys->postKeyEvent(keycodes::rightOption, true, 0);
            keys->postKeyEvent(keycodes::rightOption, false, 0);
        }
        // SIGTERM only once the program says it runs: before it answers signals, a busy machine's slow start would
        // count as a crash.
        bool running = false;
        const auto startDeadline = launchedAt + std::chrono::seconds(30);
        while (!ended && SteadyClock::now() < startDeadline) {
            if ((running = launch.output().find(" is running on ") != std::string::npos)) break;
            ended = launch.waitForEnd(0.02);
        }
        if (!ended) {
            std::this_thread::sleep_until(launchedAt + std::chrono::milliseconds(2500));
            ended = launch.waitForEnd(0);
        }
        if (!ended) {
            ::kill(launch.pid(), SIGTERM);
            ended = launch.waitForEnd(10.0);
        }
        // A second press may have left a dictation's panel; the next launch starts from a quiet desktop.
        keys->postKeyEvent(keycodes::escape, true, 0);
        keys->postKeyEvent(keycodes::escape, false, 0);

        ++figures.launches;
        if (fileText(shortcutLog).find("_routed\"") != std::string::npos) ++figures.routedPresses;
        const std::string output = launch.output();
        const std::size_t assertions = countOf(output, "assertion");
        const std::size_t watchHandle = countOf(output, "dbus_watch_handle");
        std::string failure;
        if (!ended) {
            ++figures.hangs;
            failure = running ? "did not end within 10 s of SIGTERM" : "did not start within 30 s";
        } else if (WIFSIGNALED(*ended)) {
            ++figures.signals[WTERMSIG(*ended)];
            failure = "ended by signal " + std::to_string(WTERMSIG(*ended));
        } else if (WEXITSTATUS(*ended) != 0) {
            ++figures.nonZeroExits;
            failure = "exit status " + std::to_string(WEXITSTATUS(*ended));
        }
        if (assertions > 0) {
            ++figures.withAssertions;
            if (failure.empty()) failure = "assertion lines";
        }
        if (watchHandle > 0) ++figures.withWatchHandle;
        if (!failure.empty()) {
            ++figures.failures;
            std::string moments;
            for (double at : presses) moments += " " + std::to_string(static_cast<int>(at * 1000)) + "ms";
            std::fprintf(stdout, "launch %d: %s (presses at%s; %zu assertion lines)\n", index + 1, failure.c_str(),
                         moments.c_str(), assertions);
            if (options->keepFailures) {
                std::filesystem::create_directories(*options->keepFailures);
                std::filesystem::copy_file(launch.outputFile(),
                                           *options->keepFailures / ("launch-" + std::to_string(index + 1) + ".txt"),
                                           std::filesystem::copy_options::overwrite_existing);
            }
            std::fflush(stdout);
        }
        if ((index + 1) % 25 == 0) {
            std::fprintf(stdout, "%d launches, %d failed\n", index + 1, figures.failures);
            std::fflush(stdout);
        }
    }
    const double minutes = std::chrono::duration<double>(SteadyClock::now() - started).count() / 60;
    std::string signals;
    for (const auto& [signal, count] : figures.signals) {
        signals += " " + std::to_string(count) + "x" + std::to_string(signal);
    }
    std::fprintf(stdout,
                 "launches %d (%d routed a press), failed %d: by signal %d (%s ), hangs %d, non-zero exits %d, "
                 "with assertion lines %d (dbus_watch_handle %d); %.1f min\n",
                 figures.launches, figures.routedPresses, figures.failures,
                 static_cast<int>(std::accumulate(figures.signals.begin(), figures.signals.end(), 0,
                                                  [](int sum, const auto& entry) { return sum + entry.second; })),
                 signals.c_str(), figures.hangs, figures.nonZeroExits, figures.withAssertions, figures.withWatchHandle,
                 minutes);
    return figures.failures == 0 ? 0 : 1;
}
