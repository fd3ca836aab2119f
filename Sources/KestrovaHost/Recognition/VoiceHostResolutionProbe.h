// Whether a host name resolves, answered within a time limit: the readiness watchdog of the realtime recogniser
// uses it to tell a name-resolution failure from a connection that is merely slow.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

struct VoiceHostResolutionProbe {
    // true when the system's name lookup (service "443") answers with addresses, false when it fails, none when
    // `timeoutSeconds` (at least 0.1) passes first. Blocks the caller for at most that long; a lookup still running
    // then finishes on its own thread and is discarded.
    static std::optional<bool> resolve(const std::string& host, double timeoutSeconds);
};

} // namespace kestrova
