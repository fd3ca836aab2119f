// Every scene drawn into a real image at 2x, checked by sampling pixels and measuring drawn bounds; each image is
// also written as a PNG into the test home's OverlaySceneFrames folder.
#include <gtest/gtest.h>

#include "KestrovaHost/OverlayScenes/BrailleScrambleText.h"
#include "KestrovaHost/OverlayScenes/ContextualResultScene.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"
#include "OverlaySceneTestSupport.h"

namespace kestrova {
namespace {

using namespace testing_support;
using drawing::Rect;

// The capsule is shown, settled and then fed speech before it is drawn, so the samples see a
// waveform that has been speaking instead of the first frame after the show. The waveform's time
// is read from the harness's queue, the clock these tests run on.
TEST(OverlaySceneRenderTest, CompactCaptureDrawsAPillWithTheLitWaveform) {
    SceneHarness harness;
    OverlayVisualState state;
    state.scene = OverlayScene::compactCaptureStandard;
    state.waveform = speakingWaveform(harness.queue.uptime());
    harness.show(state, {146, 48});
    harness.settle(0.5);
    harness.speak(state, {146, 48});
    const auto image = harness.render({146, 48});
    image->writePNG(sceneImageFolder() / "compactCapture.png");

    EXPECT_EQ(image->pixel(0, 0).alpha, 0) << "outside the pill's rounded end";
    // pixel() takes image pixels while litPixels() takes points. At 2x the image is 292 pixels
    // wide, so 146 is its middle column, and row 4 lies two points below the top edge, away from
    // the rounded ends.
    EXPECT_EQ(image->pixel(146, 4).alpha, 1) << "the black surface";
    EXPECT_GT(litPixels(*image, {14, 10, 118, 28}, 0.3), 100) << "the dot grid is lit in the 118-point strip";
    const auto bounds = image->drawnBounds(0.5);
    ASSERT_TRUE(bounds);
    // 146 by 48 points doubled. The exact match means the surface fills the image to its edges,
    // with no margin around it.
    EXPECT_EQ(bounds->width, 292);
    EXPECT_EQ(bounds->height, 96);
}

// The measured box of one line of text drawn at `origin` in a style.
Rect textBox(const std::string& text, const drawing::TextStyle& style, drawing::Point origin) {
    // The text is measured without a width limit, so the box is right only for text that the scene
    // keeps on one line.
    const drawing::TextMetrics metrics = drawing::measureText(text, style);
    return {origin.x, origin.y, metrics.width, metrics.height};
}

// One harness serves both halves: first a transcript that overflows its visible height, then two
// single lines that don't. The overflow half compares bands of the same image, while the single
// lines are checked against boxes measured from the text itself.
TEST(OverlaySceneRenderTest, ExpandedTranscriptShowsChineseAndEnglishUnderItsTopFade) {
    SceneHarness harness;
    const std::string chinese = "今天我们讨论一下新的产品发布计划";
    const std::string english = "and review the roadmap for the next quarter together with the team, then agree on "
                                "who owns each milestone and when we meet again to check the progress";
    OverlayVisualState state;
    state.scene = OverlayScene::expandedLiveTranscript;
    state.waveform = speakingWaveform(harness.queue.uptime());
    state.transcript = transcript(chinese + "，", english, 7);
    // Four lines measured, three visible: the host reports an overflow.
    state.transcriptLayout = OverlayTranscriptLayout{90, 74, 4, true};
    // The visible transcript height plus 74 points for the rest of the panel. The single lines
    // below follow the same sum: 31 + 74 gives their height of 105.
    const ScreenSize size{420, 74 + 74};
    harness.show(state, size);
    harness.settle(2.0);
    harness.speak(state, size);
    // A running scramble would put other glyphs in place of the text, and the pixel counts below
    // would then measure those.
    ASSERT_FALSE(harness.view.incomingTranscript()->scrambleSession()) << "the reveal has ended";
    const auto image = harness.render(size);
    image->writePNG(sceneImageFolder() / "expandedLiveTranscript.png");

    // The text starts 16 points in and 16 + 6 points down, scrolled to its bottom; the last line is English.
    const Rect area{16, 16, 388, 74};
    // With the area running from 16 to 90, this is the band from 70 to 90.
    EXPECT_GT(litPixels(*image, {area.x, area.maxY() - 20, area.width, 20}), 150) << "the newest line shows";
    // The fade darkens the top: the top 10 points hold far fewer lit pixels than a band as high lower down.
    const int top = litPixels(*image, {area.x, area.y, area.width, 10});
    const int lower = litPixels(*image, {area.x, area.y + 40, area.width, 10});
    // Top is multiplied instead of dividing by it, so a fully dark top needs no special case. The
    // comparison is strict, so an image with no text at all fails: 0 is not less than 0. With 40
    // lit pixels on top, the lower band needs at least 121.
    EXPECT_LT(top * 3, lower) << "top " << top << " lower " << lower;
    EXPECT_GT(litPixels(*image, {14, size.height - 38, 388, 28}, 0.3), 100) << "the waveform in the bottom strip";

    // One line without an overflow shows in full at the top, Chinese and English alike.
    std::int64_t revision = 8;
    // Both list elements must have the same type for the loop to deduce it, hence the explicit
    // std::string around the literal. The revision goes on from the 7 used above, and since it is
    // raised after each use, the line with revision 8 is written to the file ending in 9.
    for (const std::string& line : {chinese, std::string("Ship the release notes on Friday")}) {
        state.transcript = transcript(line, "", revision++);
        state.transcriptLayout = OverlayTranscriptLayout{31, 31, 1, false};
        harness.show(state, {420, 105});
        harness.settle(2.0);
        const auto plain = harness.render({420, 105});
        plain->writePNG(sceneImageFolder() / ("expandedLiveTranscriptOneLine" + std::to_string(revision) + ".png"));
        const Rect box = textBox(line, transcriptTextStyle(), {16, 22});
        // The factor 4 turns square points into pixels at 2x. A box of 100 by 20 points holds 8000
        // pixels, so more than 400 of them must be lit.
        EXPECT_GT(litPixels(*plain, box), 0.05 * box.width * box.height * 4) << line << ": glyphs inside their box";
        // The strip starts 4 points after the measured end, which leaves room for glyph edges, and
        // its width is chosen so that it stops at x = 400 whatever the text's length.
        EXPECT_LT(litPixels(*plain, {box.maxX() + 4, box.y, 400 - box.maxX() - 4, box.height}), 10)
            << line << ": nothing past the text's end";
        EXPECT_LT(litPixels(*plain, {16, 8, 388, 12}), 10) << line << ": nothing above the text's box";
    }
}

TEST(OverlaySceneRenderTest, LoadingDrawsTheGlowTheDotsAndTheMessage) {
    SceneHarness harness;
    OverlayVisualState state;
    state.scene = OverlayScene::loading;
    state.loading = OverlayLoadingModel{"Thinking…", true};
    const ScreenSize size{160, 48};
    harness.show(state, size);
    harness.settle(0.5);
    const auto image = harness.render(size);
    image->writePNG(sceneImageFolder() / "loading.png");

    const drawing::TextStyle style = OverlaySceneStyle::text(13, drawing::FontWeight::semibold, drawing::Color::white(0.82));
    const double textWidth = drawing::measureText("Thinking…", style).width;
    // The row is the 12-point dot matrix, an 8-point gap and the message, centred as one. If the
    // text were 60 points wide, the row would start at (160 - 80) / 2 = 40 and the message at 60,
    // which is the rowX + 20 sampled below.
    const double rowX = (size.width - (12 + 8 + textWidth)) / 2;
    EXPECT_GT(litPixels(*image, {rowX + 20, 14, textWidth, 20}), 80) << "the message";
    EXPECT_GT(litPixels(*image, {rowX, 18, 12, 12}, 0.2), 4) << "some dots of the matrix are lit";
    // The glow colours the inside of the outline, which the status scene's surface lacks.
    const auto colour = [](const drawing::Image& frame) {
        double total = 0;
        for (int y = 0; y < frame.pixelHeight(); ++y) {
            for (int x = 0; x < frame.pixelWidth(); ++x) {
                const drawing::Color p = frame.pixel(x, y);
                // Grey and white pixels add nothing, as their blue equals their red. Clamping at
                // zero keeps reddish pixels from cancelling out bluish ones.
                total += std::max(p.blue - p.red, 0.0);
            }
        }
        return total;
    };
    EXPECT_GT(colour(*image), 200);

    // The loading model stays in the state, so the glow has to disappear on the change of scene
    // alone.
    state.scene = OverlayScene::status;
    state.status = OverlayStatusModel{"Done", false};
    harness.show(state, {112, 48});
    harness.settle(0.5);
    const auto status = harness.render({112, 48});
    EXPECT_LT(colour(*status), 1) << "the glow is gone once the loading content is cleared";
}

TEST(OverlaySceneRenderTest, StatusRetryAndPermissionNoticeDrawTheirTextsAndButtons) {
    SceneHarness harness;
    struct Case {
        std::string name;
        OverlayVisualState state;
        ScreenSize size;
    };
    OverlayVisualState status;
    status.scene = OverlayScene::status;
    status.status = OverlayStatusModel{"Network unavailable", true};
    OverlayVisualState retry;
    retry.scene = OverlayScene::retry;
    retry.retry = OverlayRetryModel{"识别失败", "重试", true};
    OverlayVisualState notice;
    notice.scene = OverlayScene::permissionNotice;
    notice.permissionNotice = OverlayPermissionNoticeModel{
        "Accessibility access needed", "Kestrova needs Accessibility access to type into other apps. Open the settings "
                                       "and turn it on, then try again.",
        "Open Settings"};
    // Each case holds its own copy of the state, and the originals are shown again after the loop
    // for the click checks.
    const Case cases[] = {{"status", status, {200, 48}}, {"retry", retry, {190, 48}}, {"permissionNotice", notice, {420, 116}}};
    for (const Case& c : cases) {
        harness.show(c.state, c.size);
        harness.settle(0.5);
        const auto image = harness.render(c.size);
        image->writePNG(sceneImageFolder() / (c.name + ".png"));
        const auto bounds = image->drawnBounds(0.5);
        ASSERT_TRUE(bounds) << c.name;
        EXPECT_EQ(bounds->width, static_cast<int>(c.size.width * 2)) << c.name;
        // Low green is what separates red text from white text, whose red channel is just as high.
        const int red = countPixels(*image, [](drawing::Color p) { return p.red > 0.5 && p.green < 0.35; });
        const int white =
            countPixels(*image, [](drawing::Color p) { return p.red > 0.5 && p.green > 0.5 && p.blue > 0.5; });
        if (c.name == "permissionNotice") {
            EXPECT_EQ(red, 0) << c.name;
            EXPECT_GT(white, 1500) << c.name << ": title, wrapped message and button title";
        } else {
            EXPECT_GT(red, 80) << c.name << ": the error text is red";
        }
    }
    // The retry button takes the click at its drawn place; the notice's button sits at the trailing edge.
    harness.show(retry, {190, 48});
    harness.settle(0.5);
    const OverlaySceneFrame frame = harness.view.body();
    // An assertion, not an expectation, because the next line indexes the first region and must
    // not run on an empty list.
    ASSERT_EQ(frame.hitRegions.size(), 1u);
    const Rect button = frame.hitRegions[0].rect;
    EXPECT_TRUE(harness.view.click({button.midX(), button.midY()}));
    // This point is on the panel at mid-height but left of the button, so the click must be
    // refused.
    EXPECT_FALSE(harness.view.click({4, 24}));
    harness.show(notice, {420, 116});
    harness.settle(0.5);
    const OverlaySceneFrame noticeFrame = harness.view.body();
    ASSERT_EQ(noticeFrame.hitRegions.size(), 1u);
    EXPECT_NEAR(noticeFrame.hitRegions[0].rect.maxX(), 420 - 18, 0.01);
    EXPECT_TRUE(harness.view.click({noticeFrame.hitRegions[0].rect.midX(), noticeFrame.hitRegions[0].rect.midY()}));
    // The whole list is compared, so it also proves that the refused click reached no handler and
    // that each button reported exactly once.
    EXPECT_EQ(harness.calls, (std::vector<std::string>{"retry", "permission"}));
}

TEST(OverlaySceneRenderTest, ContextualResultDrawsItsLinkInTheLinkColourAndOpensItOnClick) {
    SceneHarness harness;
    const std::string text = "答案见 https://example.com/docs 页面。";
    OverlayVisualState state;
    state.scene = OverlayScene::contextualResult;
    // "答案见 " is four UTF-16 units; the address 24.
    state.result = OverlayResultModel{text, {{4, 24}}, false};
    state.transcriptLayout = OverlayTranscriptLayout{31, 31, 1, false};
    // The height is 93 points, while the content with its 10-point bottom inset takes 16 + 31 + 8
    // + 22 + 10 = 87. The click positions below allow for the 3 points left over above and below.
    const ScreenSize size{420, 31 + 16 + 8 + 22 + 16};
    harness.show(state, size);
    harness.settle(0.5);
    const auto image = harness.render(size);
    image->writePNG(sceneImageFolder() / "contextualResult.png");

    // The limit on red keeps white text out of the count, since white is high in blue too.
    const int blue = countPixels(*image, [](drawing::Color p) { return p.blue > 0.6 && p.red < 0.35; });
    EXPECT_GT(blue, 150) << "the link is drawn in the link colour";

    // Click in the middle of the address: the host is told once, with the URL.
    const double top = (size.height - (16 + 31 + 8 + 22 + 10)) / 2 + 16 + 6;
    const drawing::TextStyle style = transcriptTextStyle();
    // The trailing space is measured as well, so the address starts exactly at 16 + prefix.
    const double prefix = drawing::measureText("答案见 ", style).width;
    const double link = drawing::measureText("https://example.com/docs", style).width;
    // The text's top works out at 3 + 16 + 6 = 25, so the click lands at y = 33, within the first
    // line.
    EXPECT_TRUE(harness.view.click({16 + prefix + link / 2, top + 8}));
    EXPECT_FALSE(harness.view.click({16 + prefix / 2, top + 8})) << "plain text opens nothing";
    // The copy button sits at the trailing edge of the row below.
    EXPECT_TRUE(harness.view.click({420 - 16 - 11, size.height - (size.height - (16 + 31 + 8 + 22 + 10)) / 2 - 10 - 11}));
    // The copy click lands at x = 393 and y = 93 - 3 - 10 - 11 = 69, the centre of a 22-point
    // button. The click on plain text must leave no entry between the two.
    EXPECT_EQ(harness.calls, (std::vector<std::string>{"open https://example.com/docs", "copy"}));

    state.result->isCopyConfirmed = true;
    harness.show(state, size);
    // Drawn straight after the show with no settling in between, because a check mark that faded
    // in would pass unnoticed once the harness had settled.
    const auto confirmed = harness.render(size);
    confirmed->writePNG(sceneImageFolder() / "contextualResultCopied.png");
    const int green =
        countPixels(*confirmed, [](drawing::Color p) { return p.green > 0.5 && p.red < 0.4 && p.blue < 0.5; });
    EXPECT_GT(green, 20) << "the green check mark, at once, without a cross-fade";
}

}  // namespace
}  // namespace kestrova
