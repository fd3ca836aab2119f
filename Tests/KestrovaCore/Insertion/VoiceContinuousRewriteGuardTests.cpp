#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/VoiceContinuousRewriteOutputGuardPolicy.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewriteWritebackPolicy.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

namespace kestrova {
namespace {

using Guard = VoiceContinuousRewriteOutputGuardPolicy;
using Mode = VoiceContinuousRewriteInsertionMode;

std::string letters(char letter, int count) { return std::string(static_cast<std::size_t>(count), letter); }

// An output of `length` characters whose similarity to a 100-character draft of 'a' is exactly `sharedA` / 100:
// `sharedA` letters equal the draft's, the rest differ.
std::string outputSharing(int sharedA, int length) { return letters('a', sharedA) + letters('z', length - sharedA); }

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
    const Case cases[] = {
        {"ratio 0.5, similarity exactly 0.45", draft, outputSharing(45, 50), Mode::replaceFocusedDraft, true},
        {"ratio 0.5, similarity 0.46", draft, outputSharing(46, 50), Mode::replaceFocusedDraft, false},
        {"ratio exactly 0.6", draft, letters('z', 60), Mode::replaceFocusedDraft, false},
        {"draft of 79", letters('a', 79), letters('z', 5), Mode::replaceFocusedDraft, false},
        {"not a replacement", draft, letters('z', 5), Mode::insertAtCursor, false},
        {"absent draft", std::nullopt, letters('z', 5), Mode::replaceFocusedDraft, false},
        {"whitespace output", draft, " \n ", Mode::replaceFocusedDraft, false},
        {"draft collapsed to 80 characters", letters('a', 40) + "  \n " + letters('a', 39), letters('z', 5),
         Mode::replaceFocusedDraft, true},
    };
    for (const Case& c : cases) {
        bool fellBack = std::holds_alternative<Guard::FallbackToInsertAtCursor>(guard(c.draft, c.output, c.mode));
        EXPECT_EQ(fellBack, c.expectFallback) << c.name;
    }
}

TEST(VoiceContinuousRewriteOutputGuardPolicy, ReportsBothSimilaritiesOfTheCollapsedTexts) {
    std::string draft = letters('a', 100);
    std::string output = outputSharing(45, 50);
    auto decision = guard(draft, output);
    ASSERT_TRUE(std::holds_alternative<Guard::FallbackToInsertAtCursor>(decision));
    auto fallback = std::get<Guard::FallbackToInsertAtCursor>(decision);
    EXPECT_DOUBLE_EQ(fallback.draftSimilarity, 0.45);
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
