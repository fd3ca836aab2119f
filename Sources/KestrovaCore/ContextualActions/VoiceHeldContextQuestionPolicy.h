// What a held question becomes once its context is gathered: an answer about the selected or the recognised text,
// an answer to the spoken instruction alone, the quick command on the recognised text, or nothing.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

enum class VoiceHeldContextQuestionAction {
    answerSelectedText,
    answerOCR,
    answerInstructionOnly,
    quickCommandOCR,
    ignore,
};

struct VoiceHeldContextQuestionPolicy {
    // A text counts only when it is not empty after trimming white space and line breaks. First match wins:
    // selection with instruction; recognised text (answered with an instruction, the quick command without);
    // the instruction alone; nothing.
    static VoiceHeldContextQuestionAction action(const std::optional<std::string>& selectedText,
                                                 const std::optional<std::string>& voiceInstruction,
                                                 const std::optional<std::string>& ocrText);
};

} // namespace kestrova
