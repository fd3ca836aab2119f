// Loaded into kestrova with LD_PRELOAD by the store crash test (StoreCrashTest.cpp): counts the calls that make
// stored data durable (renames, file syncs, page writes to an SQLite write-ahead log or database) in a shared
// counter file the test reads, and ends the process with SIGKILL at the chosen call of one kind, right before the
// call runs or right after it returned. Counting is process-wide (all threads), unlike strace's per-thread
// injection counters, so "the 7th rename" means the same point whichever pool thread makes it.
//
// Environment: KESTROVA_CRASH_COUNTERS (the counter file, see CrashAtCallCounters.h), KESTROVA_CRASH_KIND (a kind
// name), KESTROVA_CRASH_AT (1-based call number), KESTROVA_CRASH_AFTER ("1": kill after the call). Programs that
// kestrova starts inherit the variables; the shim stays idle in any process that is not kestrova.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CrashAtCallCounters.h"

namespace {

using crashtest::CallKind;
using crashtest::CrashCounters;

CrashCounters* counters = nullptr;
int targetKind = -1;
std::uint64_t targetCall = 0;
bool killAfter = false;

bool runningKestrova() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    const char* name = std::strrchr(path, '/');
    return std::strcmp(name ? name + 1 : path, "kestrova") == 0;
}

__attribute__((constructor)) void attach() {
    const char* file = std::getenv("KESTROVA_CRASH_COUNTERS");
    if (!file || !runningKestrova()) return;
    const int fd = ::open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = ::mmap(nullptr, sizeof(CrashCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return;
    counters = static_cast<CrashCounters*>(mapped);
    if (const char* kind = std::getenv("KESTROVA_CRASH_KIND")) targetKind = crashtest::callKindNamed(kind);
    if (const char* at = std::getenv("KESTROVA_CRASH_AT")) targetCall = std::strtoull(at, nullptr, 10);
    const char* after = std::getenv("KESTROVA_CRASH_AFTER");
    killAfter = after && std::strcmp(after, "1") == 0;
}

[[noreturn]] void die() {
    __atomic_store_n(&counters->fired, 1, __ATOMIC_SEQ_CST);
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// Counts one call of `kind`; true when this is the call to die at.
bool counts(CallKind kind) {
    if (!counters) return false;
    const std::uint64_t number =
        __atomic_add_fetch(&counters->calls[static_cast<int>(kind)], 1, __ATOMIC_SEQ_CST);
    return static_cast<int>(kind) == targetKind && number == targetCall;
}

template <typename Result, typename Call>
Result intercepted(bool chosen, Call call) {
    if (chosen && !killAfter) die();
    Result result = call();
    if (chosen) die();
    return result;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The kind of a page write to `fd`: the write-ahead log, the database file, or neither (-1).
int pageWriteKind(int fd) {
    if (!counters) return -1;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0) return -1;
    path[length] = '\0';
    auto endsWith = [&](const char* suffix) {
        const std::size_t size = std::strlen(suffix);
        return static_cast<std::size_t>(length) >= size && std::strcmp(path + length - size, suffix) == 0;
    };
    if (endsWith(".sqlite-wal")) return static_cast<int>(CallKind::walWrite);
    if (endsWith(".sqlite")) return static_cast<int>(CallKind::databaseWrite);
    return -1;
}

} // namespace

extern "C" {

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return intercepted<int>(counts(CallKind::rename), [&] { return real(from, to); });
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return intercepted<int>(counts(CallKind::rename), [&] { return real(fromFolder, from, toFolder, to); });
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return intercepted<int>(counts(CallKind::rename), [&] { return real(fromFolder, from, toFolder, to, flags); });
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    return intercepted<int>(counts(CallKind::sync), [&] { return real(fd); });
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    return intercepted<int>(counts(CallKind::sync), [&] { return real(fd); });
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const int kind = pageWriteKind(fd);
    const bool chosen = kind >= 0 && counts(static_cast<CallKind>(kind));
    return intercepted<ssize_t>(chosen, [&] { return real(fd, bytes, count, offset); });
}

} // extern "C"
