/*
 * Starts a program with posix_spawn and blocks the calling thread while one poll loop feeds its
 * input, collects its output and watches for its exit, a deadline or a cancellation. Each run
 * enters its cancellation flag in a process-wide registry before the spawn and leaves it after the
 * child is reaped; the quit path cancels what is registered and waits for the registry to empty.
 * Small owning types close descriptors, remove the wake-up and reap the child on every way out.
 * Their declaration order matters, because destruction runs in reverse.
 */
#include "KestrovaPlatform/Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>

namespace kestrova {

Environment childProcessEnvironment(Environment environment) {
    environment.erase("NO_AT_BRIDGE");
    return environment;
}

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 meaning none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a descriptor opened in between.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::shared_ptr<ChildProcessCancellation>> running;
    // terminateAllChildProcesses calls in progress: a run that starts meanwhile is cancelled at once, so the quit
    // is not left waiting for a child it never saw.
    std::size_t quitting = 0;
};

// Leaked on purpose: runner threads and the exit handler may use it while static objects are being destroyed.
Registry& registry() {
    static Registry* shared = new Registry;
    return *shared;
}

class RunRegistration {
public:
    // Inserting the flag and reading `quitting` happen under one lock, so a concurrent
    // terminateAllChildProcesses() either finds this run in its snapshot or is seen here; no run
    // slips between.
    explicit RunRegistration(std::shared_ptr<ChildProcessCancellation> cancellation)
        : cancellation_(std::move(cancellation)) {
        static std::once_flag exitHook;
        std::call_once(exitHook, [] { std::atexit([] { terminateAllChildProcesses(); }); });
        bool quitting = false;
        {
            std::lock_guard lock(registry().mutex);
            registry().running.insert(cancellation_);
            quitting = registry().quitting > 0;
        }
        if (quitting) cancellation_->cancel();
    }
    ~RunRegistration() {
        std::lock_guard lock(registry().mutex);
        // Erases a single entry through its iterator; erasing by value would also drop the entries
        // of other runs that share the flag.
        registry().running.erase(registry().running.find(cancellation_));
        registry().changed.notify_all();
    }
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;

private:
    std::shared_ptr<ChildProcessCancellation> cancellation_;
};

[[noreturn]] void throwLaunchError(int errorNumber, const std::string& what) {
    throw ChildProcessLaunchError(errorNumber, what);
}

void makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
    std::array<int, 2> ends{};
    // O_CLOEXEC is set as the pipe is made, so a child started by another thread in the same
    // moment cannot inherit an end and hold the stream open.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throwLaunchError(errno, "cannot create a pipe for a child process");
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
}

// drain() and feed() loop until the kernel reports EAGAIN, so a blocking descriptor would stall
// the whole poll loop.
void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The descriptor becomes readable when the process ends, which lets poll() report the exit; -1
// makes the run loop fall back to checking every 20 ms.
int openPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

struct SpawnResources {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool hasActions = false;
    bool hasAttributes = false;
    ~SpawnResources() {
        if (hasActions) posix_spawn_file_actions_destroy(&actions);
        if (hasAttributes) posix_spawnattr_destroy(&attributes);
    }
};

// Appends what can be read now; closes the descriptor at end of file or on a read error.
void drain(FileDescriptor& fd, std::string& sink, bool& truncated, std::size_t limit) {
    std::array<char, 65536> buffer{};
    while (fd.isOpen()) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count > 0) {
            auto bytes = static_cast<std::size_t>(count);
            // With a limit of 10 and 8 bytes kept, a read of 5 has room for 2: those are appended,
            // 3 are dropped and `truncated` is set.
            std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
            sink.append(buffer.data(), std::min(bytes, room));
            if (bytes > room) truncated = true;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
    }
}

