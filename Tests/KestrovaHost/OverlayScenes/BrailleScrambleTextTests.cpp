/*
 * Checks the braille cells that stand in for characters while a transcript is scrambled. The image
 * cache turns a dot pattern, a grid and a cell size into a shared picture, and the builder puts
 * such cells into a text node as attachments sized like the characters they replace. The tests
 * follow that path from cache key to drawn pixels, mostly by measuring where ink lands.
 */
#include "KestrovaHost/OverlayScenes/BrailleScrambleText.h"

#include <gtest/gtest.h>

#include <cmath>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {
namespace {

using drawing::Color;

TEST(BrailleScrambleImageCacheTest, KeysRoundSizesToWholePoints) {
    struct Case {
        std::uint16_t pattern;
        TranscriptScrambleGrid grid;
        double width;
        double height;
        const char* expected;
    };
    // Each side is rounded to a whole point and written in tenths: 7.4 and 6.6 both become 7,
    // hence 70. Halves round up, so 7.5 gives 80 and 18.5 gives 190; rounding halves to even would
    // turn 18.5 into 18.
    const Case cases[] = {
        {5, TranscriptScrambleGrid::english2x3, 7.4, 15.6, "english2x3-5-70-160"},
        {5, TranscriptScrambleGrid::english2x3, 6.6, 15.6, "english2x3-5-70-160"},
        {5, TranscriptScrambleGrid::english2x3, 7.5, 16.0, "english2x3-5-80-160"},
        {5, TranscriptScrambleGrid::english2x3, 8.4, 16.0, "english2x3-5-80-160"},
        {511, TranscriptScrambleGrid::chinese3x3, 13.0, 18.5, "chinese3x3-511-130-190"},
        {0, TranscriptScrambleGrid::chinese3x3, 0.4, 0.0, "chinese3x3-0-0-0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrailleScrambleImageCache::key(c.pattern, c.grid, c.width, c.height), c.expected) << c.expected;
    }
}

TEST(BrailleScrambleImageCacheTest, ImagesAreSharedPerKeyAndDrawOnlyTheGridsDots) {
    const auto white = BrailleScrambleImageCache::image(9, TranscriptScrambleGrid::english2x3, 8, 16, Color::white());
    const auto red =
        BrailleScrambleImageCache::image(9, TranscriptScrambleGrid::english2x3, 8.2, 16, Color{1, 0, 0, 1});
    // Pointers are compared, not pixels: widths 8 and 8.2 both round to 8, so the second call must
    // return the very same image.
    EXPECT_EQ(white.get(), red.get()) << "the colour is not part of the key";
    // Two pixels per point, so a cell of 8 by 16 points is 16 by 32 pixels.
    EXPECT_EQ(white->pixelWidth(), 16);
    EXPECT_EQ(white->pixelHeight(), 32);

    const auto empty = BrailleScrambleImageCache::image(0, TranscriptScrambleGrid::chinese3x3, 13, 16, Color::white());
    EXPECT_EQ(empty->pixelWidth(), 26);
    EXPECT_FALSE(empty->drawnBounds(0.01)) << "pattern 0 is a transparent cell";

    // Bits beyond the six dots of the English grid draw nothing.
    const auto six = BrailleScrambleImageCache::image(0x3F, TranscriptScrambleGrid::english2x3, 9, 17, Color::white());
    const auto all = BrailleScrambleImageCache::image(0xFFFF, TranscriptScrambleGrid::english2x3, 9, 17, Color::white());
    // 0x3F holds bits 0 to 5 and 0xFFC0 holds bits 6 to 15, so this pattern has none of the grid's
    // dots and must come out blank.
    const auto high = BrailleScrambleImageCache::image(0xFFC0, TranscriptScrambleGrid::english2x3, 9, 17, Color::white());
    EXPECT_EQ(six->pngData(), all->pngData());
    EXPECT_FALSE(high->drawnBounds(0.01));

    // Dot 0 is the top-left dot (0.22 w, 0.2 h from the top), d = min(0.14 h, 3): 2.24 points at 16 high.
    const auto one = BrailleScrambleImageCache::image(1, TranscriptScrambleGrid::english2x3, 10, 16, Color::white());
    const auto bounds = one->drawnBounds(0.3);
    ASSERT_TRUE(bounds);
    // In pixels the dot's centre is expected at 4.4 across and 6.4 down, with a width of 4.48. The
    // tolerances allow for bounds that fall on whole pixels.
    EXPECT_NEAR(bounds->x + bounds->width / 2.0, 0.22 * 10 * 2, 1);
    EXPECT_NEAR(bounds->y + bounds->height / 2.0, 0.2 * 16 * 2, 1);
    EXPECT_NEAR(bounds->width, 2.24 * 2, 1.2);
    // At 30 points high, 0.14 h would be 4.2 points, so the limit of 3 applies and the dot is
    // about 6 pixels wide.
    const auto big = BrailleScrambleImageCache::image(1, TranscriptScrambleGrid::chinese3x3, 20, 30, Color::white());
    EXPECT_NEAR(big->drawnBounds(0.3)->width, 3 * 2, 1.2) << "dots stop growing at 3 points";
}

TEST(BrailleScrambleBuilderTest, BrailleTokensBecomeAttachmentsAsWideAsTheirCharacters) {
    const drawing::TextStyle font = transcriptTextStyle();
    const TranscriptScrambleFrame frame{{
        TranscriptScrambleToken::text("好"),
        TranscriptScrambleToken::braille(0x1FF, TranscriptScrambleGrid::chinese3x3, std::string("的")),
        TranscriptScrambleToken::text("a"),
        TranscriptScrambleToken::braille(3, TranscriptScrambleGrid::english2x3, std::nullopt),
    }};
    const drawing::TextNode node = BrailleScrambleAttributedStringBuilder::make(frame, font, Color::white(0.94), 2);
    // Each braille token leaves one object replacement character, U+FFFC, in the text to mark its
    // attachment's place.
    EXPECT_EQ(node.text, "好\uFFFCa\uFFFC");
    ASSERT_EQ(node.attachments.size(), 2u);
    const double lineHeight = BrailleScrambleAttributedStringBuilder::lineHeight(font);
    EXPECT_GE(lineHeight, 15);
    // Indexes count UTF-8 bytes. The first character takes 3 bytes, so the first marker sits at 3;
    // that marker takes 3 more and the "a" one, which puts the second marker at 7.
    EXPECT_EQ(node.attachments[0].byteIndex, 3u);
    EXPECT_EQ(node.attachments[0].size.width, std::ceil(drawing::measureText("的", font).width));
    EXPECT_EQ(node.attachments[0].size.height, lineHeight);
    EXPECT_EQ(node.attachments[1].byteIndex, 7u);
    // Without a character to stand for, the cell takes the width of a one-dot braille character,
    // rounded up and at least 1 point.
    EXPECT_EQ(node.attachments[1].size.width, std::max(std::ceil(drawing::measureText("\u2801", font).width), 1.0));
    EXPECT_GT(node.attachments[0].descent, 0);

    // Drawn: the Chinese cell shows its nine dots where the character would stand.
    drawing::TextNode placed = node;
    placed.frame = {0, 0, 200, 0};
    drawing::Image image(drawing::Size{200, 24}, 2);
    drawing::render(placed, image);
    const double glyph = drawing::measureText("好", font).width;
    // Searches only inside the first cell: the area starts one pixel after the preceding character
    // and is two pixels narrower than the cell, so the neighbouring letters cannot be counted as
    // dots. Its 48 pixels are the full height of the image.
    const auto cell = image.drawnBounds(0.3, drawing::PixelBounds{static_cast<int>(glyph * 2) + 1, 0,
                                                                   static_cast<int>(node.attachments[0].size.width * 2) - 2, 48});
    ASSERT_TRUE(cell);
    // Counts inked pixels, not separate dots: more than 36, or over four for each of the nine.
    EXPECT_GT(image.countDrawnPixels(*cell, 0.3), 9 * 4) << "nine dots";

    const BrailleScrambleTextRepresentable emptyText(TranscriptScrambleFrame{}, 13);
    EXPECT_EQ(emptyText.intrinsicHeight(300), lineHeight) << "an empty frame is one line high";
}

}  // namespace
}  // namespace kestrova
