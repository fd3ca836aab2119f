/*
 * Covers two small steps around inserted speech text. The first decides which realtime events
 * yield text to insert and recognises the message for missing speech. The second remembers what
 * stood before and after an inserted segment, so that a later reading of the field can be cut down
 * to the segment as the user has edited it.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"

namespace kestrova {
namespace {

TEST(VoiceFinalTextPolicy, InsertionTextComesOnlyFromNonBlankFinalTranscripts) {
    EXPECT_EQ(VoiceFinalTextPolicy::insertionText(VoiceRealtimeEvent::finalTranscript("  你好 \n")),
              std::optional<std::string>("你好"));
    EXPECT_EQ(VoiceFinalTextPolicy::insertionText(VoiceRealtimeEvent::finalTranscript("   ")), std::nullopt);
    // The partial event carries the same text as the accepted final one, so its kind alone is the
    // reason for the refusal.
    EXPECT_EQ(VoiceFinalTextPolicy::insertionText(VoiceRealtimeEvent::partialTranscript("你好", true)), std::nullopt);
}

TEST(VoiceFinalTextPolicy, RecognisesTheNoSpeechMessageOnly) {
    std::string message(VoiceFinalTextPolicy::noRecognizedSpeechMessage);
    EXPECT_TRUE(VoiceFinalTextPolicy::isNoRecognizedSpeechMessage(message + "\n"));
    EXPECT_FALSE(VoiceFinalTextPolicy::isNoRecognizedSpeechMessage("没有识别到语音"));
    EXPECT_FALSE(VoiceFinalTextPolicy::isNoRecognizedSpeechMessage(""));
}

TEST(VoiceInsertedTextProjection, FindsTheSegmentAfterEdits) {
    auto projection = VoiceInsertedTextProjection::make("Hi team, 明天开会。 Thanks", "明天开会。");
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->prefix, "Hi team, ");
    EXPECT_EQ(projection->suffix, " Thanks");
    struct Case {
        const char* name;
        std::string reading;
        std::optional<std::string> expected;
    };
    // The prefix has 9 characters and the suffix 7, so a reading needs at least 16. With both
    // spaces left, the segment is empty but still found, giving "". With one space the reading has
    // 15 characters, both ends would claim that space, and the result is nullopt.
    const Case cases[] = {
        {"unchanged", "Hi team, 明天开会。 Thanks", "明天开会。"},
        {"middle edited", "Hi team, 后天下午开会！ Thanks", "后天下午开会！"},
        {"segment deleted", "Hi team,  Thanks", ""},
        {"prefix and suffix overlap", "Hi team, Thanks", std::nullopt},
        {"prefix changed", "Hello team, 明天开会。 Thanks", std::nullopt},
        {"suffix changed", "Hi team, 明天开会。 Bye", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(projection->projectedText(c.reading), c.expected) << c.name;
}

TEST(VoiceInsertedTextProjection, RefusesAmbiguousOrMissingSegments) {
    // With two occurrences there is no telling which one was inserted, so no projection is made.
    EXPECT_FALSE(VoiceInsertedTextProjection::make("ok ok", "ok"));
    EXPECT_FALSE(VoiceInsertedTextProjection::make("abc", ""));
    EXPECT_FALSE(VoiceInsertedTextProjection::make("abc", "d"));
    // Canonically equivalent spellings are the same segment.
    auto projection = VoiceInsertedTextProjection::make("x cafe\u0301 y", "caf\u00e9");
    ASSERT_TRUE(projection);
    // The segment was given with a precomposed letter and found in decomposed form. The kept ends
    // are "x " and " y", so the added "s" falls inside the segment.
    EXPECT_EQ(projection->projectedText("x caf\u00e9s y"), std::optional<std::string>("caf\u00e9s"));
}

} // namespace
} // namespace kestrova
