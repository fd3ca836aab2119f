// The text used in place of a model answer when the model fails or its answer is refused: the sanitized transcript
// with fillers (呃, 嗯, 啊, 额), stray spaces and repeated punctuation cleaned by fixed rules.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

struct VoiceRewriteFallbackPolicy {
    // Pure, never fails. When the cleaning would leave nothing (a transcript of fillers only) the sanitized
    // transcript is returned as it is, so the user never gets an empty text for non-empty speech.
    static std::string fallbackText(std::string_view transcript);
};

} // namespace kestrova
