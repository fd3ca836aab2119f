/*
 * Exercises the child process runner against real programs: small shell scripts and tools are
 * started, and their output, ending and reaping are compared with what the request asked for. The
 * blocking tests call runChildProcess directly, while the last two go through asyncRunChildProcess
 * on an io_context. Tests that must act on a running child first wait for a file the child writes,
 * so a signal or cancellation can't arrive before the script is ready. The running child count is
 * shared by the whole process, so a run left over from one test would upset the counts checked in
 * another. Tests that change process-wide limits or signal handling do so in a forked child.
 */
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "KestrovaPlatform/Process/ChildProcessAwait.h"
#include "KestrovaPlatform/Runtime/Task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "Support/AwaitableRunner.h"
#include "Support/ProcessTesting.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using Ending = ChildProcessResult::Ending;
using testing::processIsGone;

// The executable is an absolute path because a relative one is refused with EINVAL. The child sees
// only the environment listed here, so PATH has to be given for scripts to find tools such as head
// and sleep.
ChildProcessRequest shell(const std::string& script) {
    ChildProcessRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", script};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    return request;
}

// Returns the first line without its newline. A file that is missing or still empty gives an empty
// string, which waitForFile takes as "not yet".
std::string readTrimmed(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::string text;
    std::getline(stream, text);
    return text;
}

