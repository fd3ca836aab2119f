// Names the first defect of a model answer as a short snake_case reason: "empty_output", "markdown_marker",
// "assistant_meta_prefix" or "leaked_instruction".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova {

struct VoiceRewriteQualityPolicy {
    // None when the answer has no defect. The output language does not influence the result. Pure; any thread.
    static std::optional<std::string> qualityIssue(std::string_view output, std::string_view operation,
                                                   VoiceOutputLanguage outputLanguage);
};

} // namespace kestrova