// Writes the next piece of the child's input. A child that closed its input ends the writing; the SIGPIPE that
// write raises is kept from this process (it is directed at the writing thread, which blocks it here).
void feed(FileDescriptor& fd, const std::string& bytes, std::size_t& offset) {
    sigset_t pipeSignal;
    sigset_t previousMask;
    sigset_t pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    // A SIGPIPE pending before the writes was not raised by them, so it is noted here and then
    // left in place.
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    while (fd.isOpen() && offset < bytes.size()) {
        ssize_t written = ::write(fd.get(), bytes.data() + offset, bytes.size() - offset);
        if (written >= 0) {
            offset += static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EPIPE && !wasPending) {
            timespec zero{};
            // Takes the signal this write raised off the pending set without waiting; otherwise it
            // would be delivered when the old mask returns.
            sigtimedwait(&pipeSignal, nullptr, &zero);
        }
        fd.reset();
    }
    // Closing after the last byte is what gives the child end of file; empty input closes here at
    // once, with no write.
    if (fd.isOpen() && offset >= bytes.size()) fd.reset();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

Clock::duration secondsToDuration(double seconds) {
    // Written as a negation so that NaN counts as zero too, like negative values.
    if (!(seconds > 0)) return Clock::duration::zero();
    // Anything beyond a day is as good as no limit and keeps the arithmetic away from overflow.
    seconds = std::min(seconds, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A negative pid addresses a process group, and the spawn attributes make the group id equal to
// the child's pid. Failures are ignored because either target may be gone already.
void signalGroup(pid_t pid, int signal) {
    // The child leads its own process group, so helpers it started go too; the direct kill covers a child that
    // moved to another group.
    ::kill(-pid, signal);
    ::kill(pid, signal);
}

} // namespace

ChildProcessResult runChildProcess(const ChildProcessRequest& request,
                                   std::shared_ptr<ChildProcessCancellation> cancellation) {
    if (!cancellation) cancellation = std::make_shared<ChildProcessCancellation>();
    if (request.executable.empty() || !request.executable.is_absolute()) {
        throwLaunchError(EINVAL, "a child process needs an absolute executable path");
    }
    // Declared before the other owners so that it is destroyed last: the registry entry goes only
    // after the child is reaped, which is what terminateAllChildProcesses() waits for.
    RunRegistration registration(cancellation);

    FileDescriptor outputRead, outputWrite, errorRead, errorWrite, inputRead, inputWrite;
    makePipe(outputRead, outputWrite);
    makePipe(errorRead, errorWrite);
    if (request.standardInput == ChildProcessRequest::Input::bytes) makePipe(inputRead, inputWrite);
    // Shared with the cancellation callback, so the number cannot be closed and reused while that
    // callback still exists.
    auto wakeDescriptor = std::make_shared<FileDescriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeDescriptor->isOpen()) throwLaunchError(errno, "cannot create a wake-up descriptor for a child process");

    SpawnResources spawn;
    if (int rc = posix_spawn_file_actions_init(&spawn.actions); rc != 0) throwLaunchError(rc, "posix_spawn setup");
    spawn.hasActions = true;
    if (int rc = posix_spawnattr_init(&spawn.attributes); rc != 0) throwLaunchError(rc, "posix_spawn setup");
    spawn.hasAttributes = true;

    int rc = 0;
    switch (request.standardInput) {
    case ChildProcessRequest::Input::nullDevice:
        rc = posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        break;
    case ChildProcessRequest::Input::inherit:
        break;
    case ChildProcessRequest::Input::bytes:
        rc = posix_spawn_file_actions_adddup2(&spawn.actions, inputRead.get(), STDIN_FILENO);
        break;
    }
    // Actions run in the child in the order added, so these copies must precede the closing of
    // everything above 2, which takes in the pipe ends they copy from. The first failing call
    // leaves `rc` set and skips the rest.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, outputWrite.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, errorWrite.get(), STDERR_FILENO);
    if (rc == 0 && request.workingDirectory) {
        rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, request.workingDirectory->c_str());
    }
    // Descriptors this process opened without close-on-exec (sockets, files holding user data) stay here.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    if (rc != 0) throwLaunchError(rc, "posix_spawn setup");

    // Blocked and ignored signals survive exec. Clearing the mask and restoring defaults keeps
    // this process's settings from making the child deaf to SIGTERM.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setflags(&spawn.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own pid, which signalGroup() relies on.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setsigmask(&spawn.attributes, &emptyMask);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);

    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(request.arguments.size() + 1);
    argumentStorage.push_back(request.executable.string());
    argumentStorage.insert(argumentStorage.end(), request.arguments.begin(), request.arguments.end());
    // Pointers are taken only once the storage is complete, as a vector that grows moves its
    // strings and would leave argv dangling. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStorage;
    for (const auto& [name, value] : childProcessEnvironment(request.environment)) {
        environmentStorage.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environmentStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Last look before the spawn, which also stops a run that registered during a quit. A
    // cancellation that comes after this check is found by the loop.
    if (cancellation->isCancelled()) throwLaunchError(ECANCELED, "the child process was cancelled before it started");
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, request.executable.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data());
    if (rc != 0) throwLaunchError(rc, "cannot start " + request.executable.filename().string());

    bool reaped = false;
    bool statusLost = false;
    int status = 0;
    // Whatever happens from here, the child does not outlive this call unreaped.
    struct Reaper {
        pid_t pid;
        // A reference, so that reaping in the loop makes the destructor do nothing; the pid could
        // by then belong to another process. After an exception the child gets SIGKILL with no
        // grace.
        bool& reaped;
        ~Reaper() {
            if (reaped) return;
            signalGroup(pid, SIGKILL);
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
        }
    } reaper{pid, reaped};

    // While this process kept a write end, the output pipes could never reach end of file; while
    // it kept the input's read end, writing to a child that stopped reading would not fail with
    // EPIPE.
    outputWrite.reset();
    errorWrite.reset();
    inputRead.reset();
    setNonBlocking(outputRead.get());
    setNonBlocking(errorRead.get());
    if (inputWrite.isOpen()) setNonBlocking(inputWrite.get());
    FileDescriptor pidDescriptor(openPidDescriptor(pid));

    // The flag may be shared with other runs: this run adds its own wake-up and removes only that one.
    const auto wakeID = cancellation->onCancel([wakeDescriptor] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeDescriptor->get(), &one, sizeof one);
    });
    struct Unhook {
        ChildProcessCancellation& cancellation;
        ChildProcessCancellation::WakeID id;
        ~Unhook() { cancellation.removeWake(id); }
    } unhook{*cancellation, wakeID};

    ChildProcessResult result;
    const auto grace = secondsToDuration(request.terminationGraceSeconds);
    std::optional<Clock::time_point> deadline;
    if (request.timeLimitSeconds) deadline = Clock::now() + secondsToDuration(*request.timeLimitSeconds);
    // Empty while the child is left to end by itself. The first cause stored stays, so a
    // cancellation during a time-out's grace period is still reported as timedOut.
    std::optional<ChildProcessResult::Ending> termination;
    std::optional<Clock::time_point> killAt;
    std::optional<Clock::time_point> drainUntil;
    std::size_t inputOffset = 0;

    while (true) {
        const auto now = Clock::now();
        // Sends SIGTERM at most once per run. With a limit of 10 s and a grace of 2 s it goes out
        // at about 10 s and SIGKILL at about 12 s; a grace of 0 sends both in this pass.
        if (!reaped && !termination) {
            if (cancellation->isCancelled()) {
                termination = ChildProcessResult::Ending::cancelled;
            } else if (deadline && now >= *deadline) {
                termination = ChildProcessResult::Ending::timedOut;
            }
            if (termination) {
                signalGroup(pid, SIGTERM);
                killAt = now + grace;
            }
        }
        if (!reaped && killAt && now >= *killAt) {
            signalGroup(pid, SIGKILL);
            // Cleared so the signal is sent once and the past moment no longer forces poll() to
            // return at once.
            killAt.reset();
        }
        if (!reaped) {
            pid_t waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == pid || (waited < 0 && errno == ECHILD)) {
                reaped = true;
                // ECHILD: something else reaped the child (SIGCHLD ignored process-wide); its status is lost.
                statusLost = waited != pid;
                pidDescriptor.reset();
                if (termination) {
                    // Helpers the child started must not outlive a terminated run.
                    ::kill(-pid, SIGKILL);
                    // Equal to `now`, so this same pass takes one last drain and leaves.
                    drainUntil = now;
                } else {
                    // A helper of the child may still hold the pipes open; read what comes for a short while.
                    drainUntil = now + grace;
                }
            }
        }
        if (reaped && !outputRead.isOpen() && !errorRead.isOpen()) break;
        // Ends the wait for a helper that keeps a pipe open: if the child exits at 5 s and the
        // grace is 2 s, the loop takes what is there at about 7 s and leaves.
        if (reaped && now >= *drainUntil) {
            drain(outputRead, result.standardOutput, result.standardOutputTruncated, request.outputLimitBytes);
            drain(errorRead, result.standardError, result.standardErrorTruncated, request.outputLimitBytes);
            break;
        }

        std::array<pollfd, 5> fds{};
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            if (fd < 0) return -1;
            fds[count] = pollfd{fd, events, 0};
            return static_cast<int>(count++);
        };
        const int outputIndex = watch(outputRead.get(), POLLIN);
        const int errorIndex = watch(errorRead.get(), POLLIN);
        const int inputIndex = watch(inputWrite.get(), POLLOUT);
        watch(reaped ? -1 : pidDescriptor.get(), POLLIN);
        const int wakeIndex = watch(termination ? -1 : wakeDescriptor->get(), POLLIN);

        std::optional<Clock::time_point> wakeAt;
        auto consider = [&](const std::optional<Clock::time_point>& at) {
            if (at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
        };
        if (!termination && !reaped) consider(deadline);
        consider(killAt);
        if (reaped) consider(drainUntil);
        // Without a pid descriptor the child's exit is noticed by looking regularly.
        if (!reaped && !pidDescriptor.isOpen()) consider(now + std::chrono::milliseconds(20));
        int timeout = -1;
        if (wakeAt) {
            // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the moment came. Waits
            // are capped at a minute: 90 s left gives 60000, and a later pass waits for the
            // remaining 30 s.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Cannot watch the child any more: end it rather than wait blind.
            termination = termination.value_or(ChildProcessResult::Ending::cancelled);
            signalGroup(pid, SIGKILL);
            continue;
        }
        // Any event counts, since a hang-up may come without POLLIN; the read then returns 0 and
        // drain() closes the descriptor.
        if (outputIndex >= 0 && fds[static_cast<std::size_t>(outputIndex)].revents != 0) {
            drain(outputRead, result.standardOutput, result.standardOutputTruncated, request.outputLimitBytes);
        }
        if (errorIndex >= 0 && fds[static_cast<std::size_t>(errorIndex)].revents != 0) {
            drain(errorRead, result.standardError, result.standardErrorTruncated, request.outputLimitBytes);
        }
        if (inputIndex >= 0 && fds[static_cast<std::size_t>(inputIndex)].revents != 0) {
            feed(inputWrite, request.standardInputBytes, inputOffset);
        }
        if (wakeIndex >= 0 && fds[static_cast<std::size_t>(wakeIndex)].revents != 0) {
            // Reading resets the counter. Without it, a cancellation that comes after the reaping,
            // when `termination` is no longer set, would make every poll() return at once.
            std::uint64_t value = 0;
            [[maybe_unused]] auto ignored = ::read(wakeDescriptor->get(), &value, sizeof value);
        }
    }

    // Checked first because `status` may still be 0 here, which the wait macros would read as a
    // normal exit with code 0.
    if (statusLost) {
        result.ending = termination.value_or(ChildProcessResult::Ending::exited);
        result.exitStatus = -1;
    } else if (termination) {
        result.ending = *termination;
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    } else if (WIFSIGNALED(status)) {
        result.ending = ChildProcessResult::Ending::signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.ending = ChildProcessResult::Ending::exited;
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

// Works on a snapshot and cancels with the mutex released, so that finishing runs can unregister
// meanwhile. `quitting` is a count because calls may overlap, for example one from the application
// and one from the exit hook.
void terminateAllChildProcesses() {
    auto& shared = registry();
    std::vector<std::shared_ptr<ChildProcessCancellation>> running;
    {
        std::lock_guard lock(shared.mutex);
        ++shared.quitting;
        running.assign(shared.running.begin(), shared.running.end());
    }
    for (const auto& cancellation : running) cancellation->cancel();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.running.empty(); });
    --shared.quitting;
}

std::size_t runningChildProcessCount() {
    std::lock_guard lock(registry().mutex);
    return registry().running.size();
}

} // namespace kestrova
