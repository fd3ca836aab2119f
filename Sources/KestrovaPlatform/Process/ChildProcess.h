// Child processes for every service that runs a helper program (the local recogniser script, evaluation runs).
// A child is started with posix_spawn from an explicit executable path and argument list, never through a shell;
// it gets exactly the environment it is given (less what only sets up this process: `childProcessEnvironment`), its
// standard output and error are drained concurrently while it runs, and when its time limit passes, it is cancelled or the application quits, its process group gets SIGTERM,
// then SIGKILL after a grace period, and the child is always reaped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "KestrovaPlatform/Base/Cancellation.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct ChildProcessRequest {
    enum class Input {
        nullDevice, // /dev/null
        inherit,    // this process's standard input
        bytes,      // `standardInputBytes`, then end of file
    };

    // An absolute path; it is not looked up in PATH.
    std::filesystem::path executable;
    // argv[1...]; argv[0] is the executable's path. Each element reaches the child as one argument, unchanged.
    std::vector<std::string> arguments;
    // The child's environment: nothing is added or inherited, and `childProcessEnvironment` takes out what only
    // sets up this process.
    Environment environment;
    // None: this process's working directory.
    std::optional<std::filesystem::path> workingDirectory;
    Input standardInput = Input::nullDevice;
    std::string standardInputBytes;
    // None: no limit.
    std::optional<double> timeLimitSeconds;
    // Time between SIGTERM and SIGKILL.
    double terminationGraceSeconds = 2.0;
    // Bytes kept of each output stream; anything beyond is read and dropped so the child never blocks on a pipe.
    std::size_t outputLimitBytes = 16 * 1024 * 1024;
};

struct ChildProcessResult {
    enum class Ending {
        exited,     // the child exited by itself: `exitStatus` (-1 when another waiter took the status)
        signalled,  // a signal the child did not catch ended it: `signal`
        timedOut,   // the time limit passed; the child was terminated
        cancelled,  // cancelled by the caller or at quit; the child was terminated
    };
    // After timedOut or cancelled, `exitStatus` or `signal` says how the child ended; when another waiter took
    // the status, `exitStatus` is -1 whatever the ending.

    Ending ending = Ending::exited;
    int exitStatus = 0;
    int signal = 0;
    std::string standardOutput;
    std::string standardError;
    bool standardOutputTruncated = false;
    bool standardErrorTruncated = false;

    bool succeeded() const { return ending == Ending::exited && exitStatus == 0; }
};

// What a program this process starts gets: `environment` without the variables that only set up this process's own
// libraries. NO_AT_BRIDGE would leave a browser, a file manager or the second pass unseen by screen readers.
Environment childProcessEnvironment(Environment environment);

// Shared between a caller and its running children (one flag may serve several runs): cancel() terminates each
// child soon (SIGTERM, then SIGKILL); cancelling before a run starts cancels it at once.
using ChildProcessCancellation = Cancellation;

// The child could not be started (missing executable, no permission, too many open files, ...), or the runner
// could not watch it. code() holds the errno value.
class ChildProcessLaunchError : public std::system_error {
public:
    ChildProcessLaunchError(int errorNumber, const std::string& what)
        : std::system_error(errorNumber, std::generic_category(), what) {}
};

// Runs the child and blocks until it has ended and been reaped. Throws ChildProcessLaunchError when it cannot be
// started; every other ending is in the result. Never call it from a thread that must stay responsive.
ChildProcessResult runChildProcess(const ChildProcessRequest& request,
                                   std::shared_ptr<ChildProcessCancellation> cancellation = nullptr);

// Terminates every running child (SIGTERM, then SIGKILL after its grace period) and waits until all are reaped;
// a run that starts while it waits is cancelled at once. The application calls it when it quits, before its main
// queue goes away; it also runs at exit.
void terminateAllChildProcesses();

// The number of children started by this process that are not yet reaped.
std::size_t runningChildProcessCount();

} // namespace kestrova