// Waits (generously) until a helper script has written its line into `file`.
bool waitForFile(const std::filesystem::path& file) {
    // Looks at the content, not at mere existence: the shell creates the file when it sets up the
    // redirection, a moment before echo writes to it. At 1000 rounds of 10 ms the sleeps add up to
    // about 10 seconds before it gives up.
    for (int i = 0; i < 1000 && readTrimmed(file).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !readTrimmed(file).empty();
}

TEST(ChildProcess, PassesEachArgumentUnchangedWithoutAShell) {
    testing::TemporaryDirectory folder;
    const auto marker = folder / "marker";
    ChildProcessRequest request;
    request.executable = "/usr/bin/printf";
    // Each entry would change under a shell: split at the space, expanded, or run as a command.
    // The marker file would appear if the $(touch ...) text were ever evaluated, and the empty
    // string checks that an empty argument isn't dropped.
    const std::vector<std::string> arguments = {"two words", "quote\"d", "$(touch " + marker.string() + ")",
                                                "; rm -rf /", "*", ""};
    // The doubled backslash hands printf a literal \n to interpret. printf repeats its format for
    // each remaining argument, so "two words" and "*" come out as "[two words]" and "[*]" on lines
    // of their own, and the last argument as "[]".
    request.arguments = {"[%s]\\n"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    auto result = runChildProcess(request);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    std::string expected;
    for (const auto& argument : arguments) expected += "[" + argument + "]\n";
    EXPECT_EQ(result.standardOutput, expected);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcess, GivesTheChildExactlyTheEnvironmentAndFolderItIsGiven) {
    testing::TemporaryDirectory folder;
    ChildProcessRequest request;
    request.executable = "/usr/bin/env";
    request.environment = {{"ONLY", "this one"}};
    auto result = runChildProcess(request);
    EXPECT_EQ(result.standardOutput, "ONLY=this one\n");

    auto pwd = shell("pwd -P");
    pwd.workingDirectory = folder.path();
    // pwd -P prints the path with symbolic links resolved, so the expected folder is made
    // canonical too; a linked temporary directory would otherwise fail the comparison.
    EXPECT_EQ(runChildProcess(pwd).standardOutput, std::filesystem::canonical(folder.path()).string() + "\n");
}

// GTK's accessibility switch set in this process, by us or by an earlier version, must not reach the browser,
// the file manager or the second pass that we start.
TEST(ChildProcess, AChildNeverInheritsTheSwitchThatTurnsOffAccessibility) {
    const bool hadSwitch = std::getenv("NO_AT_BRIDGE") != nullptr;
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ChildProcessRequest request;
    request.executable = "/usr/bin/env";
    request.environment = processEnvironment();
    request.environment["KESTROVA_MARKER"] = "kept";
    const auto result = runChildProcess(request);
    // Undone before the first assertion, because a failing ASSERT_TRUE leaves the test at once and
    // would keep the switch set for later tests.
    if (!hadSwitch) ::unsetenv("NO_AT_BRIDGE");
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardOutput.find("NO_AT_BRIDGE="), std::string::npos) << result.standardOutput;
    // The marker and PATH show that the rest of the environment did arrive; without them, an empty
    // output would also pass the check above.
    EXPECT_NE(result.standardOutput.find("KESTROVA_MARKER=kept\n"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("PATH="), std::string::npos);
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
    struct Case {
        const char* name;
        std::string script;
        Ending ending;
        int exitStatus;
        int signal;
    };
    // A child that exits reports signal 0, and one killed by a signal reports exit status 0, so
    // the ending has to be read first to know which of the two numbers counts.
    const Case cases[] = {
        {"success", "exit 0", Ending::exited, 0, 0},
        {"failure status", "echo oops >&2; exit 3", Ending::exited, 3, 0},
        {"uncaught signal", "kill -SEGV $$", Ending::signalled, 0, SIGSEGV},
    };
    for (const auto& c : cases) {
        auto result = runChildProcess(shell(c.script));
        EXPECT_EQ(result.ending, c.ending) << c.name;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name;
        EXPECT_EQ(result.signal, c.signal) << c.name;
    }
    EXPECT_EQ(runChildProcess(shell("echo oops >&2; exit 3")).standardError, "oops\n");
}

TEST(ChildProcess, DrainsBothOutputsWhileTheChildRuns) {
    // Far more than a pipe holds on each stream: a runner that read one stream after the other would deadlock.
    auto result = runChildProcess(shell("head -c 1000000 /dev/zero >&2; head -c 1500000 /dev/zero; "
                                        "head -c 700000 /dev/zero >&2"));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 1500000u);
    // The two writes to standard error surround the one to standard output: 1000000 + 700000 =
    // 1700000 bytes.
    EXPECT_EQ(result.standardError.size(), 1700000u);
}

TEST(ChildProcess, KeepsOutputUpToItsLimitAndStillLetsTheChildFinish) {
    // The script writes "done" only after head has delivered all 3000000 bytes, so seeing it
    // proves that the runner went on reading past the limit. The limit counts per stream: the 5
    // bytes on standard error are kept whole although standard output has used up its 1000.
    auto request = shell("head -c 3000000 /dev/zero; echo done >&2");
    request.outputLimitBytes = 1000;
    auto result = runChildProcess(request);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 1000u);
    EXPECT_TRUE(result.standardOutputTruncated);
    EXPECT_EQ(result.standardError, "done\n");
    EXPECT_FALSE(result.standardErrorTruncated);
}

TEST(ChildProcess, FeedsStandardInputOrGivesEndOfFile) {
    std::string input;
    // Builds 428890 bytes, more than a pipe holds by default on Linux. cat writes while it reads,
    // so the runner has to feed input and collect output at the same time or both sides would
    // block.
    for (int i = 0; i < 40000; ++i) input += "line " + std::to_string(i) + "\n";
    ChildProcessRequest request;
    request.executable = "/bin/cat";
    request.standardInput = ChildProcessRequest::Input::bytes;
    request.standardInputBytes = input;
    EXPECT_EQ(runChildProcess(request).standardOutput, input);

    // The bytes from the first run are still in the request; the empty output shows that they are
    // ignored in this mode.
    request.standardInput = ChildProcessRequest::Input::nullDevice;
    auto empty = runChildProcess(request);
    EXPECT_TRUE(empty.succeeded());
    EXPECT_EQ(empty.standardOutput, "");

    // A child that stops reading early does not take this process down with SIGPIPE.
    auto early = shell("head -c 10 >/dev/null");
    early.standardInput = ChildProcessRequest::Input::bytes;
    early.standardInputBytes = std::string(4'000'000, 'x');
    EXPECT_TRUE(runChildProcess(early).succeeded());
}

