/*
 * Maps an attempt number to a provider and prompt tier, then replaces the provider, but not the
 * tier, if it is unavailable.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteTierStrategy.h"

namespace kestrova {

VoiceSpeculativeRewriteTierStrategy::Plan VoiceSpeculativeRewriteTierStrategy::plan(
    int attemptIndex, const std::function<bool(std::string_view providerID)>& isProviderAvailable) {
    Plan plan;
    switch (attemptIndex) {
    case 0:
        plan = {std::string(defaultProviderID), VoiceRewritePromptTier::exact};
        break;
    case 1:
        plan = {std::string(secondAttemptProviderID), VoiceRewritePromptTier::clean};
        break;
    default:
        plan = {std::string(defaultProviderID), VoiceRewritePromptTier::polish};
        break;
    }
    // This can change attempt 1 alone; the others already name the default provider, which is
    // returned even when the predicate rejects it.
    if (!isProviderAvailable(plan.providerID)) plan.providerID = std::string(defaultProviderID);
    return plan;
}

} // namespace kestrova
