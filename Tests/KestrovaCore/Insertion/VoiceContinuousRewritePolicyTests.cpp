/*
 * Tests the choice between rewriting the draft in the focused field together with new speech and
 * simply inserting the speech at the caret. A draft qualifies when it is trusted, not blank,
 * within the length limit, has no editable selection and contains nothing that looks like code,
 * markup, links, paths, tokens or directives. When it qualifies, the rewrite source combines draft
 * and speech under fixed headings; otherwise it is the trimmed speech alone and no draft is
 * carried along.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"
#include "Support/RepeatedText.h"

namespace kestrova {
namespace {

using Mode = VoiceContinuousRewriteInsertionMode;

using testing::repeated;

TEST(VoiceContinuousRewritePolicy, DecidesBetweenContinuousRewriteAndCaretInsertion) {
    struct Case {
        const char* name;
        std::optional<std::string> draft;
        bool trusted;
        bool selection;
        bool expectReplace;
    };
    // Length is counted in visible characters: each emoji here is two code points and eight bytes
    // in UTF-8 but counts as one, so 2000 of them still fit. The 17-character token blocks the
    // rewrite while the 14-character one does not. A directive counts at the start of a line, even
    // when indented, but not in the middle.
    const Case cases[] = {
        {"2000 characters qualify", repeated("字", 2000), true, false, true},
        {"2000 emoji clusters qualify", repeated("👍🏽", 2000), true, false, true},
        {"2001 characters do not", repeated("字", 2001), true, false, false},
        {"untrusted draft", "今天的会议纪要", false, false, false},
        {"absent draft", std::nullopt, true, false, false},
        {"whitespace draft", " \n\t ", true, false, false},
        {"editable selection", "今天的会议纪要", true, true, false},
        {"code fence", "看这段 ```ls```", true, false, false},
        {"html tag", "hello <div class=\"a\">x</div>", true, false, false},
        {"closing tag", "end </p>", true, false, false},
        {"web link", "见 https://example.com/a", true, false, false},
        {"app link", "打开 app://settings", true, false, false},
        {"path", "edit src/main.cpp now", true, false, false},
        {"long token", "key sk_abcdefghijkl-9", true, false, false},
        {"token too short", "key sk_abcdefghijk", true, false, true},
        {"directive line", "first\n  ::note{", true, false, false},
        {"directive mid-line", "first ::note{", true, false, true},
        {"plain prose", "我们明天下午三点开会", true, false, true},
    };
    for (const Case& c : cases) {
        auto decision = VoiceContinuousRewritePolicy::decision(c.draft, c.trusted, "  补充一句  ", c.selection,
                                                               VoiceContinuousRewritePolicy::defaultMaximumFocusedDraftCharacters);
        if (c.expectReplace) {
            // Rows that expect a replacement all have a draft, so the optional holds a value here.
            // They also have no outer whitespace, so the untrimmed string can be compared
            // directly.
            std::string draft(*c.draft);
            EXPECT_EQ(decision.insertionMode, Mode::replaceFocusedDraft) << c.name;
            EXPECT_EQ(decision.focusedDraft, std::optional<std::string>(draft)) << c.name;
            EXPECT_EQ(decision.rewriteSource,
                      "连续改写输入：\n\n已有输入框草稿：\n" + draft + "\n\n本轮新增语音：\n补充一句")
                << c.name;
        } else {
            // Comparing the whole decision also proves that a refused draft leaves no trace in the
            // rewrite source.
            EXPECT_EQ(decision, VoiceContinuousRewriteDecision("补充一句", Mode::insertAtCursor, std::nullopt))
                << c.name;
        }
    }
}

TEST(VoiceContinuousRewritePolicy, DraftIsTrimmedBeforeCountingAndCombining) {
    // Nine characters come in, but four remain after trimming, which equals the limit of 4 and is
    // accepted. The second draft trims to five and is refused.
    auto decision = VoiceContinuousRewritePolicy::decision("\n  草稿内容 \n", true, "新的", false, 4);
    EXPECT_EQ(decision.insertionMode, Mode::replaceFocusedDraft);
    EXPECT_EQ(decision.focusedDraft, std::optional<std::string>("草稿内容"));
    auto tooLong = VoiceContinuousRewritePolicy::decision("\n  草稿内容多 \n", true, "新的", false, 4);
    EXPECT_EQ(tooLong.insertionMode, Mode::insertAtCursor);
}

} // namespace
} // namespace kestrova
