/*
 * Reduces three optional texts to present or absent and picks the action by the first matching
 * rule; the texts themselves are not passed on.
 */
#include "KestrovaCore/ContextualActions/VoiceHeldContextQuestionPolicy.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

bool isPresent(const std::optional<std::string>& text) { return text && !text::trimmed(*text).empty(); }

} // namespace

VoiceHeldContextQuestionAction VoiceHeldContextQuestionPolicy::action(const std::optional<std::string>& selectedText,
                                                                      const std::optional<std::string>& voiceInstruction,
                                                                      const std::optional<std::string>& ocrText) {
    using Action = VoiceHeldContextQuestionAction;
    const bool instruction = isPresent(voiceInstruction);
    if (isPresent(selectedText) && instruction) return Action::answerSelectedText;
    // Also reached by a selection without an instruction, which then has no influence: with
    // recognised text it gives the quick command, alone it is ignored.
    if (isPresent(ocrText)) return instruction ? Action::answerOCR : Action::quickCommandOCR;
    if (instruction) return Action::answerInstructionOnly;
    return Action::ignore;
}

} // namespace kestrova
