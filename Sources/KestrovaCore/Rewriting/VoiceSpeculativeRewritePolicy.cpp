/*
 * Weighs one partial transcript against the session's state through a fixed sequence of gates,
 * each returning its own hold reason. The state is read and left unchanged, so a trigger uses no
 * quota until the caller records the request.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewritePolicy.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

VoiceSpeculativeRewriteDecision VoiceSpeculativeRewritePolicy::evaluate(
    std::string_view partialText, bool isMarkedStableByASR, const VoiceSpeculativeRewriteSessionState& sessionState) {
    using Reason = VoiceSpeculativeRewriteHoldReason;
    const std::string trimmed = text::trimmed(partialText);
    // Signed on purpose: a later partial can be shorter than the last one tried, and an unsigned
    // difference would wrap to a huge value and pass the delta rule.
    const auto length = static_cast<long long>(text::graphemeCount(trimmed));
    if (length < minimumPartialCharacters) return VoiceSpeculativeRewriteDecision::hold(Reason::partialTooShort);
    if (sessionState.speculativeRequestsSoFar >= maxSpeculativeRequestsPerSession) {
        return VoiceSpeculativeRewriteDecision::hold(Reason::reachedSessionQuota);
    }
    if (const auto& last = sessionState.lastSpeculatedPartialText) {
        const auto lastLength = static_cast<long long>(text::graphemeCount(*last));
        // Growth is measured by length alone: after an attempt at 12 characters, 19 holds (7 < 8)
        // and 20 passes.
        if (length - lastLength < minimumCharacterDeltaBetweenRequests) {
            return VoiceSpeculativeRewriteDecision::hold(Reason::deltaTooSmall);
        }
    }
    if (isMarkedStableByASR || sessionState.repetitionCount(trimmed) >= stableRepetitionThreshold) {
        return VoiceSpeculativeRewriteDecision::trigger();
    }
    return VoiceSpeculativeRewriteDecision::hold(Reason::notYetStable);
}

} // namespace kestrova
