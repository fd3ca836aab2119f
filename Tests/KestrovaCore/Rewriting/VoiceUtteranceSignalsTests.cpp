/*
 * Checks the two signals inferred from the wording of an utterance: its speech act, and whether it
 * should be laid out as a list. Both are found by looking for marker words in the text, with a
 * neutral value when nothing matches. The list signal also has a length rule, which is tested one
 * character below the limit and exactly on it. The last test fixes the raw names of both enums.
 */
#include <string>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceStructureSignal.h"
#include "KestrovaCore/Rewriting/VoiceUtteranceIntent.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

TEST(VoiceUtteranceIntent, InfersTheSpeechActFromMarkers) {
    using I = VoiceUtteranceIntent;
    struct Case {
        const char* text;
        I expected;
    };
    // Markers of a single kind decide the intent, two or more kinds together give mixed, and text
    // without markers, blank text included, is a statement.
    const Case cases[] = {
        {"帮我看一下这个问题吗", I::mixed},  // question, request and instruction markers
        {"请帮我整理一下", I::request},
        {"改成英文", I::instruction},
        {"今天天气不错", I::statement},
        {"", I::statement},
        {" \n\t ", I::statement},
        {"明天几点开会?", I::question},
        {"这个方案是否可行", I::question},
        {"麻烦你来处理", I::request},
        {"把日志删除", I::instruction},
        {"能不能把这段去掉", I::mixed},      // request + instruction
        {"为什么要运行两次", I::mixed},      // question + instruction
        {"I think so", I::statement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(voiceutteranceintent::infer(c.text), c.expected);
    }
}

TEST(VoiceStructureSignal, ListMarkersOrTwoItemWordsInALongText) {
    EXPECT_EQ(voicestructuresignal::infer("首先"), VoiceStructureSignal::explicitList);
    // This text is far below 160 characters, so the length rule for item words cannot be what
    // makes it a list.
    EXPECT_EQ(voicestructuresignal::infer("  有两个问题要说\n"), VoiceStructureSignal::explicitList);
    EXPECT_EQ(voicestructuresignal::infer(""), VoiceStructureSignal::naturalFlow);
    EXPECT_EQ(voicestructuresignal::infer("今天天气不错"), VoiceStructureSignal::naturalFlow);

    // Two item words (问题, 原因) need at least 160 characters; padding is plain text without markers.
    const auto withLength = [](std::size_t length, const std::string& words) {
        // Padding is counted in graphemes, because one padding character is several bytes; words
        // already longer than the target come back unchanged.
        std::string text = words;
        while (text::graphemeCount(text) < length) text += "嗯";
        return text;
    };
    const std::string twoWords = "说下问题和原因";
    // Confirms that the padding lands on 159 exactly, since the next two checks depend on being
    // one character apart.
    ASSERT_EQ(text::graphemeCount(withLength(159, twoWords)), 159u);
    EXPECT_EQ(voicestructuresignal::infer(withLength(159, twoWords)), VoiceStructureSignal::naturalFlow);
    EXPECT_EQ(voicestructuresignal::infer(withLength(160, twoWords)), VoiceStructureSignal::explicitList);
    // Surrounding white space does not count towards the length.
    EXPECT_EQ(voicestructuresignal::infer("\n  " + withLength(159, twoWords) + "  \n"),
              VoiceStructureSignal::naturalFlow);
    // One item word however often repeated is one.
    EXPECT_EQ(voicestructuresignal::infer(withLength(300, "问题问题问题问题问题")), VoiceStructureSignal::naturalFlow);
}

TEST(VoiceUtteranceSignals, RawValuesAreTheCaseNames) {
    // Evaluated at compile time, so an enum whose raw values are out of step with its declaration
    // stops the build.
    static_assert(rawValuesFollowDeclarationOrder<VoiceUtteranceIntent>());
    EXPECT_EQ(fromRawValue<VoiceUtteranceIntent>("mixed"), VoiceUtteranceIntent::mixed);
    EXPECT_FALSE(fromRawValue<VoiceUtteranceIntent>("Mixed").has_value());
    EXPECT_EQ(fromRawValue<VoiceStructureSignal>("explicitList"), VoiceStructureSignal::explicitList);
    EXPECT_FALSE(fromRawValue<VoiceStructureSignal>("list").has_value());
}

} // namespace
} // namespace kestrova
