// The counter file the crash-at-call shim (CrashAtCall.cpp) and the store crash test share: one counter per kind of
// call, mapped into both processes, and a flag the shim sets right before it kills the process.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace crashtest {

enum class CallKind { rename, sync, walWrite, databaseWrite };
inline constexpr int callKindCount = 4;
inline constexpr std::array<const char*, callKindCount> callKindNames{"rename", "sync", "walWrite", "databaseWrite"};

// -1 for an unknown name.
inline int callKindNamed(const char* name) {
    for (int kind = 0; kind < callKindCount; ++kind) {
        if (std::strcmp(callKindNames[static_cast<std::size_t>(kind)], name) == 0) return kind;
    }
    return -1;
}

struct CrashCounters {
    std::uint64_t calls[callKindCount];
    std::uint64_t fired; // 1 once the shim killed the process at the chosen call
};

} // namespace crashtest
