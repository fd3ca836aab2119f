// Which provider and prompt tier each speculative attempt of a session uses: an exact rewrite first, then a cleaned
// one on the second DeepSeek endpoint when it is available, then a polished one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "KestrovaCore/Rewriting/VoiceRewritePromptTier.h"

namespace kestrova {

struct VoiceSpeculativeRewriteTierStrategy {
    static constexpr std::string_view defaultProviderID = "deepseek";
    static constexpr std::string_view secondAttemptProviderID = "tokenhub_deepseek_v4_flash";

    struct Plan {
        // The id of one of the provider options.
        std::string providerID;
        VoiceRewritePromptTier tier = defaultVoiceRewritePromptTier;

        bool operator==(const Plan&) const = default;
    };

    // Attempt 0: "deepseek", exact; 1: "tokenhub_deepseek_v4_flash", clean; any other: "deepseek", polish. The
    // predicate is asked once about the preferred provider; when it answers false, "deepseek" is used at that tier.
    static Plan plan(int attemptIndex, const std::function<bool(std::string_view providerID)>& isProviderAvailable);
};

} // namespace kestrova
