/*
 * Pins down the rules that decide whether a user's edit of inserted text is worth learning as a
 * dictionary correction. The tests follow the decision from its parts to the whole: term validity,
 * the filter before a model is asked, the single replaced span, the kind of edit, and finally the
 * candidate that combines span, kind, source stage and context. Lengths and offsets are counted in
 * user-perceived characters, not bytes, which is why Chinese and combining accents appear
 * throughout.
 */
#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/DictionaryTestPrinters.h"
#include "KestrovaCore/Rewriting/RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using Policy = VoiceDictionaryLearningPolicy;
using testing::makeContext;

TEST(VoiceDictionaryLearningPolicy, TermValidity) {
    struct Case {
        const char* term;
        bool valid;
    };
    // Outer whitespace is trimmed before judging, but a line break inside the term refuses it. The
    // length limit is 32 characters, so 32 Chinese characters pass although they take 96 bytes,
    // and 33 fail in either script. Up to four words separated by spaces pass and five do not.
    // Common words, numbers, dates, sentence punctuation and sentence-like Chinese are refused,
    // while symbols inside a name such as "C++" or "Node.js" are allowed.
    const Case cases[] = {
        {"GitHub", true},
        {"Visual Studio Code", true},
        {"Node.js", true},
        {"飞书 Docs", true},
        {"飞书", true},
        {"  Kubernetes \n", true},
        {"C++", true},
        {"a b c d", true},
        {"the", false},
        {"The", false},
        {"今天", false},
        {"12:30", false},
        {"2024-01-02", false},
        {"五五", false},
        {"½", false},
        {"---", false},
        {"你好！", false},
        {"hello, world", false},
        {"帮我查一下", false},
        {"是这样的吧", false},
        {"是的", true},
        {"飞书 文档", false},
        {"one two three four five", false},
        {"a|b", false},
        {"line\nbreak", false},
        {"carriage\rreturn", false},
        {"", false},
        {"   ", false},
        {"abcdefghijklmnopqrstuvwxyzabcdef", true},
        {"abcdefghijklmnopqrstuvwxyzabcdefg", false},
        {"汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字", true},
        {"汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉", false},
        {"🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳🇨🇳", false},
        {"GPT-4", true},
        {"1.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        EXPECT_EQ(Policy::isValidDictionaryTerm(c.term), c.valid);
    }
}

TEST(VoiceDictionaryLearningPolicy, ShouldAskModel) {
    struct Case {
        const char* name;
        std::string incorrect;
        std::string corrected;
        bool ask;
    };
    // Both sides have to pass: the corrected text must be a valid term, and the incorrect one must
    // be non-blank, hold at most 32 characters and contain some word character. Great growth alone
    // does not refuse a pair, since 3 characters may become 32; at 33 the corrected side is over
    // the limit.
    const Case cases[] = {
        {"name respelt", "get hub", "GitHub", true},
        {"chinese to latin", "飞书", "Lark", true},
        {"equal after trimming", " GitHub ", "GitHub", false},
        {"blank incorrect", "  ", "GitHub", false},
        {"blank corrected", "get hub", "\n", false},
        {"generic corrected word", "fest", "fast", false},
        {"incorrect of 33 characters", std::string(33, 'a'), "Kubernetes", false},
        {"incorrect with a full-width comma", "飞书，", "Lark", false},
        {"3 characters to 33", "abc", std::string(33, 'x'), false},
        {"3 characters to 32", "abc", std::string(32, 'x'), true},
        {"8 characters to 32", "abcdefgh", std::string(32, 'x'), true},
        {"incorrect without word scalars", "+++", "Kubernetes", false},
        {"corrected not a term", "get hub", "帮我查一下", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Policy::shouldAskModel(c.incorrect, c.corrected), c.ask);
    }
}

TEST(VoiceDictionaryLearningPolicy, SingleReplacementKeepsASCIIWordsWhole) {
    struct Case {
        const char* from;
        const char* to;
        Policy::Replacement expected;
    };
    // The expected values are the replaced text, its replacement, and the lengths of the shared
    // prefix and suffix. The prefix is taken first and the suffix may not overlap it, so "aaa" to
    // "aa" loses its last letter. Only the end is widened for ASCII: "Github" to "GitHub" keeps
    // the prefix "Git" but gives up the shared "ub", leaving "hub" and "Hub". In the first row
    // this goes on through " page", while a full stop or Chinese text remains a suffix. Both
    // spellings of "é" match as one character, giving a prefix of 5.
    const Case cases[] = {
        {"open the get hub page", "open the GitHub page", {"get hub page", "GitHub page", 9, 0}},
        {"I use get hub.", "I use GitHub.", {"get hub", "GitHub", 6, 1}},
        {"我在用微信发消息", "我在用WeChat发消息", {"微信", "WeChat", 3, 3}},
        {"Github", "GitHub", {"hub", "Hub", 3, 0}},
        {"abc", "abc!", {"", "!", 3, 0}},
        {"aaa", "aa", {"a", "", 2, 0}},
        {"", "new", {"", "new", 0, 0}},
        {"caf\u00e9 ok", "cafe\u0301 OK", {"ok", "OK", 5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(Policy::singleReplacement(c.from, c.to), c.expected);
    }
}

TEST(VoiceDictionaryLearningPolicy, EditKind) {
    struct Case {
        const char* incorrect;
        const char* corrected;
        VoiceDictionaryEditKind kind;
    };
    // Differences in case alone or spaces alone are recognised as such; otherwise the edit
    // distance relative to the length decides. "colr" to "color" needs one edit in five characters
    // and is a spelling fix, whereas "kubern" to "kubectl" needs three in seven and counts as
    // another term.
    const Case cases[] = {
        {"hub", "Hub", VoiceDictionaryEditKind::casing},
        {"git hub", "github", VoiceDictionaryEditKind::spacing},
        {"Git Hub", "GitHub", VoiceDictionaryEditKind::spacing},
        // "gethub" is not "github": distance 2 over 6 characters is a spelling fix.
        {"get hub", "github", VoiceDictionaryEditKind::spelling},
        {"recieve", "receive", VoiceDictionaryEditKind::spelling},
        {"recieeve", "receive", VoiceDictionaryEditKind::spelling},
        {"recxeive", "rec", VoiceDictionaryEditKind::termReplacement},
        {"飞书", "Lark", VoiceDictionaryEditKind::termReplacement},
        {"colr", "color", VoiceDictionaryEditKind::spelling},
        {"abcd", "wxyz", VoiceDictionaryEditKind::termReplacement},
        {"kubernets", "kubernetes", VoiceDictionaryEditKind::spelling},
        {"kubern", "kubectl", VoiceDictionaryEditKind::termReplacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.incorrect) + " -> " + c.corrected);
        EXPECT_EQ(Policy::editKind(c.incorrect, c.corrected), c.kind);
    }
    // Two substitutions and an insertion make 3. Dropping two Chinese characters costs 2 although
    // they take six bytes, and against an empty text the distance is the other text's length.
    EXPECT_EQ(Policy::characterEditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(Policy::characterEditDistance("飞书文档", "飞书"), 2u);
    EXPECT_EQ(Policy::characterEditDistance("", "abc"), 3u);
}

TEST(VoiceDictionaryLearningPolicy, CandidateFromAnEdit) {
    // The capitals in the bundle identifier are deliberate input: the context summary keeps them,
    // while the context key is expected in lower case.
    const auto context = makeContext({.sessionID = "session-7", .appName = "Slack", .bundleIdentifier = "Com.Slack"});
    struct Case {
        const char* name;
        std::string baseline;
        std::string edited;
        std::string asr;
        std::string rewritten;
        std::optional<VoiceDictionaryCorrectionCandidate> expected;
    };
    // Fills in the context fields shared by the expected candidates, so a row names only what
    // depends on its texts. The baseline and edited texts passed here are the cleaned forms, which
    // can differ from the row's input.
    auto candidate = [&](std::string incorrect, std::string corrected, std::string baseline, std::string edited,
                         std::string asr, std::string rewritten, VoiceDictionaryEditKind kind,
                         VoiceDictionaryCandidateSourceStage stage, std::size_t prefix, std::size_t suffix) {
        return VoiceDictionaryCorrectionCandidate{std::move(incorrect), std::move(corrected), std::move(baseline),
                                                  std::move(edited), std::move(asr), std::move(rewritten),
                                                  "Slack|Com.Slack|work-chat|normal_input|no_dictionary",
                                                  "bundle:com.slack", "session-7", kind, stage, prefix, suffix};
    };
    // The stage tells where the incorrect text first appeared. "飞书" is in both the recognised and
    // the rewritten text and counts as asr; "get hub" is only in the rewritten one, matched
    // without regard to case, and counts as rewrite; with both texts empty it is unknown. Line
    // ends are normalised and outer blanks trimmed before comparing, so the padded row has a
    // prefix of 6, not 8. Edits with no shared text, pure additions and corrections that are not
    // valid terms give no candidate.
    const Case cases[] = {
        {"casing", "Github", "GitHub", "", "", candidate("hub", "Hub", "Github", "GitHub", "", "",
                                                         VoiceDictionaryEditKind::casing,
                                                         VoiceDictionaryCandidateSourceStage::unknown, 3, 0)},
        {"no common start or end", "deep seek", "DeepSeek", "", "", std::nullopt},
        {"only punctuation added", "today is great", "today is great!", "", "", std::nullopt},
        {"chinese name replaced, from the recogniser", "请把文件发到飞书群里", "请把文件发到Lark群里", "请把文件发到飞书群里",
         "请把文件发到飞书群里",
         candidate("飞书", "Lark", "请把文件发到飞书群里", "请把文件发到Lark群里", "请把文件发到飞书群里",
                   "请把文件发到飞书群里", VoiceDictionaryEditKind::termReplacement,
                   VoiceDictionaryCandidateSourceStage::asr, 6, 2)},
        {"introduced by the rewrite", "I use get hub.", "I use GitHub.", "i use git hub", "I use Get Hub.",
         candidate("get hub", "GitHub", "I use get hub.", "I use GitHub.", "i use git hub", "I use Get Hub.",
                   VoiceDictionaryEditKind::spelling, VoiceDictionaryCandidateSourceStage::rewrite, 6, 1)},
        {"wholesale rewrite", "this is some long sentence", "ok", "", "", std::nullopt},
        {"line endings only", "line one\r\nline two", "line one\nline two", "", "", std::nullopt},
        {"normalised and trimmed", "  I use get hub.\r\n", "I use GitHub.\n", "", "",
         candidate("get hub", "GitHub", "I use get hub.", "I use GitHub.", "", "", VoiceDictionaryEditKind::spelling,
                   VoiceDictionaryCandidateSourceStage::unknown, 6, 1)},
        {"corrected text is a sentence fragment", "请把文件发到飞书群里", "请把文件发到帮我查一下群里", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Policy::candidate(c.baseline, c.edited, c.asr, c.rewritten, context), c.expected);
    }
}

// With no application or bundle known, the key falls back to the workflow, and the summary uses
// placeholder words so that it still has five parts.
TEST(VoiceDictionaryLearningPolicy, CandidateWithoutAnyContextFields) {
    const auto candidate = Policy::candidate("我在用微信发消息", "我在用WeChat发消息", "", "", makeContext());
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->contextKey, "workflow:general");
    EXPECT_EQ(candidate->contextSummary, "unknown_app|unknown_bundle|general|normal_input|no_dictionary");
    EXPECT_FALSE(candidate->sessionID.has_value());
}

TEST(VoiceDictionaryLearningPolicy, EnumerationRawValues) {
    // Checked at compile time, so a raw name listed out of step with its enumerator breaks the
    // build instead of a test run.
    static_assert(rawValuesFollowDeclarationOrder<VoiceDictionaryEditKind>());
    static_assert(rawValuesFollowDeclarationOrder<VoiceDictionaryCandidateSourceStage>());
    EXPECT_EQ(rawValue(VoiceDictionaryEditKind::termReplacement), "termReplacement");
    // In JSON the stage is its name and not a number, so renaming an enumerator's raw value
    // changes the serialised form.
    EXPECT_EQ(nlohmann::json(VoiceDictionaryCandidateSourceStage::asr).dump(), "\"asr\"");
    EXPECT_EQ(nlohmann::json("rewrite").get<VoiceDictionaryCandidateSourceStage>(),
              VoiceDictionaryCandidateSourceStage::rewrite);
}

} // namespace
} // namespace kestrova
