/*
 * Checks how a contextual answer becomes text with links, and how its scene offers the copy
 * button. The builder takes ranges counted in UTF-16 units, drops the ones it cannot use and
 * returns links as byte spans with the address to open. The scene is then asked for its height,
 * symbol and click areas, first without a result and then with one.
 */
#include "KestrovaHost/OverlayScenes/ContextualResultScene.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

using Link = ContextualResultAttributedText::Link;
using Range = RealtimeTranscriptSnapshot::LinkRange;

TEST(ContextualResultAttributedTextBuilderTest, OnlyUsableWebAndMailRangesBecomeLinks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Range> ranges;
        std::vector<Link> expected;
    };
    const std::string emoji = "😀 https://a.io";
    // A range is a start and a length, while a link is a start and an end. In the second row {4,
    // 12} becomes 4 to 16, and {30, 20} would end at 50 in a text of 33, so it alone is dropped.
    // The emoji takes 2 UTF-16 units but 4 bytes, so {3, 12} becomes bytes 5 to 17; {1, 3} would
    // start in the middle of its pair.
    const Case cases[] = {
        {"no ranges", "plain text", {}, {}},
        {"a range past the end is skipped, the others kept",
         "see https://a.io and https://b.io",
         {{4, 12}, {30, 20}, {21, 12}},
         {{4, 16, "https://a.io"}, {21, 33, "https://b.io"}}},
        {"other schemes are not links", "run ftp://host/file or javascript:alert(1)", {{4, 16}, {24, 19}}, {}},
        {"text that is not an address is skipped", "hello world", {{0, 5}}, {}},
        {"www and e-mail addresses open as http and mailto",
         "www.example.com or me@example.com",
         {{0, 15}, {19, 14}},
         {{0, 15, "http://www.example.com"}, {19, 33, "mailto:me@example.com"}}},
        {"UTF-16 offsets after a surrogate pair", emoji, {{3, 12}}, {{5, 17, "https://a.io"}}},
        {"a range splitting a surrogate pair is skipped", emoji, {{1, 3}}, {}},
        {"negative and empty ranges are skipped", "https://a.io", {{-1, 5}, {0, 0}}, {}},
    };
    for (const Case& c : cases) {
        const ContextualResultAttributedText result = ContextualResultAttributedTextBuilder::make(c.text, c.ranges);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.links, c.expected) << c.name;
    }
}

TEST(ContextualResultAttributedTextBuilderTest, ALaterOverlappingRangeTakesOverItsPart) {
    const std::string text = "https://a.io/long/path";
    // The second range takes over 0 to 12 and the first keeps 12 to 22. That remainder still opens
    // the full address it was made from, as the check at 15 shows. Position 30 lies past the text
    // and has no link.
    const auto result = ContextualResultAttributedTextBuilder::make(text, {{0, 22}, {0, 12}});
    ASSERT_EQ(result.links.size(), 2u);
    EXPECT_EQ(result.linkAt(3), "https://a.io");
    EXPECT_EQ(result.linkAt(15), "https://a.io/long/path");
    EXPECT_FALSE(result.linkAt(30));
}

TEST(ContextualResultSceneTest, CopyButtonStatesAndTheDefaultAnswerHeight) {
    int copies = 0;
    // With neither a result nor a layout the answer area falls back to 28 points. A copy handler
    // is given, so the button is disabled for want of a result, not of a handler.
    const ContextualResultScene absent(std::nullopt, std::nullopt, true, [&] { ++copies; }, nullptr);
    EXPECT_EQ(absent.answerAreaHeight(), 28);
    EXPECT_FALSE(absent.isCopyEnabled());
    EXPECT_EQ(absent.copySymbolName(), "doc.on.doc");
    EXPECT_EQ(absent.copySymbolColor(), drawing::Color::white(0.84));
    const OverlaySceneFrame frame = absent.body({420, 90});
    EXPECT_TRUE(frame.hitRegions.empty()) << "a disabled copy button takes no click";

    // The layout now supplies the height of 40, and the result's last field turns the symbol into
    // a checkmark.
    const ContextualResultScene confirmed(OverlayResultModel{"answer", {}, true}, OverlayTranscriptLayout{40, 40, 2, false},
                                          true, [&] { ++copies; }, nullptr);
    EXPECT_EQ(confirmed.answerAreaHeight(), 40);
    EXPECT_EQ(confirmed.copySymbolName(), "checkmark");
    EXPECT_GT(confirmed.copySymbolColor().green, 0.7);
    const OverlaySceneFrame enabled = confirmed.body({420, 102});
    ASSERT_EQ(enabled.hitRegions.size(), 1u);
    EXPECT_EQ(enabled.hitRegions[0].name, "copyResult");
    // The button still works while it shows the checkmark: calling its action runs the handler and
    // reports the click as taken.
    EXPECT_TRUE(enabled.hitRegions[0].action({}));
    EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace kestrova
