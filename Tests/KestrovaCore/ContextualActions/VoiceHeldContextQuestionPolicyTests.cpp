/*
 * Pins the choice of action from three optional texts: a selection, an instruction and recognised
 * text. The first test covers the eight combinations of present and absent, and the second shows
 * that whitespace alone counts as absent, so both rest on the same decision table.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/ContextualActions/VoiceHeldContextQuestionPolicy.h"

namespace kestrova {
namespace {

using Action = VoiceHeldContextQuestionAction;
using Text = std::optional<std::string>;

TEST(VoiceHeldContextQuestionPolicyTest, EachCombinationOfSelectionInstructionAndRecognisedText) {
    struct Case {
        Text selected;
        Text instruction;
        Text ocr;
        Action expected;
    };
    const Text sel = "合同第三条";
    const Text ins = "这是什么意思";
    const Text ocr = "Quarterly budget approved";
    // An instruction picks its source in order: selection, then recognised text, then none.
    // Without an instruction the selection plays no part, and the recognised text alone decides
    // between quickCommandOCR and ignore.
    const Case cases[] = {
        {sel, ins, ocr, Action::answerSelectedText},
        {sel, ins, std::nullopt, Action::answerSelectedText},
        {sel, std::nullopt, ocr, Action::quickCommandOCR},
        {sel, std::nullopt, std::nullopt, Action::ignore},
        {std::nullopt, ins, ocr, Action::answerOCR},
        {std::nullopt, ins, std::nullopt, Action::answerInstructionOnly},
        {std::nullopt, std::nullopt, ocr, Action::quickCommandOCR},
        {std::nullopt, std::nullopt, std::nullopt, Action::ignore},
    };
    for (const Case& c : cases) {
        // These cases have no name, so the trace runs three booleans together, such as
        // truefalsetrue for a selection and recognised text without an instruction.
        SCOPED_TRACE(::testing::Message() << c.selected.has_value() << c.instruction.has_value() << c.ocr.has_value());
        EXPECT_EQ(VoiceHeldContextQuestionPolicy::action(c.selected, c.instruction, c.ocr), c.expected);
    }
}

TEST(VoiceHeldContextQuestionPolicyTest, BlankTextCountsAsAbsentInEveryInput) {
    struct Case {
        const char* name;
        Text selected;
        Text instruction;
        Text ocr;
        Action expected;
    };
    // A blank instruction must not reach an answer action: over a selection it ends in ignore,
    // over recognised text in quickCommandOCR, just as if it were missing.
    const Case cases[] = {
        {"blank instruction over a selection", "合同", " \n\t ", std::nullopt, Action::ignore},
        {"empty instruction over a selection", "合同", "", std::nullopt, Action::ignore},
        {"blank selection with an instruction", "\r\n  ", "翻译", std::nullopt, Action::answerInstructionOnly},
        {"blank recognised text with an instruction", std::nullopt, "翻译", "  \n", Action::answerInstructionOnly},
        {"blank recognised text alone", std::nullopt, std::nullopt, "\t", Action::ignore},
        {"blank instruction over recognised text", std::nullopt, "  ", "Budget", Action::quickCommandOCR},
        {"padded instruction still counts", std::nullopt, "  翻译 \n", std::nullopt, Action::answerInstructionOnly},
        {"everything blank", " ", "\n", "\t", Action::ignore},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceHeldContextQuestionPolicy::action(c.selected, c.instruction, c.ocr), c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrova
