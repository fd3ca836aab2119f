#include "KestrovaPlatform/CrashReporting/Internal/FatalSignalHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace kestrova::crashreporting {
namespace {

constexpr std::array<int, 6> fatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t scopeCapacity = 16 * 1024;
constexpr std::size_t alternateStackSize = 64 * 1024;

std::mutex installMutex;
bool installed = false;
char markerPath[4096];
struct sigaction previousActions[fatalSignals.size()];
stack_t previousStack;
char* alternateStack = nullptr;

// Two buffers: the writer fills the one not in use, then switches. A handler that is still copying one buffer while
// two updates come in would read the buffer being refilled, so every update also moves a sequence count (odd while
// it runs) and the handler keeps a copy only when the count did not move meanwhile.
char scopeBuffers[2][scopeCapacity];
std::size_t scopeLengths[2];
std::atomic<int> activeScope{0};
std::atomic<unsigned> scopeSequence{0};
std::mutex scopeMutex;
char handlerScope[scopeCapacity];
constexpr int scopeCopyAttempts = 200;

void writeAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written <= 0) return;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void writeNumber(int fd, long long value) {
    char digits[24];
    std::size_t at = sizeof digits;
    bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative) digits[--at] = '-';
    writeAll(fd, digits + at, sizeof digits - at);
}

// Copies the current scope into `out` (scopeCapacity bytes) and returns its length; 0 when no stable copy could be
// made in a bounded number of attempts (the writer may be the very thread the signal interrupted).
std::size_t copyScope(char* out) {
    for (int attempt = 0; attempt < scopeCopyAttempts; ++attempt) {
        const unsigned before = scopeSequence.load(std::memory_order_acquire);
        if ((before & 1U) == 0) {
            const int scope = activeScope.load(std::memory_order_acquire);
            const std::size_t length = std::min(scopeLengths[scope], scopeCapacity);
            std::memcpy(out, scopeBuffers[scope], length);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (scopeSequence.load(std::memory_order_relaxed) == before) return length;
        }
        timespec pause{0, 10 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return 0;
}

void writeScope(int fd) {
    const std::size_t length = copyScope(handlerScope);
    if (length > 0) {
        writeAll(fd, handlerScope, length);
    } else {
        writeText(fd, "{}");
    }
}

void onFatalSignal(int signal, siginfo_t*, void*) {
    int fd = ::open(markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        writeText(fd, "{\"signal\":");
        writeNumber(fd, signal);
        writeText(fd, ",\"time\":");
        writeNumber(fd, static_cast<long long>(now.tv_sec));
        writeText(fd, ",\"tags\":");
        writeScope(fd);
        writeText(fd, "}\n");
        ::fsync(fd);
        ::close(fd);
    }
    // SA_RESETHAND already put the default action back; raising again ends the process the usual way.
    ::raise(signal);
}

} // namespace

bool installFatalSignalHandlers(const std::string& path) {
    std::lock_guard lock(installMutex);
    if (installed || path.size() + 1 > sizeof markerPath) return false;
    std::memcpy(markerPath, path.c_str(), path.size() + 1);

    // Its own stack (for the installing thread, normally the main thread), so a stack overflow can still be
    // recorded. Allocated once and kept: a handler may still be running on it.
    if (alternateStack == nullptr) alternateStack = new char[alternateStackSize];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = alternateStackSize;
    ::sigaltstack(&stack, &previousStack);

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) ::sigaction(fatalSignals[i], &action, &previousActions[i]);
    installed = true;
    return true;
}

void uninstallFatalSignalHandlers() {
    std::lock_guard lock(installMutex);
    if (!installed) return;
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) ::sigaction(fatalSignals[i], &previousActions[i], nullptr);
    ::sigaltstack(&previousStack, nullptr);
    installed = false;
}

void setFatalSignalScope(const std::string& tagsJSON) {
    std::lock_guard lock(scopeMutex);
    scopeSequence.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    const int next = 1 - activeScope.load();
    if (tagsJSON.size() <= scopeCapacity) {
        std::memcpy(scopeBuffers[next], tagsJSON.data(), tagsJSON.size());
        scopeLengths[next] = tagsJSON.size();
    } else {
        scopeLengths[next] = 0;
    }
    activeScope.store(next, std::memory_order_release);
    scopeSequence.fetch_add(1, std::memory_order_release);
}

void writeFatalSignalScope(int fd) { writeScope(fd); }

std::string signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIG" + std::to_string(signal);
    }
}

} // namespace kestrova::crashreporting
