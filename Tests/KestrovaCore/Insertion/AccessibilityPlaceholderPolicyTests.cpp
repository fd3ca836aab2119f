/*
 * Pins down how text read from an input field is told apart from placeholder text that the
 * application shows in an empty field. The first two tests cover the building blocks: recognising
 * Electron-like bundle identifiers, known phrases and a leading zero-width marker. The last one
 * covers the combined decision, where these signals meet a character count, a placeholder value
 * and labels, and where the order of the checks settles conflicts between them.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/AccessibilityPlaceholderPolicy.h"

namespace kestrova {
namespace {

using Policy = AccessibilityPlaceholderPolicy;

TEST(AccessibilityPlaceholderPolicy, ElectronLikeRuleIsCaseSensitiveWithOneExactIdentifier) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        bool expected;
    };
    // Three families match by prefix, so anything after "com.cursor." qualifies, while the codex
    // identifier must match in full: adding ".agent" makes it fail.
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"todesktop prefix", "com.todesktop.230313mzl4w4u92", true},
        {"cursor prefix", "com.cursor.sidecar", true},
        {"cursor in other case", "Com.Cursor.Sidecar", false},
        {"electron prefix", "com.electron.demo", true},
        {"codex exact", "com.openai.codex", true},
        {"codex with suffix", "com.openai.codex.agent", false},
        {"plain app", "com.apple.TextEdit", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Policy::isElectronLikeApplication(c.bundle), c.expected) << c.name;
}

TEST(AccessibilityPlaceholderPolicy, PhrasesAndMarker) {
    // The size is pinned so that adding or dropping a phrase has to be reflected here.
    EXPECT_EQ(Policy::knownElectronPlaceholderPhrases().size(), 4u);
    // Surrounding whitespace is ignored, and both the single character U+2026 and three dots are
    // accepted as the ending. The lower-case form two lines down is refused.
    EXPECT_TRUE(Policy::isKnownElectronPlaceholderPhrase("  Ask a follow-up question\u2026\n"));
    EXPECT_TRUE(Policy::isKnownElectronPlaceholderPhrase("Ask a follow-up question..."));
    EXPECT_FALSE(Policy::isKnownElectronPlaceholderPhrase("ask a follow-up"));
    EXPECT_FALSE(Policy::isKnownElectronPlaceholderPhrase("   "));
    // Whitespace before the marker is skipped, but a marker behind real text, as in the next
    // check, does not count.
    EXPECT_TRUE(Policy::hasZeroWidthNoBreakSpaceMarker(" \n\uFEFFhello"));
    EXPECT_FALSE(Policy::hasZeroWidthNoBreakSpaceMarker("hi\uFEFF"));
    EXPECT_FALSE(Policy::hasZeroWidthNoBreakSpaceMarker("  \n"));
    EXPECT_FALSE(Policy::hasZeroWidthNoBreakSpaceMarker(""));
}

TEST(AccessibilityPlaceholderPolicy, PlaceholderDecisionFollowsItsOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<long long> count;
        std::optional<std::string> placeholder;
        std::vector<std::string> labels;
        std::optional<std::string> bundle;
        bool expected;
    };
    // The rows fix the precedence. Blank text is a placeholder even with a count of 7, and the
    // marker wins over a count of 5. The phrase in a cursor bundle wins over a count of 15. After
    // those, a positive count outranks an equal placeholder value, so "Message" with count 5 is
    // user text, and count 0 makes it a placeholder. Placeholder values and labels are compared
    // last, trimmed and by canonical equivalence, with case kept for the value.
    const Case cases[] = {
        {"whitespace only whatever else", "   ", 7, "x", {"y"}, "com.apple.TextEdit", true},
        {"marker before text", "\uFEFFreal words", 5, std::nullopt, {}, std::nullopt, true},
        {"marker after text", "real\uFEFF", std::nullopt, std::nullopt, {}, std::nullopt, false},
        {"electron phrase in cursor", "Ask a follow-up", 15, std::nullopt, {}, "com.cursor.app", true},
        {"electron phrase elsewhere", "Ask a follow-up", std::nullopt, std::nullopt, {}, "com.apple.Notes", false},
        {"electron phrase elsewhere with label", "Ask a follow-up", std::nullopt, std::nullopt, {"Ask a follow-up"},
         "com.apple.Notes", true},
        {"count 5 beats placeholder value", "Message", 5, "Message", {}, std::nullopt, false},
        {"count 0", "Message", 0, std::nullopt, {}, std::nullopt, true},
        {"placeholder value without count", "Message", std::nullopt, " Message ", {}, std::nullopt, true},
        {"placeholder value differs in case", "message", std::nullopt, "Message", {}, std::nullopt, false},
        {"label with spaces", "Search", std::nullopt, std::nullopt, {"  Search  "}, std::nullopt, true},
        {"canonically equal label", "Cafe\u0301", std::nullopt, std::nullopt, {"Caf\u00e9"}, std::nullopt, true},
        {"user text", "hello there", std::nullopt, "Message", {"Search"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Policy::isPlaceholderText(c.text, c.count, c.placeholder, c.labels, c.bundle), c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrova
