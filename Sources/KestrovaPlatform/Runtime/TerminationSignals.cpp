/*
 * Turns SIGTERM and SIGINT into bytes on a pipe, which a detached thread reads to call the
 * installed callback and then hold the process to a deadline. `mainLoopOver` tells that thread
 * whether an expired deadline still ends the process. The mutex keeps the callback from being
 * cleared while it runs.
 */
#include "KestrovaPlatform/Runtime/TerminationSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrova {
namespace {

int wakeFds[2] = {-1, -1};
std::atomic<bool> mainLoopOver{false};

// Never destroyed: the watching thread may use them while static objects are destroyed at exit.
std::mutex& handlerMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::function<void(int)>& handler() {
    static auto* callback = new std::function<void(int)>;
    return *callback;
}

// Runs in signal context, where only async-signal-safe calls such as write are allowed; locking or
// calling the callback is left to the watching thread.
extern "C" void onTerminationSignal(int signalNumber) {
    // The write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    (void)!::write(wakeFds[1], &byte, 1);
    errno = savedErrno;
}

// Reads one signal number; -1 when `timeoutMilliseconds` (or forever, with -1) passed without one.
int nextSignal(int timeoutMilliseconds) {
    pollfd descriptor{wakeFds[0], POLLIN, 0};
    while (true) {
        const int ready = ::poll(&descriptor, 1, timeoutMilliseconds);
        if (ready == 0) return -1;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        unsigned char byte = 0;
        const ssize_t got = ::read(wakeFds[0], &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -1;
    }
}

// Formats into a stack buffer and leaves through `_exit`, which runs no static destructors or
// atexit handlers that could block. SIGTERM (15) gives status 143.
[[noreturn]] void endNow(int signalNumber, const char* why) {
    char line[160];
    const int length = std::snprintf(line, sizeof line, "kestrova: %s after signal %d; ending now\n", why, signalNumber);
    if (length > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    ::_exit(128 + signalNumber);
}

void watch(std::chrono::milliseconds grace) {
    int signalNumber = -1;
    while (signalNumber < 0) signalNumber = nextSignal(-1);
    if (mainLoopOver) endNow(signalNumber, "asked to quit while quitting");
    {
        // Held during the call, so mainLoopEnded waits for a running callback; a callback that
        // called mainLoopEnded itself would deadlock.
        std::lock_guard lock(handlerMutex());
        if (handler()) handler()(signalNumber);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (!mainLoopOver) endNow(signalNumber, "quitting did not finish in time");
            // The main loop ended in time; its clean-up runs as long as it needs unless asked again.
            while (true) {
                const int again = nextSignal(-1);
                if (again >= 0) endNow(again, "asked again to quit");
            }
        }
        // The cast above drops fractions: with 5.7 ms left it gives 5, and the added one lets the
        // poll reach the deadline.
        const int again = nextSignal(static_cast<int>(left.count()) + 1);
        if (again >= 0) endNow(again, "asked again to quit");
    }
}

} // namespace

void TerminationSignals::install(std::function<void(int)> onSignal, std::chrono::milliseconds grace) {
    static std::once_flag once;
    // Later calls change nothing, but if the pipe cannot be made, the exception leaves the flag
    // unset and another call may try again.
    std::call_once(once, [&] {
        // Made before the handlers are installed, since they write to it. Non-blocking, so a full
        // pipe cannot stall a signal handler.
        if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error(std::string("cannot watch for termination signals: ") + std::strerror(errno));
        }
        {
            std::lock_guard lock(handlerMutex());
            handler() = std::move(onSignal);
        }
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        // Detached: it blocks until a signal comes, and the process may end without one.
        std::thread([grace] { watch(grace); }).detach();
    });
}

void TerminationSignals::mainLoopEnded() {
    // Set before the callback is cleared, so a watcher that finds no callback also sees that the
    // loop is over.
    mainLoopOver = true;
    std::lock_guard lock(handlerMutex());
    handler() = nullptr;
}

} // namespace kestrova
