// When a partial transcript may start a speculative rewrite: long enough, within the session's quota, grown enough
// since the last attempt, and stable (marked so by the recogniser or seen twice in the recent window).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteSessionState.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names.
enum class VoiceSpeculativeRewriteHoldReason { partialTooShort, reachedSessionQuota, deltaTooSmall, notYetStable };

template <>
struct RawValues<VoiceSpeculativeRewriteHoldReason> {
    using R = VoiceSpeculativeRewriteHoldReason;
    static constexpr std::array<RawValueCase<R>, 4> cases{{
        {R::partialTooShort, "partialTooShort"},
        {R::reachedSessionQuota, "reachedSessionQuota"},
        {R::deltaTooSmall, "deltaTooSmall"},
        {R::notYetStable, "notYetStable"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceSpeculativeRewriteHoldReason>());

// Trigger, or hold with a reason.
class VoiceSpeculativeRewriteDecision {
public:
    static VoiceSpeculativeRewriteDecision trigger() { return VoiceSpeculativeRewriteDecision(std::nullopt); }
    static VoiceSpeculativeRewriteDecision hold(VoiceSpeculativeRewriteHoldReason reason) {
        return VoiceSpeculativeRewriteDecision(reason);
    }

    bool isTrigger() const { return !holdReason_; }
    const std::optional<VoiceSpeculativeRewriteHoldReason>& holdReason() const { return holdReason_; }

    bool operator==(const VoiceSpeculativeRewriteDecision&) const = default;

private:
    explicit VoiceSpeculativeRewriteDecision(std::optional<VoiceSpeculativeRewriteHoldReason> reason)
        : holdReason_(reason) {}
    std::optional<VoiceSpeculativeRewriteHoldReason> holdReason_;
};

struct VoiceSpeculativeRewritePolicy {
    static constexpr int minimumPartialCharacters = 10;
    static constexpr int maxSpeculativeRequestsPerSession = 3;
    static constexpr int minimumCharacterDeltaBetweenRequests = 8;
    static constexpr int stableRepetitionThreshold = 2;
    static constexpr double reconcileSimilarityThreshold = 0.85;

    // The first failing rule decides: partialTooShort, reachedSessionQuota, deltaTooSmall, notYetStable. The caller
    // records the partial in the window first, so a partial's second arrival makes it stable.
    static VoiceSpeculativeRewriteDecision evaluate(std::string_view partialText, bool isMarkedStableByASR,
                                                    const VoiceSpeculativeRewriteSessionState& sessionState);
};

} // namespace kestrova
