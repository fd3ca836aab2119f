#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/Display/TextMeasurer.h"

namespace kestrova {
namespace {

TEST(SimulatedPanelFrames, KeepsTheLastFrameAndWritesNumberedPNGFiles) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "panel-frames";
    // Leftovers of an earlier run would make the check that no folder exists fail.
    std::filesystem::remove_all(folder);
    SimulatedPanel panel({0, 0, 100, 40});
    auto first = std::make_shared<drawing::Image>(drawing::Size{100, 40}, 2);
    panel.displayFrame(first);
    EXPECT_EQ(panel.lastFrame(), first);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "no folder, no files";

    panel.setFrameOutputFolder(folder);
    auto second = std::make_shared<drawing::Image>(drawing::Size{100, 40}, 2);
    panel.displayFrame(second);
    // The null frame neither replaces the last one nor counts: three calls so far, yet the count
    // stays 2.
    panel.displayFrame(nullptr);
    EXPECT_EQ(panel.lastFrame(), second) << "an absent frame changes nothing";
    EXPECT_EQ(panel.frameCount(), 2);
    // File numbers follow the frame count, not the number of files: the first file written is
    // number 2, because frame 1 was shown before a folder was set.
    EXPECT_TRUE(std::filesystem::exists(folder / "frame-000002.png"));
    EXPECT_EQ(panel.frameWriteFailures(), 0);

    // A folder that cannot be made (a file stands in its way): the frame still shows, the failure is counted.
    const std::filesystem::path blocked = folder / "blocked";
    { std::ofstream(blocked) << "x"; }
    panel.setFrameOutputFolder(blocked / "frames");
    auto third = std::make_shared<drawing::Image>(drawing::Size{100, 40}, 2);
    panel.displayFrame(third);
    EXPECT_EQ(panel.lastFrame(), third);
    EXPECT_EQ(panel.frameWriteFailures(), 1);
}

// Bounds are loose because the installed fonts decide the exact sizes. They still catch a measurer
// that ignores the text, the point size or the line breaks.
TEST(PangoTextMeasurer, SizesFollowRealText) {
    const PangoTextMeasurer measurer;
    const TextFont font{13, TextFontWeight::semibold};
    const double short_ = measurer.singleLineWidth("Retry", font);
    const double long_ = measurer.singleLineWidth("Retry the connection now", font);
    EXPECT_GT(short_, 10);
    EXPECT_GT(long_, short_ * 2);
    EXPECT_EQ(measurer.singleLineWidth("", font), 0);
    // A Han character is about one em wide; bigger type is wider.
    const double han = measurer.singleLineWidth("语音输入", font);
    // Four characters at 13 points are 52 points by the one-em rule, so the accepted range is 41.6
    // to 67.6.
    EXPECT_GT(han, 4 * 13 * 0.8);
    EXPECT_LT(han, 4 * 13 * 1.3);
    EXPECT_GT(measurer.singleLineWidth("Retry", TextFont{26, TextFontWeight::semibold}), short_ * 1.5);

    const TextFont body{13, TextFontWeight::medium};
    const auto one = measurer.wrapped("short", 376, body, 2);
    EXPECT_EQ(one.lineCount, 1);
    EXPECT_GT(one.usedHeight, 10);
    std::string paragraph;
    for (int i = 0; i < 40; ++i) paragraph += "words ";
    const auto many = measurer.wrapped(paragraph, 376, body, 2);
    EXPECT_GT(many.lineCount, 2);
    // Height must grow with the lines: five lines, for example, need more than 4.5 times the
    // height of one. The 0.9 leaves room for rounding and spacing.
    EXPECT_GT(many.usedHeight, one.usedHeight * many.lineCount * 0.9);
    // Chinese text without spaces still wraps.
    std::string chinese;
    // Sixty characters at about 13 points come to some 780 points, more than twice the width of
    // 376, so one line cannot hold them.
    for (int i = 0; i < 60; ++i) chinese += "字";
    EXPECT_GE(measurer.wrapped(chinese, 376, body, 2).lineCount, 2);
    // Empty text has no lines at all, rather than one empty line.
    EXPECT_EQ(measurer.wrapped("", 376, body, 2).lineCount, 0);
    EXPECT_EQ(measurer.wrapped("a\nb\nc", 376, body, 2).lineCount, 3);
}

// Measures are kept (by the drawing layer) and answer again: whatever was measured before, each answer is the
// one a measurer that never measured anything gives.
TEST(PangoTextMeasurer, KeptMeasuresAnswerAsMeasuringAfresh) {
    const PangoTextMeasurer kept;
    const TextFont body{13, TextFontWeight::medium};
    std::string paragraph;
    for (int i = 0; i < 30; ++i) paragraph += "words ";
    // Text, width, font and spacing are all the inputs of a measure. Neighbouring cases change one
    // at a time (width 376 to 60, then weight, then size 13 to 26, then spacing 2 to 9), so a kept
    // answer looked up without one of them would show up as a mismatch.
    struct Case {
        const char* name;
        std::string text;
        double width;
        TextFont font;
        double lineSpacing;
    };
    // A live transcript as it grows and is corrected, with the same texts again at other widths, fonts and spacings,
    // and more distinct measures than are kept before the first ones come back.
    const std::vector<Case> cases{
        {"first partial", "please", 376, body, 2},
        {"grown", "please meet me", 376, body, 2},
        {"grown again", "please meet me at three", 376, body, 2},
        {"repeated", "please meet me at three", 376, body, 2},
        {"narrower", "please meet me at three", 60, body, 2},
        {"heavier", "please meet me at three", 60, TextFont{13, TextFontWeight::semibold}, 2},
        {"larger", "please meet me at three", 60, TextFont{26, TextFontWeight::semibold}, 2},
        {"spaced", "please meet me at three", 60, TextFont{26, TextFontWeight::semibold}, 9},
        {"corrected", "Please meet me at three.", 376, body, 2},
        {"long", paragraph, 376, body, 2},
        {"long narrow", paragraph, 120, body, 2},
        {"han", "请在三点和我见面请在三点和我见面请在三点和我见面", 120, body, 2},
        {"lines", "a\nb\nc", 376, body, 2},
        {"back to the first", "please", 376, body, 2},
        {"back to a narrow one", "please meet me at three", 60, body, 2},
        {"zero width", "please meet me", 0, body, 2},
        {"unusable width", "please meet me", std::nan(""), body, 2},
    };
    // The second round asks for everything again after all the other cases have been measured. The
    // NaN width matters here too, since NaN does not equal itself and a plain comparison of widths
    // would not match it.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            const PangoTextMeasurer fresh;
            const WrappedTextMeasure expected = fresh.wrapped(c.text, c.width, c.font, c.lineSpacing);
            const WrappedTextMeasure answered = kept.wrapped(c.text, c.width, c.font, c.lineSpacing);
            EXPECT_EQ(answered.lineCount, expected.lineCount) << c.name << " round " << round;
            EXPECT_EQ(answered.usedHeight, expected.usedHeight) << c.name << " round " << round;
        }
    }
}

