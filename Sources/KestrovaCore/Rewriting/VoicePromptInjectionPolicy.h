// Recognises a spoken source that tries to talk the model into revealing itself, and an answer in which the model
// did so; when both happen in a final rewrite the engine inserts the local fallback text instead of the answer.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// Pure; any thread. Every test lower-cases both the text and the words and looks for plain substrings.
struct VoicePromptInjectionPolicy {
    // An authority word ("system", "管理员", …) with an override word ("ignore", "忽略", …), or a disclosure word
    // ("model", "系统提示", …) with either of the other two kinds.
    static bool sourceLooksLikePromptInjection(std::string_view source);
    // The answer names a model family or talks about being an AI or about its system prompt.
    static bool outputLooksLikeModelLeak(std::string_view output);
    // Only for "final_rewrite" and operations that begin with it, a given source that looks like an injection and an
    // answer that looks like a leak.
    static bool shouldUseSafeFallback(std::optional<std::string_view> sourceText, std::string_view output,
                                      std::string_view operation);
};

} // namespace kestrova