TEST(ChildProcess, RefusesWhatCannotBeStarted) {
    testing::TemporaryDirectory folder;
    const auto notExecutable = folder / "plain.txt";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is tried. Files created this way get no execute permission, which is what
    // leads to EACCES.
    std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
    struct Case {
        const char* name;
        std::filesystem::path executable;
        int errorNumber;
    };
    // The relative case expects EINVAL, not a search: "sh" would be found through PATH if the
    // runner looked there.
    const Case cases[] = {
        {"missing", folder / "absent", ENOENT},
        {"not executable", notExecutable, EACCES},
        {"relative path", "sh", EINVAL},
    };
    for (const auto& c : cases) {
        ChildProcessRequest request;
        request.executable = c.executable;
        try {
            runChildProcess(request);
            ADD_FAILURE() << c.name << ": started";
        } catch (const ChildProcessLaunchError& error) {
            EXPECT_EQ(error.code().value(), c.errorNumber) << c.name;
        }
    }
    // A failed launch must leave nothing behind in the count of running children.
    EXPECT_EQ(runningChildProcessCount(), 0u);
}

TEST(ChildProcess, ReportsTooManyOpenFilesAsALaunchError) {
    // Lowered in a forked child because the hard limit drops too, and an unprivileged process
    // can't raise that again. The exit status carries the verdict: 0 for EMFILE, 2 for another
    // launch error, 4 if the child started after all.
    const int status = testing::exitStatusInForkedChild([] {
        // Three descriptors left: enough for the sanitizer runtime and one pipe, too few for the second.
        int lowest = ::open("/dev/null", O_RDONLY);
        // The limit is one above the highest descriptor number allowed. If 5 is the lowest free
        // one, the limit becomes 8 and at most 5, 6 and 7 can still be opened.
        rlimit limit{static_cast<rlim_t>(lowest + 3), static_cast<rlim_t>(lowest + 3)};
        ::close(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        try {
            runChildProcess(shell("exit 0"));
        } catch (const ChildProcessLaunchError& error) {
            return error.code().value() == EMFILE ? 0 : 2;
        }
        return 4;
    });
    EXPECT_EQ(status, 0);
}

TEST(ChildProcess, AStatusTakenElsewhereIsNeverReadAsSuccess) {
    // With SIGCHLD ignored the system reaps children itself, so the runner never sees their status.
    const int status = testing::exitStatusInForkedChild([] {
        ::signal(SIGCHLD, SIG_IGN);
        auto exited = runChildProcess(shell("exit 0"));
        // An exit status of -1 stands for unknown. The script did exit with 0, but a result nobody
        // could read must not count as success.
        if (exited.succeeded() || exited.exitStatus != -1) return 2;
        auto stopped = shell("exec sleep 1000");
        stopped.timeLimitSeconds = 0.2;
        auto timedOut = runChildProcess(stopped);
        // The time-out is still reported, since the runner knows of it without the child's status;
        // only the status and signal stay unknown, as -1 and 0.
        if (timedOut.ending != Ending::timedOut || timedOut.exitStatus != -1 || timedOut.signal != 0) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ChildProcess, KillsAndReapsAChildAndItsHelpersAtTheTimeLimit) {
    testing::TemporaryDirectory folder;
    // The child and its helper ignore SIGTERM, so only SIGKILL ends them.
    auto request = shell("trap '' TERM; sleep 1000 & echo $! > '" + (folder / "helper").string() +
                         "'; echo $$ > '" + (folder / "child").string() + "'; echo started; wait");
    request.timeLimitSeconds = 1.0;
    request.terminationGraceSeconds = 0.2;
    auto result = runChildProcess(request);
    EXPECT_EQ(result.ending, Ending::timedOut);
    EXPECT_EQ(runningChildProcessCount(), 0u);
    // On a very busy machine the shell may not get this far within its limit; whatever it started must be gone.
    if (result.standardOutput == "started\n") {
        EXPECT_EQ(result.signal, SIGKILL);
        ASSERT_TRUE(waitForFile(folder / "child"));
        ASSERT_TRUE(waitForFile(folder / "helper"));
        EXPECT_TRUE(processIsGone(std::stoi(readTrimmed(folder / "child"))));
        EXPECT_TRUE(processIsGone(std::stoi(readTrimmed(folder / "helper")), true));
    }
}

// Two children run on threads of their own, each with its own cancellation (none: a fresh one); each notes its
// process id in the folder, then sleeps for `seconds`. The constructor returns once both have started.
class SleepingRuns {
public:
    SleepingRuns(std::array<std::shared_ptr<ChildProcessCancellation>, 2> cancellations, int seconds) {
        for (std::size_t i = 0; i < 2; ++i) {
            threads_.emplace_back([this, i, seconds, cancellation = cancellations[i]] {
                // exec replaces the shell with sleep under the same process id, so the noted id is
                // that of the sleeping process, and a SIGTERM ends it directly.
                auto request = shell("echo $$ > '" + (folder_ / std::to_string(i)).string() + "'; exec sleep " +
                                     std::to_string(seconds));
                // Each thread writes only its own element, so no lock is needed, but a result may
                // be read only after its thread has been joined.
                results[i] = runChildProcess(request, cancellation);
            });
        }
        EXPECT_TRUE(waitForFile(folder_ / "0"));
        EXPECT_TRUE(waitForFile(folder_ / "1"));
    }
    // Joins before the folder and results are destroyed, as the threads use both. A run that
    // nobody ended holds this up until its sleep is over.
    ~SleepingRuns() { join(); }

    void join(std::size_t index) { threads_[index].join(); }
    // Skips threads already joined through join(index), so the two can be mixed; joining the same
    // index twice would throw.
    void join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    pid_t pid(std::size_t index) const { return std::stoi(readTrimmed(folder_ / std::to_string(index))); }

    std::array<ChildProcessResult, 2> results;

private:
    testing::TemporaryDirectory folder_;
    std::vector<std::thread> threads_;
};

TEST(ChildProcess, CancellationAndQuitTerminateRunningChildren) {
    auto cancellation = std::make_shared<ChildProcessCancellation>();
    SleepingRuns runs({cancellation, nullptr}, 1000);
    cancellation->cancel();
    runs.join(0);
    EXPECT_EQ(runs.results[0].ending, Ending::cancelled);
    EXPECT_EQ(runs.results[0].signal, SIGTERM);
    // One run left: the cancelled one was off the count when its call returned, and the other,
    // which has its own cancellation, was not touched.
    EXPECT_EQ(runningChildProcessCount(), 1u);

    terminateAllChildProcesses();
    // Checked before the second thread is joined, so terminateAllChildProcesses itself has to wait
    // until the children are gone.
    EXPECT_EQ(runningChildProcessCount(), 0u);
    runs.join(1);
    EXPECT_EQ(runs.results[1].ending, Ending::cancelled);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(processIsGone(runs.pid(i)));
}

TEST(ChildProcess, ACancellationSharedByTwoRunsEndsBoth) {
    auto cancellation = std::make_shared<ChildProcessCancellation>();
    // A run that missed the cancellation would see its child end by itself, not by SIGTERM.
    SleepingRuns runs({cancellation, cancellation}, 30);
    cancellation->cancel();
    runs.join();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(runs.results[i].ending, Ending::cancelled) << i;
        EXPECT_EQ(runs.results[i].signal, SIGTERM) << i;
    }
}

TEST(ChildProcess, QuitAlsoEndsARunThatStartsWhileItWaits) {
    testing::TemporaryDirectory folder;
    // The first child notes the SIGTERM of the quit and stays; it keeps the quit waiting until the test kills it.
    auto stubborn = shell("trap 'echo termed > \"" + (folder / "termed").string() + "\"' TERM; echo $$ > '" +
                          (folder / "stubborn").string() + "'; while :; do sleep 0.1; done");
    // Long enough that the quit doesn't move on to SIGKILL during the test, which would end the
    // wait that the late run has to fall into.
    stubborn.terminationGraceSeconds = 600;
    std::thread first([&] { runChildProcess(stubborn); });
    ASSERT_TRUE(waitForFile(folder / "stubborn"));
    std::thread quit([] { terminateAllChildProcesses(); });
    // The trap's file proves that the quit has already sent its signals. The shell runs a trap
    // only between commands, hence the short sleeps in its loop.
    ASSERT_TRUE(waitForFile(folder / "termed"));

    // Started while the quit waits: it must be ended too rather than keep the quit waiting for it.
    auto late = shell("exec sleep 1000");
    // Far beyond the test: a late run the quit missed ends here instead, as timed out.
    late.timeLimitSeconds = 30.0;
    // Two outcomes are right, depending on timing: the late child starts and is ended as
    // cancelled, or its launch is refused with ECANCELED.
    std::optional<ChildProcessResult> lateResult;
    int lateError = 0;
    try {
        lateResult = runChildProcess(late);
    } catch (const ChildProcessLaunchError& error) {
        lateError = error.code().value();
    }
    ::kill(std::stoi(readTrimmed(folder / "stubborn")), SIGKILL);
    first.join();
    quit.join();
    if (lateResult) {
        EXPECT_EQ(lateResult->ending, Ending::cancelled);
    } else {
        EXPECT_EQ(lateError, ECANCELED);
    }
    EXPECT_EQ(runningChildProcessCount(), 0u);
}

TEST(ChildProcess, AwaitsAChildInsideACoroutine) {
    auto result = testing::runAwaitable(asyncRunChildProcess(shell("echo out; echo err >&2; exit 5")));
    EXPECT_EQ(result.ending, Ending::exited);
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");

    ChildProcessRequest missing;
    missing.executable = "/nonexistent/program";
    // A launch failure passes through the coroutine and reaches the awaiting caller as the same
    // exception type that the blocking call throws.
    EXPECT_THROW(testing::runAwaitable(asyncRunChildProcess(missing)), ChildProcessLaunchError);
}

TEST(ChildProcess, CancellingTheAwaitingTaskReleasesItAtOnceAndStillReapsTheChild) {
    testing::TemporaryDirectory folder;
    boost::asio::io_context context;
    std::exception_ptr failure;
    bool finished = false;
    // Ignoring SIGTERM keeps the child alive through the grace period, so the task is released
    // while there is still a child to kill and reap.
    auto request = shell("trap '' TERM; echo $$ > '" + (folder / "child").string() + "'; while :; do sleep 1; done");
    request.terminationGraceSeconds = 0.2;
    // The request is taken by value so that the coroutine holds its own copy for as long as it
    // runs.
    auto body = [](ChildProcessRequest run) -> Task<void> { co_await asyncRunChildProcess(std::move(run)); };
    auto handle = spawnTask(context, body(request), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    std::thread runner([&] { context.run(); });
    EXPECT_TRUE(waitForFile(folder / "child"));
    // Posted so that the cancellation runs on the thread that drives the context, not alongside
    // the coroutine from this one.
    boost::asio::post(context, [handle] { handle.cancel(); });
    // run() returns once the context has no work left. The join also makes it sound to read
    // failure and finished here, as both are written on the runner thread.
    runner.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_TRUE(processIsGone(std::stoi(readTrimmed(folder / "child"))));
    // The task may end before the child is reaped, so the count is polled, for about 10 seconds at
    // most, instead of being expected to be 0 at once.
    for (int i = 0; i < 1000 && runningChildProcessCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runningChildProcessCount(), 0u);
}

} // namespace
} // namespace kestrova
