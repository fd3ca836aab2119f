// The phase and generation of the cloud recogniser's current WebSocket. Every callback of a connection carries the
// generation it was started with, so callbacks of an abandoned connection change nothing and each connection
// reports at most one transport failure. No lock of its own: the owner calls every operation under its lock.
#pragma once

#include <cstdint>
#include <optional>

#include "KestrovaCore/Recognition/VoiceRealtimeTransportFailure.h"

namespace kestrova {

class VoiceASRConnectionLifecycle {
public:
    enum class Phase { idle, connecting, ready };

    Phase phase() const { return phase_; }
    std::int64_t generation() const { return generation_; }

    // Starts a new connection (abandoning any older one) and returns its generation.
    std::int64_t begin();
    // The socket of `generation` opened; true when this moved the record from connecting to ready.
    bool markReady(std::int64_t generation);
    // The connection watchdog of `generation` fired. nameResolutionAvailable: whether the host name resolves
    // (none: the probe did not answer in time). None when the callback is stale or the connection is past connecting.
    std::optional<VoiceRealtimeTransportFailure> timeoutFailure(std::int64_t generation,
                                                                std::optional<bool> nameResolutionAvailable);
    // The socket of `generation` reported an error. None when stale or already reported.
    std::optional<VoiceRealtimeTransportFailure> transportFailure(std::int64_t generation);
    // Tears down the connection of `generation`, or whatever connection there is when none is given.
    void reset(std::optional<std::int64_t> generation);

    friend bool operator==(const VoiceASRConnectionLifecycle&, const VoiceASRConnectionLifecycle&) = default;

private:
    Phase phase_ = Phase::idle;
    std::int64_t generation_ = 0;
};

} // namespace kestrova
