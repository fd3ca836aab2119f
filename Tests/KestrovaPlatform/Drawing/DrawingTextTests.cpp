#include "KestrovaPlatform/Drawing/DrawingText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova::drawing {
namespace {

TEST(DrawingTextTest, MeasuresRealGlyphs) {
    const TextStyle style{13, FontWeight::medium};
    const TextMetrics english = measureText("Hello world", style);
    const TextMetrics chinese = measureText("你好世界", style);
    EXPECT_EQ(english.lineCount, 1);
    EXPECT_GT(english.width, 40);
    EXPECT_LT(english.width, 120);
    EXPECT_GT(english.height, 13);
    // CJK glyphs are about one em wide each.
    EXPECT_NEAR(chinese.width, 4 * 13, 4);
    EXPECT_EQ(measureText("", style), (TextMetrics{0, 0, 0}));
    const TextMetrics bold = measureText("Hello world", TextStyle{13, FontWeight::bold});
    EXPECT_GT(bold.width, english.width) << "weight changes the glyphs";
}

TEST(DrawingTextTest, WrapsWithinAWidthAndAddsLineSpacing) {
    const std::string text = "今天我们讨论一下新的产品发布计划，然后 review the roadmap for the next quarter together";
    TextStyle style{13, FontWeight::medium};
    const TextMetrics oneLine = measureText(text, style);
    const TextMetrics wrapped = measureText(text, style, 120.0);
    EXPECT_EQ(oneLine.lineCount, 1);
    EXPECT_GT(wrapped.lineCount, 3);
    EXPECT_LE(wrapped.width, 120.0 + 0.5);
    style.lineSpacing = 2;
    const TextMetrics spaced = measureText(text, style, 120.0);
    EXPECT_NEAR(spaced.height - wrapped.height, 2.0 * (wrapped.lineCount - 1), 1.0);
}

TEST(DrawingTextTest, InvalidUTF8IsReplacedNotDropped) {
    const TextMetrics metrics = measureText(std::string("ab\xff\xfe" "cd"), TextStyle{});
    EXPECT_EQ(metrics.lineCount, 1);
    EXPECT_GT(metrics.width, measureText("abcd", TextStyle{}).width);
}

TEST(DrawingTextTest, ChineseAndEnglishAreVisiblyDrawnInsideTheirMeasuredBox) {
    for (const std::string text : {"你好，世界", "Hello, world"}) {
        const TextStyle style{13, FontWeight::medium, Color::white(0.94), 2};
        const TextMetrics metrics = measureText(text, style);
        Image image(Size{200, 40}, 2);
        render(TextNode{text, style, {10, 10, 0, 0}}, image);
        const PixelBounds box{20, 20, static_cast<int>(std::ceil(metrics.width * 2)),
                              static_cast<int>(std::ceil(metrics.height * 2))};
        EXPECT_GT(image.countDrawnPixels(box, 0.3), 50) << text;
        const auto drawn = image.drawnBounds(0.02);
        ASSERT_TRUE(drawn) << text;
        EXPECT_GE(drawn->x, box.x - 2) << text;
        EXPECT_LE(drawn->x + drawn->width, box.x + box.width + 2) << text;
        EXPECT_LE(drawn->y + drawn->height, box.y + box.height + 2) << text;
    }
}

}  // namespace
}  // namespace kestrova::drawing
