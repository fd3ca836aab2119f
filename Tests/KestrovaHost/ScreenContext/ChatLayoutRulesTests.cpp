/*
 * Checks the rules that turn recognised text and window geometry into the part of a chat that
 * counts as reply context. The cases follow the data: choosing a window, mapping the accessibility
 * input frame into the image, turning observations into lines, finding the input box, deriving the
 * region above it, then filtering, labelling and sorting lines. The functions under test are
 * static, so the tests share nothing but constants and two helpers. Images are mostly 1000 by 800
 * pixels with y growing downwards, and many rows sit right at a limit, so a changed threshold or
 * comparison shows up as a single named row.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ScreenContext/ScreenReplyContextCaptureService.h"

namespace kestrova {
namespace {

using Service = ScreenReplyContextCaptureService;
using Line = Service::OCRLine;
using Bundle = std::optional<std::string>;

const Bundle weWork = "com.tencent.WeWorkMac";
const Bundle weChat = "com.tencent.xinWeChat";
const Bundle lark = "com.electron.lark";
const Bundle chrome = "com.google.Chrome";
// Has no rule of its own, so it shows the behaviour for applications in general.
const Bundle other = "com.example.Editor";

// Confidence is fixed at 0.9, above the recognition limit tested below. The id matters only where
// several lines are told apart.
Line line(std::string text, ScreenRect rect, int id = 0) { return Line{id, std::move(text), rect, 0.9f}; }

// Presence is compared first, and ASSERT leaves this helper on a mismatch, so the dereferences
// below are reached only when both rectangles exist. Two empty optionals pass. The small tolerance
// absorbs floating-point rounding.
void expectRect(const std::optional<ScreenRect>& actual, const std::optional<ScreenRect>& expected,
                const std::string& name) {
    ASSERT_EQ(actual.has_value(), expected.has_value()) << name;
    if (!expected) return;
    EXPECT_NEAR(actual->x, expected->x, 1e-9) << name;
    EXPECT_NEAR(actual->y, expected->y, 1e-9) << name;
    EXPECT_NEAR(actual->width, expected->width, 1e-9) << name;
    EXPECT_NEAR(actual->height, expected->height, 1e-9) << name;
}

// Lark and the browsers use the reply column without counting as chat applications, so the three
// answers must be kept apart. The lower-case Safari row shows that identifiers are matched with
// case.
TEST(ChatLayoutRulesTests, ApplicationTable) {
    struct Row {
        Bundle bundle;
        bool chat, browser, column;
    };
    const Row rows[] = {{weWork, true, false, true},  {weChat, true, false, true},
                        {lark, false, false, true},   {chrome, false, true, true},
                        {"com.microsoft.edgemac", false, true, true}, {"com.apple.Safari", false, true, true},
                        {"com.apple.safari", false, false, false},     {std::nullopt, false, false, false}};
    for (const Row& row : rows) {
        const std::string name = row.bundle.value_or("<none>");
        EXPECT_EQ(Service::isChatApp(row.bundle), row.chat) << name;
        EXPECT_EQ(Service::isBrowserApp(row.bundle), row.browser) << name;
        EXPECT_EQ(Service::usesReplyColumn(row.bundle), row.column) << name;
    }
}

TEST(ChatLayoutRulesTests, InferredInputFrame) {
    struct Row {
        std::string name;
        std::vector<Line> lines;
        Bundle bundle;
        std::optional<ScreenRect> expected;
    };
    // W is 1000 and H is 800, so the 0.55 limit is y 440: a placeholder at 448 counts and one at
    // exactly 440 does not. The frame starts 18 px left of the text and runs to the bottom, giving
    // x 300 - 18 = 282 and height 800 - 448 = 352. At x 900 the frame would start at 882 with 118
    // px left, and none is returned. Lark frames reach the right edge instead: 1000 - 382 = 618. A
    // quarter of W is 250, so an anchor at 200 is ignored.
    const Row rows[] = {
        {"placeholder below 0.55 H", {line("输入消息", {300, 448, 100, 20})}, weWork, ScreenRect{282, 448, 368, 352}},
        {"placeholder at exactly 0.55 H", {line("输入消息", {300, 440, 100, 20})}, weWork, std::nullopt},
        {"not a chat application", {line("输入消息", {300, 448, 100, 20})}, other, std::nullopt},
        {"no bundle identifier", {line("输入消息", {300, 448, 100, 20})}, std::nullopt, std::nullopt},
        {"lowest placeholder is the reference",
         {line("发送消息", {300, 500, 100, 20}), line("按住Fn 使用语音输入", {100, 700, 100, 20})}, weChat,
         ScreenRect{82, 700, 368, 100}},
        {"placeholder near the right edge is cut at W", {line("输入文字", {900, 600, 80, 20})}, weWork,
         std::nullopt},
        {"lark anchor: send-to line",
         {line("发送给 产品讨论组", {400, 700, 200, 24})}, lark, ScreenRect{382, 700, 618, 100}},
        {"lark anchor left of a quarter W is ignored", {line("发送给 组", {200, 700, 200, 24})}, lark, std::nullopt},
        {"lark: new topic and reply topic prefer the reply anchor with factor 0.18",
         {line("新建话题", {300, 720, 80, 20}), line("回复话题", {600, 740, 80, 20})}, lark,
         ScreenRect{582, 740, 418, 60}},
    };
    for (const Row& row : rows) {
        expectRect(Service::inferredInputFrameInWindow(row.lines, 1000, 800, row.bundle), row.expected, row.name);
    }
}

// In the merged WeChat case the left edge 150 and the height 180 come from the inferred frame, the
// top 600 and the right edge 600 from the accessibility frame, hence width 600 - 150 = 450. With
// one frame missing the other is returned unchanged.
TEST(ChatLayoutRulesTests, ResolvedInputFrame) {
    const ScreenRect ax{100, 600, 500, 60};
    const ScreenRect ocr{150, 620, 700, 180};
    expectRect(Service::resolvedInputFrameInWindow(ax, ocr, weWork), ax, "WeWork: the accessibility frame wins");
    expectRect(Service::resolvedInputFrameInWindow(ax, ocr, weChat), ScreenRect{150, 600, 450, 180},
               "WeChat: merged");
    expectRect(Service::resolvedInputFrameInWindow(std::nullopt, ocr, lark), ocr, "Lark without accessibility");
    expectRect(Service::resolvedInputFrameInWindow(ax, std::nullopt, weChat), ax, "WeChat without inference");
    expectRect(Service::resolvedInputFrameInWindow(std::nullopt, std::nullopt, other), std::nullopt, "neither");
}

TEST(ChatLayoutRulesTests, ReplyRegion) {
    struct Row {
        std::string name;
        ScreenRect input;
        double imageWidth;
        Bundle bundle;
        ScreenRect expected;
    };
    // The region ends 8 px above the input box, 700 - 8 = 692, and never has a negative height. In
    // general it reaches 120 px left and 180 px right of the box: 280 to 1580 for a box from 400
    // to 1400. A result narrower than 620 px is re-centred on the box: centre 450 gives 450 - 310
    // = 140. Browsers add a left margin of 3 % of the box width, held between 24 and 48, and keep
    // the right edge. In the last row 690 + 620 passes W, so 310 px remain.
    const Row rows[] = {
        {"re-centred to 620 px", {400, 700, 100, 40}, 1600, other, {140, 0, 620, 692}},
        {"wide enough: margin and extension", {400, 700, 1000, 40}, 2000, other, {280, 0, 1300, 692}},
        {"browser margin 30", {500, 700, 1000, 40}, 2000, chrome, {470, 0, 1030, 692}},
        {"browser margin clamped to 24", {500, 700, 400, 40}, 2000, chrome, {476, 0, 424, 692}},
        {"browser margin clamped to 48", {100, 700, 2000, 40}, 2400, chrome, {52, 0, 2048, 692}},
        {"chat column without margin", {300, 500, 400, 40}, 1000, weWork, {300, 0, 400, 492}},
        {"input box at the top gives height 0", {300, 5, 400, 40}, 1000, weWork, {300, 0, 400, 0}},
        {"re-centred, then cut at W", {800, 500, 400, 40}, 1000, other, {690, 0, 310, 492}},
    };
    for (const Row& row : rows) {
        expectRect(Service::replyRegion(row.input, row.imageWidth, 800, row.bundle), row.expected, row.name);
    }
}

TEST(ChatLayoutRulesTests, ChatInterfaceTextAndNoise) {
    struct Row {
        std::string text;
        // Means text belonging to the chat window's own interface; inside this struct the name
        // hides the browser constant `chrome`.
        bool chrome;
    };
    // Near misses guard against rules that are too wide: "昨天" is interface text but "昨天见" is a
    // message, and "分钟前" needs a number before it. Outer spaces are ignored, and "Al" with a small
    // L is accepted beside "AI".
    const Row rows[] = {{"昨天", true},          {" 搜索 ", true},        {"包云 文档＋", true},
                        {"Q搜索", true},         {"12 分钟前", true},     {"3分钟前", true},
                        {"https://x.example", true}, {"http://a", true},   {"AI Founders # 1 of 3", true},
                        {"Al Founders 1 of 3", true}, {"×", true},         {"X", true},
                        {"昨天下午 3:15", true}, {"推广你的回复吧", true}, {"昨天见", false},
                        {"ftp://x", false},      {"分钟前", false},       {"明天开会", false}};
    for (const Row& row : rows) EXPECT_EQ(Service::isLikelyChatChromeText(row.text), row.chrome) << row.text;

    struct NoiseRow {
        std::string name;
        Line line;
        Bundle bundle;
        bool noise;
    };
    // Each Lark rule has a partner row with one thing changed: "E" at y 100 against y 200 or
    // another application, and a user name 60 px high against 40 px or against ordinary text.
    // Interface text is noise without regard to the application.
    const NoiseRow noiseRows[] = {
        {"chrome text is noise everywhere", line("昨天", {0, 300, 50, 20}), other, true},
        {"lark top noise", line("E", {10, 100, 20, 20}), lark, true},
        {"lark top noise only near the top", line("E", {10, 200, 20, 20}), lark, false},
        {"lark top noise is lark only", line("E", {10, 100, 20, 20}), weWork, false},
        {"lark tall narrow user name", line("zhangsan1024", {10, 400, 200, 60}), lark, true},
        {"lark tall narrow other text", line("你好", {10, 400, 200, 60}), lark, false},
        {"lark short user name is not noise", line("zhangsan1024", {10, 400, 200, 40}), lark, false},
    };
    for (const NoiseRow& row : noiseRows) {
        EXPECT_EQ(Service::isLikelyReplyContextNoise(row.line, 800, row.bundle), row.noise) << row.name;
    }
}

TEST(ChatLayoutRulesTests, SpeakerLabels) {
    struct Row {
        double left, right;
        const char* speaker;
    };
    // The centre alone does not decide. 300-800 has its centre at 550 and is the other side,
    // 510-600 has it at 555 and is the user, and 450-750 with centre 600 stays unknown. Both edges
    // have to be considered when these limits change.
    const Row rows[] = {{100, 850, "我"}, {200, 900, "我"}, {450, 750, "未知"}, {510, 600, "我"},
                        {100, 400, "对方"}, {300, 800, "对方"}};
    for (const Row& row : rows) {
        EXPECT_EQ(Service::speakerLabel({row.left, 10, row.right - row.left, 20}, 1000), row.speaker)
            << row.left << "-" << row.right;
    }
}

// The same five lines go through each rule set, so a difference in the result comes from the
// application or the region and not from the input.
TEST(ChatLayoutRulesTests, InclusionWithAndWithoutRegion) {
    const std::vector<Line> lines{line("昨天", {400, 50, 60, 20}, 0), line("对方的话", {320, 200, 200, 20}, 1),
                                  line("边栏", {100, 300, 100, 20}, 2), line("我的回复", {600, 400, 200, 20}, 3),
                                  line("输入框里", {320, 700, 200, 20}, 4)};
    const auto names = [](const std::vector<ScreenReplyCapturedLine>& captured) {
        std::vector<std::string> included;
        for (const auto& c : captured) {
            if (c.includedInReplyContext) included.push_back(c.text);
        }
        return included;
    };
    // Without a region an application without rules keeps every line, noise or not.
    EXPECT_EQ(names(Service::capturedLines(lines, 1000, 800, other, std::nullopt, std::nullopt)),
              (std::vector<std::string>{"昨天", "对方的话", "边栏", "我的回复", "输入框里"}));
    // The two chat applications drop the side bar, the top strip and noise.
    EXPECT_EQ(names(Service::capturedLines(lines, 1000, 800, weWork, std::nullopt, std::nullopt)),
              (std::vector<std::string>{"对方的话", "我的回复", "输入框里"}));
    // With a region: inside its column, above its bottom, not noise.
    const ScreenRect region{316, 0, 600, 692};
    const auto captured = Service::capturedLines(lines, 1000, 800, weWork, region, std::nullopt);
    EXPECT_EQ(names(captured), (std::vector<std::string>{"对方的话", "我的回复"}));
    // Excluded lines stay in the result with their flag cleared, so indexes still match the input.
    // The speaker checks below rely on that, and ASSERT guards the indexing.
    ASSERT_EQ(captured.size(), lines.size());
    EXPECT_EQ(captured[1].speaker, "对方");
    EXPECT_EQ(captured[3].speaker, "我");
    // The 4-pixel tolerance of reply-column applications, and none for others.
    const std::vector<Line> edge{line("贴边", {313, 100, 200, 20})};
    // The line starts at 313, three pixels left of the region. With the tolerance the limit is 316
    // - 4 = 312, so it is kept; without it the limit is 316.
    EXPECT_TRUE(Service::capturedLines(edge, 1000, 800, weWork, region, std::nullopt)[0].includedInReplyContext);
    EXPECT_FALSE(Service::capturedLines(edge, 1000, 800, other, region, std::nullopt)[0].includedInReplyContext);
}

TEST(ScreenReplyReadingOrderTests, TopsWithinEightPixelsReadLeftToRight) {
    struct Row {
        double secondTop;
        std::vector<std::string> expected;
    };
    // The right-hand line has its top at 100. A difference of exactly 8, in either direction,
    // still counts as the same row and x decides; at 108.5 the tops decide and the higher line
    // comes first.
    const Row rows[] = {{108, {"left", "right"}}, {108.5, {"right", "left"}}, {92, {"left", "right"}}};
    for (const Row& row : rows) {
        std::vector<Line> lines{line("right", {500, 100, 50, 20}, 0), line("left", {100, row.secondTop, 50, 20}, 1)};
        Service::sortIntoReadingOrder(lines);
        EXPECT_EQ(lines[0].text, row.expected[0]) << row.secondTop;
    }
    // Closeness is not transitive: a stair of lines 5 px apart keeps each pair's own comparison.
    std::vector<Line> stair{line("c", {300, 10, 10, 10}, 0), line("b", {200, 5, 10, 10}, 1),
                            line("a", {100, 0, 10, 10}, 2), line("low", {0, 40, 10, 10}, 3)};
    // Each pair agrees on a, b, c: neighbours are 5 px apart and go by x, while a and c are 10 px
    // apart and go by top. "low" is 30 px below the nearest step and must stay last.
    Service::sortIntoReadingOrder(stair);
    EXPECT_EQ(stair.back().text, "low");
    EXPECT_EQ(stair[0].text, "a");
}

// Confidence 0.25 is kept and 0.2499 is dropped, as are blank text and an observation without
// candidates. An id is the position in the original list, so "second" keeps 4 after three entries
// are dropped. Boxes are normalised with y growing upwards: the top is (1 - 0.9 - 0.05) * 800 =
// 40.
TEST(ScreenReplyRecognitionTests, ObservationsBecomeFilteredLinesWithTheirIndex) {
    const std::vector<RecognizedTextObservation> observations{
        {{{"  第一行 ", 0.25f}}, {0.1, 0.9, 0.5, 0.05}},
        {{{"dropped", 0.2499f}}, {0.1, 0.8, 0.5, 0.05}},
        {{{" \n ", 0.9f}}, {0.1, 0.7, 0.5, 0.05}},
        {{}, {0.1, 0.6, 0.5, 0.05}},
        {{{"second", 0.9f}}, {0.1, 0.5, 0.5, 0.05}},
    };
    const auto lines = Service::linesFromObservations(observations, 1000, 800);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "第一行");
    EXPECT_EQ(lines[0].id, 0);
    EXPECT_EQ(lines[1].id, 4);
    expectRect(lines[0].rect, ScreenRect{100, 40, 500, 40}, "box in pixels, origin top-left");
}

TEST(ScreenReplyWindowChoiceTests, LargestQualifyingWindowFrontMostAmongEquals) {
    const std::int32_t pid = 77;
    // Builds a window that qualifies by owner, layer and visibility, so a case has to spoil just
    // the property it is about.
    const auto entry = [&](std::uint32_t number, QuartzRect bounds, std::int64_t layer = 0) {
        return WindowListEntry{number, pid, layer, true, bounds, "w" + std::to_string(number)};
    };
    // Windows 1 and 2 both cover 120000 square pixels, and the earlier entry wins. Window 3 fails
    // because its width is exactly 120, and window 4 is by far the largest but sits on layer 3.
    std::vector<WindowListEntry> list{entry(1, {0, 0, 400, 300}), entry(2, {0, 0, 300, 400}),
                                      entry(3, {0, 0, 120, 500}), entry(4, {0, 0, 2000, 2000}, 3)};
    EXPECT_EQ(Service::bestVisibleWindow(list, pid)->id, 1u);
    list.push_back(entry(5, {0, 0, 121, 81}));
    EXPECT_EQ(Service::bestVisibleWindow(std::vector<WindowListEntry>{entry(5, {0, 0, 121, 81})}, pid)->id, 5u);
    EXPECT_FALSE(Service::bestVisibleWindow(std::vector<WindowListEntry>{entry(3, {0, 0, 120, 500})}, pid));
    // These three are large enough to win and differ from a valid window in one property each: no
    // layer, another owner, not on screen.
    WindowListEntry missingLayer = entry(6, {0, 0, 900, 900});
    missingLayer.layer.reset();
    WindowListEntry otherOwner = entry(7, {0, 0, 900, 900});
    otherOwner.ownerProcessIdentifier = 78;
    WindowListEntry offScreen = entry(8, {0, 0, 900, 900});
    offScreen.isOnScreen = false;
    EXPECT_FALSE(Service::bestVisibleWindow(std::vector<WindowListEntry>{missingLayer, otherOwner, offScreen}, pid));
    EXPECT_FALSE(Service::bestVisibleWindow(std::nullopt, pid));
}

TEST(ScreenReplyInputFrameTests, MapsIntoTheImageAndDropsSmallFrames) {
    // The window is 500 by 400 points and the image 1000 by 800 pixels, so the scale is 2. The
    // window origin is subtracted first: (200 - 100) * 2 = 200 and (350 - 50) * 2 = 600.
    const QuartzRect window{100, 50, 500, 400};
    expectRect(Service::inputFrameInImage({{200, 350}, {300, 40}}, window, 1000, 800), ScreenRect{200, 600, 600, 80},
               "scale 2");
    expectRect(Service::inputFrameInImage({{200, 350}, {10, 40}}, window, 1000, 800), std::nullopt, "20 px wide");
    expectRect(Service::inputFrameInImage({{200, 350}, {100, 5}}, window, 1000, 800), std::nullopt, "10 px high");
    // A width of zero gives no usable ratio, so x keeps scale 1 while y still uses 800 / 400 = 2.
    // The result is x 100, width 100, y 600 and height 80.
    expectRect(Service::inputFrameInImage({{200, 350}, {100, 40}}, {100, 50, 0, 400}, 1000, 800),
               ScreenRect{100, 600, 100, 80}, "zero-width window maps x at scale 1");
}

} // namespace
} // namespace kestrova