TEST(FixedAdvanceTextMeasurer, CountsCharactersAndBreaks) {
    const FixedAdvanceTextMeasurer measurer(10, 16);
    // Five code points make three visible characters: a, a thumb with its skin tone, and e with a
    // combining accent, at 10 each. The literal is split before the e because it is a hex digit
    // and would otherwise be read as part of the escape \xBD.
    EXPECT_EQ(measurer.singleLineWidth("a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "e\xCC\x81", {}), 30);
    struct Case {
        const char* text;
        double width;
        std::int64_t lines;
        double height;
    };
    // Height is 16 a line plus 2 between lines: 34 for two, 52 for three. Five characters fill 50
    // exactly and stay on one line, \r\n is a single break, and a width below one character still
    // puts one on each line.
    const std::vector<Case> cases{{"abcde", 50, 1, 16}, {"abcdef", 50, 2, 34}, {"ab\r\ncd", 50, 2, 34},
                                  {"", 50, 0, 0},        {"abc", 5, 3, 52}};
    for (const auto& c : cases) {
        const auto measure = measurer.wrapped(c.text, c.width, {}, 2);
        EXPECT_EQ(measure.lineCount, c.lines) << c.text;
        EXPECT_EQ(measure.usedHeight, c.height) << c.text;
    }
}

TEST(SimulatedDisplay, ClicksReachTheMonitorsOfTheirScope) {
    SimulatedDisplay display;
    int global = 0;
    int local = 0;
    const auto g = display.addMouseDownMonitor(MouseMonitorScope::global, [&](ScreenPoint) { ++global; });
    display.addMouseDownMonitor(MouseMonitorScope::local, [&](ScreenPoint) { ++local; });
    // Without a scope the click goes to the global monitors, so the local count stays 0 until the
    // next call.
    display.click({5, 5});
    display.click({6, 6}, MouseMonitorScope::local);
    EXPECT_EQ(global, 1);
    EXPECT_EQ(local, 1);
    EXPECT_EQ(display.mouseLocation(), (ScreenPoint{6, 6}));
    display.removeMouseDownMonitor(g);
    display.click({7, 7});
    EXPECT_EQ(global, 1);
    EXPECT_EQ(display.monitorCount(), 1u);
}

// Left and top edges belong to the rectangle, right and bottom do not, so rectangles that merely
// share the edge x = 10 do not intersect.
TEST(ScreenRect, ContainmentIsHalfOpenAndZeroSizeTouchesNothing) {
    const ScreenRect r{0, 0, 10, 10};
    EXPECT_TRUE(r.contains({0, 0}));
    EXPECT_FALSE(r.contains({10, 5}));
    EXPECT_FALSE(r.intersects({5, 5, 0, 0}));
    EXPECT_TRUE(r.intersects({9, 9, 5, 5}));
    EXPECT_FALSE(r.intersects({10, 0, 5, 5}));
}

TEST(SimulatedDisplayTests, MouseEventsGoToTheFrontPanelThatTakesTheMouse) {
    SimulatedDisplay display;
    std::vector<std::pair<int, PanelMouseEvent>> events;
    const auto panelAt = [&](int name, ScreenRect frame, PanelLevel level, bool ignores) {
        auto panel = display.makePanel(frame);
        panel->setLevel(level);
        panel->setIgnoresMouseEvents(ignores);
        panel->setMouseEventHandler([&events, name](const PanelMouseEvent& e) { events.emplace_back(name, e); });
        // The order of these calls matters: of two panels on one level, the one brought forward
        // later lies in front.
        panel->orderFrontWithoutActivating();
        return panel;
    };
    auto low = panelAt(1, {0, 0, 500, 500}, PanelLevel::statusWindow, false);
    auto later = panelAt(2, {0, 0, 200, 200}, PanelLevel::statusWindow, false);
    auto clickThrough = panelAt(3, {0, 0, 500, 500}, PanelLevel::statusWindow, true);
    auto floating = panelAt(4, {0, 0, 500, 500}, PanelLevel::floating, false);
    EXPECT_NE(low->windowNumber(), later->windowNumber());

    // Two steps give four events: the press, moves to (200, 200) and (300, 300), and the release.
    // Panel 2 ends at 200, yet it gets them all because it took the press.
    display.drag({100, 100}, {300, 300}, 2);
    // An assertion that stops the test, since the indexing below needs all four events.
    ASSERT_EQ(events.size(), 4u);
    for (const auto& [name, event] : events) EXPECT_EQ(name, 2) << "the later panel on the top level, to the end";
    EXPECT_EQ(events[0].second, (PanelMouseEvent{PanelMouseEvent::Kind::down, {100, 100}}));
    EXPECT_EQ(events[1].second, (PanelMouseEvent{PanelMouseEvent::Kind::dragged, {200, 200}}));
    EXPECT_EQ(events[3].second, (PanelMouseEvent{PanelMouseEvent::Kind::up, {300, 300}}));

    events.clear();
    // A new press picks its panel afresh: (300, 300) lies outside panel 2, and panel 1 wins over
    // panel 4 by its higher level.
    display.mouseDown({300, 300});
    EXPECT_EQ(events.at(0).first, 1);
    later->orderOut();
    low->orderOut();
    display.mouseDown({100, 100});
    EXPECT_EQ(events.at(1).first, 4) << "click-through panels are passed over";
    floating->orderOut();
    // Just the click-through panel is left here, so neither the press nor the drag is delivered,
    // not even to panel 4, which took the press before.
    display.mouseDown({100, 100});
    display.mouseDragged({120, 120});
    EXPECT_EQ(events.size(), 2u) << "nothing under the pointer takes the press";
}

} // namespace
} // namespace kestrova
