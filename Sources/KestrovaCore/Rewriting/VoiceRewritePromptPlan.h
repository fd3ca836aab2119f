// What every prompt builder returns: the two messages, the prompt mode and the tier.
#pragma once

#include <string>

#include "KestrovaCore/Rewriting/VoiceRewritePromptTier.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values "fast" and "full" (case-sensitive); the JSON form is the raw value.
enum class VoiceRewritePromptMode { fast, full };

template <>
struct RawValues<VoiceRewritePromptMode> {
    static constexpr std::array<RawValueCase<VoiceRewritePromptMode>, 2> cases{{
        {VoiceRewritePromptMode::fast, "fast"},
        {VoiceRewritePromptMode::full, "full"},
    }};
};

struct VoiceRewritePromptPlan {
    VoiceRewritePromptMode mode = VoiceRewritePromptMode::full;
    std::string systemPrompt;
    std::string userPrompt;
    VoiceRewritePromptTier tier = defaultVoiceRewritePromptTier;

    bool operator==(const VoiceRewritePromptPlan&) const = default;
};

} // namespace kestrova
