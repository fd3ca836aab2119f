// Chooses the tier of a final dictation rewrite from the transcript's length, whether the speaker lists items and the
// rewrite profile of the front application's workflow; and holds each tier's prompt clause and worked examples.
#pragma once

#include <string_view>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptTier.h"

namespace kestrova {

// How much the model may change, appended to the dictation system prompt.
std::string_view systemPromptClause(VoiceRewritePromptTier tier);
// The tier's worked examples, appended after its clause.
std::string_view fewShotBlock(VoiceRewritePromptTier tier);

struct VoiceRewritePromptTierPolicy {
    // `clean` for every operation but "final_rewrite". For a final rewrite the workflow is resolved (the installed
    // workflow hook is called) every time; a listing speaker gets `polish`; otherwise the profile's row decides by
    // the trimmed transcript's length in characters (grapheme clusters). Never fails.
    static VoiceRewritePromptTier tier(std::string_view transcript, std::string_view operation,
                                       const VoiceRewriteContext& context);
};

} // namespace kestrova
