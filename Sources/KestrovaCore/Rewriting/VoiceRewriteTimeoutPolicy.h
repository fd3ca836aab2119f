// How many seconds one chat-completion request may take (6 to 20), from the operation, the prompt mode, the style
// and the sizes of the texts involved.
#pragma once

#include <optional>
#include <string_view>

#include "KestrovaCore/Rewriting/VoiceRewritePromptPlan.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"

namespace kestrova {

struct VoiceRewriteTimeoutPolicy {
    // Sizes are in characters. The size rules read `sourceTextCharacters`; the "fragmented speech" rule (many
    // fillers or many very short sentences in a source of 40 characters or more) reads `sourceText`; the two are not
    // reconciled. Pure; any thread.
    static double timeoutSeconds(std::string_view operation, int promptCharacters,
                                 std::optional<int> selectedTextCharacters, std::optional<int> sourceTextCharacters,
                                 std::optional<std::string_view> sourceText, VoiceRewriteStyle style,
                                 VoiceRewritePromptMode promptMode);
};

} // namespace kestrova
