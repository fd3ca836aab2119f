/*
 * Tracks one connection at a time. begin issues a new generation, and the callbacks act only if
 * theirs still matches and the phase allows it. A reported failure returns the phase to idle,
 * which is what silences a second report from the same connection.
 */
#include "KestrovaCore/Recognition/VoiceASRConnectionLifecycle.h"

namespace kestrova {

std::int64_t VoiceASRConnectionLifecycle::begin() {
    // Wraps at the top of the range instead of overflowing.
    generation_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(generation_) + 1u);
    phase_ = Phase::connecting;
    return generation_;
}

bool VoiceASRConnectionLifecycle::markReady(std::int64_t generation) {
    if (generation != generation_ || phase_ != Phase::connecting) return false;
    phase_ = Phase::ready;
    return true;
}

std::optional<VoiceRealtimeTransportFailure> VoiceASRConnectionLifecycle::timeoutFailure(
    std::int64_t generation, std::optional<bool> nameResolutionAvailable) {
    if (generation != generation_ || phase_ != Phase::connecting) return std::nullopt;
    phase_ = Phase::idle;
    // Only an explicit false blames name resolution; true and an unanswered probe both count as a
    // timeout.
    if (nameResolutionAvailable == false) return VoiceRealtimeTransportFailure::nameResolutionUnavailable;
    return VoiceRealtimeTransportFailure::connectionTimedOut;
}

std::optional<VoiceRealtimeTransportFailure> VoiceASRConnectionLifecycle::transportFailure(std::int64_t generation) {
    if (generation != generation_ || phase_ == Phase::idle) return std::nullopt;
    // Saved before the phase is cleared, because it separates a connection that never opened from
    // one that dropped.
    const Phase previous = phase_;
    phase_ = Phase::idle;
    return previous == Phase::connecting ? VoiceRealtimeTransportFailure::connectionUnavailable
                                         : VoiceRealtimeTransportFailure::connectionLost;
}

void VoiceASRConnectionLifecycle::reset(std::optional<std::int64_t> generation) {
    // The generation stays unchanged; being idle is enough to make its later callbacks do nothing.
    if (!generation || *generation == generation_) phase_ = Phase::idle;
}

} // namespace kestrova
