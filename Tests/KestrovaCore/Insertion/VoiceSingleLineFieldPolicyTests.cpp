/*
 * Checks that text for a one-line field has each run of line breaks, with the spaces around it,
 * replaced by one space, while a multi-line field gets its text unchanged.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/VoiceSingleLineFieldPolicy.h"

namespace kestrova {
namespace {

TEST(VoiceSingleLineFieldPolicy, ALineBreakRunBecomesOneSpaceOnlyInAOneLineField) {
    struct Case {
        const char* name;
        std::string text;
        bool singleLine;
        std::string expected;
    };
    // Only breaks trigger a change: "first line  \r\n  second" loses the spaces beside the break,
    // but the double space and tab in "a  b\tc" stay. U+2028 and U+2029 count as breaks too.
    const Case cases[] = {
        {"a draft and new speech joined by a blank line", "Invoice 4471 is due on Friday\n\nPlease pay by Monday.",
         true, "Invoice 4471 is due on Friday Please pay by Monday."},
        {"a multi-line field keeps the join", "Invoice 4471 is due on Friday\n\nPlease pay by Monday.", false,
         "Invoice 4471 is due on Friday\n\nPlease pay by Monday."},
        {"spaces around the break and CR LF", "first line  \r\n  second", true, "first line second"},
        {"Unicode line and paragraph separators", "one\u2028two\u2029three", true, "one two three"},
        {"spacing within a line stays", "a  b\tc", true, "a  b\tc"},
        {"Chinese paragraphs", "第一段。\n\n第二段。", true, "第一段。 第二段。"},
        {"no line break", "plain text", true, "plain text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceSingleLineFieldPolicy::insertionText(c.text, c.singleLine), c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrova
