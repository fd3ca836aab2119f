// The three strengths of change a dictation rewrite is sent at. The tier's prompt texts belong with the tier policy.
#pragma once

#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// The JSON form is the raw value; decoding any other text is a decoding error.
enum class VoiceRewritePromptTier { exact, clean, polish };

template <>
struct RawValues<VoiceRewritePromptTier> {
    static constexpr std::array<RawValueCase<VoiceRewritePromptTier>, 3> cases{{
        {VoiceRewritePromptTier::exact, "exact"},
        {VoiceRewritePromptTier::clean, "clean"},
        {VoiceRewritePromptTier::polish, "polish"},
    }};
};

inline constexpr VoiceRewritePromptTier defaultVoiceRewritePromptTier = VoiceRewritePromptTier::clean;

// The tag written to the request diagnostics: the raw value.
constexpr std::string_view diagnosticsTag(VoiceRewritePromptTier tier) { return rawValue(tier); }

} // namespace kestrova
