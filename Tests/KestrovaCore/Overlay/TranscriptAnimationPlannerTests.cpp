/*
 * Checks how two successive transcript snapshots are compared and turned into an animation plan. A
 * snapshot holds committed text followed by unstable text; the classifier measures the new one
 * against an optional previous one, and the planner decides which characters animate as new input
 * and which as a revision. Each table row compares a whole result, so one differing field fails
 * it.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Overlay/TranscriptAnimationPlanner.h"

namespace kestrova {
namespace {

// The revision defaults to 1, so most pairs differ in text alone and a change must be found
// without a higher revision.
RealtimeTranscriptSnapshot snapshot(std::string committed, std::string unstable = "", std::int64_t revision = 1) {
    RealtimeTranscriptSnapshot s;
    s.committedText = std::move(committed);
    s.unstableText = std::move(unstable);
    s.revision = revision;
    s.isStreaming = true;
    s.preferredMaxLinesBeforeOverflow = 5;
    return s;
}

TEST(TranscriptDeltaClassifier, CountsCharactersNotBytes) {
    struct Case {
        const char* name;
        std::optional<RealtimeTranscriptSnapshot> previous;
        RealtimeTranscriptSnapshot current;
        TranscriptDeltaClassification expected;
    };
    // Expected rows read: shared prefix, characters past it, committed length, its growth,
    // unstable length, text unchanged. "ab" + "c" against "a" + "bc" joins to the same text, so
    // the prefix is 3 with nothing past it; the committed length falls from 2 to 1, but its growth
    // stays at 0.
    const std::vector<Case> cases{
        {"no previous", std::nullopt, snapshot("abc"), {0, 3, 3, 3, 0, false}},
        {"unstable growth", snapshot("ab"), snapshot("ab", "cd"), {2, 2, 2, 0, 2, false}},
        {"revision", snapshot("abc"), snapshot("abd"), {2, 1, 3, 0, 0, false}},
        {"shrink", snapshot("abcd"), snapshot("ab"), {2, 0, 2, 0, 0, false}},
        {"same text newer revision", snapshot("ab", "c", 1), snapshot("a", "bc", 2), {3, 0, 1, 0, 2, true}},
        {"empty without previous", std::nullopt, snapshot(""), {0, 0, 0, 0, 0, true}},
        {"han characters", snapshot("你好"), snapshot("你好", "世界"), {2, 2, 2, 0, 2, false}},
        // A skin-toned thumbs-up, an e with a combining acute and CR LF are one character each.
        {"clusters", snapshot("a"), snapshot("a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "e\xCC\x81\r\n"),
         {1, 3, 4, 3, 0, false}},
        // Precomposed and decomposed forms are the same character.
        {"canonical equivalence", snapshot("caf\xC3\xA9"), snapshot("cafe\xCC\x81", "!"), {4, 1, 4, 0, 1, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptDeltaClassifier::classify(c.previous, c.current), c.expected) << c.name;
    }
}

TEST(TranscriptAnimationPlanner, SplitsNewInputFromRevisions) {
    struct Case {
        const char* name;
        std::optional<RealtimeTranscriptSnapshot> previous;
        RealtimeTranscriptSnapshot current;
        bool reduceMotion;
        TranscriptAnimationPlan expected;
    };
    // Expected rows read: new committed, new unstable, revised committed, revised unstable,
    // whether to animate. Characters are new only if the whole previous text is still a prefix. In
    // "both revised" the prefix is 1 character, so 2 committed and 2 unstable characters count as
    // revised, even the added "e".
    const std::vector<Case> cases{
        {"first text", std::nullopt, snapshot("abc"), false, {3, 0, 0, 0, true}},
        {"unstable appended", snapshot("ab"), snapshot("ab", "cd"), false, {0, 2, 0, 0, true}},
        {"committed revised", snapshot("abc"), snapshot("abd"), false, {0, 0, 1, 0, true}},
        {"shrank", snapshot("abcd"), snapshot("ab"), false, {0, 0, 0, 0, false}},
        {"repeated text", snapshot("ab", "", 1), snapshot("ab", "", 7), false, {0, 0, 0, 0, false}},
        {"reduce motion", snapshot("ab"), snapshot("xyz", "w"), true, {0, 0, 0, 0, false}},
        // The shared prefix covers the committed text and one unstable character.
        {"unstable revised", snapshot("ab", "cd"), snapshot("ab", "cx"), false, {0, 0, 0, 1, true}},
        {"both revised", snapshot("abc", "d"), snapshot("aXc", "de"), false, {0, 0, 2, 2, true}},
        {"emoji appended", snapshot("hi"), snapshot("hi", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBB"), false, {0, 1, 0, 0, true}},
        {"crlf appended", snapshot("a"), snapshot("a\r\nb"), false, {2, 0, 0, 0, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptAnimationPlanner::plan(c.previous, c.current, c.reduceMotion), c.expected) << c.name;
    }
}

TEST(RealtimeTranscriptSnapshot, FullTextAndEmptiness) {
    EXPECT_EQ(snapshot("你好", "世界").fullText(), "你好世界");
    EXPECT_FALSE(snapshot("你好", "世界").isEmpty());
    auto empty = snapshot("", "", 42);
    empty.isStreaming = false;
    EXPECT_TRUE(empty.isEmpty());
    // Equality includes the revision, though the classifier calls such a pair the same text.
    EXPECT_NE(snapshot("a", "", 1), snapshot("a", "", 2));
}

} // namespace
} // namespace kestrova
