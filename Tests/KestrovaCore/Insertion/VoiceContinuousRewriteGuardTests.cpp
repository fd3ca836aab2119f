/*
 * Covers two decisions that protect a draft already in the focused field when a rewrite is written
 * back. The output guard compares the rewritten text with the draft and falls back to inserting at
 * the cursor when too much of the draft is gone, using length and similarity for long drafts and
 * kept words for short ones. The writeback policy then picks the kind of write from what can be
 * read back from the field, from an accumulated text or from a lease. Both are tested as plain
 * functions over tables, with no field involved.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/VoiceContinuousRewriteOutputGuardPolicy.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewriteWritebackPolicy.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

namespace kestrova {
namespace {

using Guard = VoiceContinuousRewriteOutputGuardPolicy;
using Mode = VoiceContinuousRewriteInsertionMode;

// The count must not be negative: the cast would turn it into a huge size, and the string
// constructor would throw. For outputSharing this means that length may not be smaller than
// sharedA.
std::string letters(char letter, int count) { return std::string(static_cast<std::size_t>(count), letter); }

// An output of `length` characters whose similarity to a 100-character draft of 'a' is exactly `sharedA` / 100:
// `sharedA` letters equal the draft's, the rest differ.
std::string outputSharing(int sharedA, int length) { return letters('a', sharedA) + letters('z', length - sharedA); }

// Fixes the transcript to "new words" and passes the policy's own limits, so rows vary just the
// draft, the output and the mode. The similarity test below relies on that exact transcript.
Guard::Decision guard(const std::optional<std::string>& draft, const std::string& output,
                      Mode mode = Mode::replaceFocusedDraft) {
    return Guard::decision(mode, draft, "new words", output, Guard::minimumFocusedDraftCharacters,
                           Guard::maximumOutputToDraftLengthRatio, Guard::draftSimilarityThreshold);
}

TEST(VoiceContinuousRewriteOutputGuardPolicy, FallsBackOnlyForShortDissimilarOutputOfLongDrafts) {
    std::string draft = letters('a', 100);
    struct Case {
        const char* name;
        std::optional<std::string> draft;
        std::string output;
        Mode mode;
        bool expectFallback;
    };
    // For the first row, turning 100 letters into 45 equal and 5 different ones takes 50 deletions
    // and 5 substitutions, a distance of 55 and a similarity of 0.45. That value still falls back,
    // and 0.46 does not. The length limit works the other way round: a ratio of exactly 0.6 is
    // already long enough, even with nothing in common. In the last row the whitespace run shrinks
    // to one space, giving 40 + 1 + 39 = 80 characters.
    const Case cases[] = {
        {"ratio 0.5, similarity exactly 0.45", draft, outputSharing(45, 50), Mode::replaceFocusedDraft, true},
        {"ratio 0.5, similarity 0.46", draft, outputSharing(46, 50), Mode::replaceFocusedDraft, false},
        {"ratio exactly 0.6", draft, letters('z', 60), Mode::replaceFocusedDraft, false},
        // A short draft is judged by its words, not let through: an unrelated answer drops it.
        {"draft of 79, answer keeps none of it", letters('a', 79), letters('z', 5), Mode::replaceFocusedDraft, true},
        {"not a replacement", draft, letters('z', 5), Mode::insertAtCursor, false},
        {"absent draft", std::nullopt, letters('z', 5), Mode::replaceFocusedDraft, false},
        {"whitespace output", draft, " \n ", Mode::replaceFocusedDraft, false},
        {"draft collapsed to 80 characters", letters('a', 40) + "  \n " + letters('a', 39), letters('z', 5),
         Mode::replaceFocusedDraft, true},
    };
    for (const Case& c : cases) {
        // The decision is a variant, so the test asks which alternative it holds and leaves the
        // similarity values to a later test.
        bool fellBack = std::holds_alternative<Guard::FallbackToInsertAtCursor>(guard(c.draft, c.output, c.mode));
        EXPECT_EQ(fellBack, c.expectFallback) << c.name;
    }
}

// Drafts below the long-draft rule's 80 characters: the answer must keep at least half of the draft's words.
TEST(VoiceContinuousRewriteOutputGuardPolicy, FallsBackWhenAShortDraftsWordsAreMissingFromTheAnswer) {
    const std::string letter = "Dear Sam,\nThanks for the update.\nBest regards,\nAlex";
    // The row results depend on the letter staying under 80 characters, where the word rule
    // applies. The text is pure ASCII, so its size in bytes equals its character count.
    ASSERT_EQ(letter.size(), 51u);
    struct Case {
        const char* name;
        std::string draft;
        std::string output;
        bool expectFallback;
    };
    // The share is kept words over draft words, ignoring case. The letter has nine words and the
    // new sentence repeats just "the", so 1/9 falls back. "hi sam see you tmrw" keeps four of
    // five. Two of four is exactly half and passes, one of four does not. Repeats are matched one
    // for one: a single "no" covers one of the four, a quarter. An emoji draft has no words, and
    // there the result follows whether the emoji reappear in the answer.
    const Case cases[] = {
        // The model answered only the new sentence: the letter would be replaced by it.
        {"letter replaced by the new sentence", letter, "Please send the signed contract by Friday.", true},
        {"letter merged with the new sentence", letter,
         "Dear Sam,\nThanks for the update. Please send the signed contract by Friday.\nBest regards,\nAlex", false},
        {"polished short draft", "hi sam see you tmrw", "Hi Sam, see you tomorrow. I will bring the slides.", false},
        {"exactly half of the words kept", "one two three four", "one two five six", false},
        {"a quarter of the words kept", "one two three four", "one five six seven", true},
        {"a repeated word counts each time", "no no no no", "no, thanks", true},
        {"Chinese draft dropped", "张总您好，附件是本周的周报。", "明天上午十点开会。", true},
        {"Chinese draft kept", "张总您好，附件是本周的周报。", "张总您好，附件是本周的周报，明天上午十点开会。", false},
        {"draft without words dropped", "👍👍", "Great, see you there.", true},
        {"draft without words kept", "👍👍", "👍👍 Great, see you there.", false},
    };
    for (const Case& c : cases) {
        const auto decision = Guard::decision(Mode::replaceFocusedDraft, c.draft, "new speech", c.output,
                                              Guard::minimumFocusedDraftCharacters,
                                              Guard::maximumOutputToDraftLengthRatio, Guard::draftSimilarityThreshold);
        EXPECT_EQ(std::holds_alternative<Guard::FallbackToInsertAtCursor>(decision), c.expectFallback) << c.name;
    }
}

TEST(VoiceContinuousRewriteOutputGuardPolicy, ReportsBothSimilaritiesOfTheCollapsedTexts) {
    std::string draft = letters('a', 100);
    std::string output = outputSharing(45, 50);
    auto decision = guard(draft, output);
    // This must be an ASSERT: std::get on the next line throws if the variant holds the other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<Guard::FallbackToInsertAtCursor>(decision));
    auto fallback = std::get<Guard::FallbackToInsertAtCursor>(decision);
    EXPECT_DOUBLE_EQ(fallback.draftSimilarity, 0.45);
    // The expected value is computed with the reconciler's own function, so this checks which
    // texts are compared, not the formula. The output contains no whitespace, so collapsing leaves
    // it unchanged.
    EXPECT_DOUBLE_EQ(fallback.transcriptSimilarity,
                     VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(output, "new words"));
}

TEST(VoiceContinuousRewriteWritebackPolicy, ChoosesTheWriteWithAReason) {
    using Decision = VoiceContinuousRewriteWritebackPolicy::Decision;
    struct Case {
        const char* name;
        std::optional<std::string> expected;
        std::optional<std::string> readable;
        std::optional<std::string> accumulated;
        bool lease;
        Decision decision;
    };
    // Read the rows as a sequence of gates. A missing or blank expected draft ends in insertion at
    // once. If the field can be read, its content alone decides, and a valid lease does not rescue
    // a changed or empty reading. Just an absent reading lets the accumulator and then the lease
    // count, so " " and nullopt lead to different results. Line endings, outer whitespace and
    // canonical forms are evened out before comparing; inner spaces and case are not.
    const Case cases[] = {
        {"expected missing", std::nullopt, "x", "x", true, Decision::insertAtCursor("expected_draft_missing")},
        {"expected blank", " \r\n", "x", "x", true, Decision::insertAtCursor("expected_draft_missing")},
        {"readable empty", "draft", " ", std::nullopt, true, Decision::insertAtCursor("readable_draft_empty")},
        {"CRLF matches LF and trailing space", "line one\r\nline two", "line one\nline two ", std::nullopt, false,
         Decision::replaceFocusedDraft("readable_draft_matches")},
        {"canonically equal", "cafe\u0301", "caf\u00e9", std::nullopt, false,
         Decision::replaceFocusedDraft("readable_draft_matches")},
        {"inner spaces count", "two  words", "two words", std::nullopt, true,
         Decision::insertAtCursor("readable_draft_changed")},
        {"case counts", "Draft", "draft", std::nullopt, true, Decision::insertAtCursor("readable_draft_changed")},
        {"unreadable, accumulator matches", "draft\r", std::nullopt, "draft", false,
         Decision::replaceRecentInsertion("trusted_accumulator_matches")},
        {"unreadable, no accumulator, valid lease", "draft", std::nullopt, std::nullopt, true,
         Decision::replaceRecentInsertion("session_start_lease_matches")},
        {"unreadable, other accumulator, valid lease", "draft", std::nullopt, "other", true,
         Decision::replaceRecentInsertion("session_start_lease_matches")},
        {"unreadable, invalid lease", "draft", std::nullopt, std::nullopt, false,
         Decision::insertAtCursor("unreadable_without_matching_lease")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceContinuousRewriteWritebackPolicy::decision(c.expected, c.readable, c.accumulated, c.lease),
                  c.decision)
            << c.name;
    }
}

} // namespace
} // namespace kestrova
