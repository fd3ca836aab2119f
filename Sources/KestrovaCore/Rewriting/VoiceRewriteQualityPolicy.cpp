#include "KestrovaCore/Rewriting/VoiceRewriteQualityPolicy.h"

#include <array>

#include "KestrovaCore/Rewriting/Internal/MarkerSearch.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

constexpr std::array<std::string_view, 4> markdownMarkers{"```", "**", "__", "~~"};
// Anywhere in the answer, not only at its start.
constexpr std::array<std::string_view, 5> assistantMetaPhrases{"根据你的指令", "以下是", "Here is", "Sure,",
                                                               "Certainly,"};
// Words of the selected-text prompt that only a model repeating its instructions would write.
constexpr std::string_view selectedTextLabel = "用户选中的文本";

} // namespace

std::optional<std::string> VoiceRewriteQualityPolicy::qualityIssue(std::string_view output,
                                                                   std::string_view operation,
                                                                   VoiceOutputLanguage /*outputLanguage*/) {
    const std::string trimmed = text::trimmed(output);
    if (trimmed.empty()) return "empty_output";
    if (rewriting_internal::containsAny(trimmed, markdownMarkers)) return "markdown_marker";
    // Folded once for every phrase: the same test as text::containsIgnoringCase, without folding the answer again.
    const std::string folded = text::caseFolded(trimmed);
    const auto contains = [&](std::string_view phrase) {
        return folded.find(text::caseFolded(phrase)) != std::string::npos;
    };
    for (std::string_view phrase : assistantMetaPhrases) {
        if (contains(phrase)) return "assistant_meta_prefix";
    }
    if (operation == "selected_text_command" && contains(selectedTextLabel)) return "leaked_instruction";
    return std::nullopt;
}

} // namespace kestrova
