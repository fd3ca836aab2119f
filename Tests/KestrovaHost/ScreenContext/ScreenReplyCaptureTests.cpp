/*
 * Runs the whole reply capture on a simulated chat window with scripted recognition results. Each
 * test puts the window on the desktop, sets the observations, builds a service from the fixture
 * and runs one or more captures to the end. The checks then cover the returned context, in which
 * the input box and the reply region decide which lines become messages, and the logged events.
 * Event content depends on the plaintext setting, and a failed capture must throw without logging.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ScreenContext/ScreenReplyContextCaptureService.h"
#include "ScreenContextFixture.h"
#include "Support/AwaitableRunner.h"

namespace kestrova {
namespace {

using Service = ScreenReplyContextCaptureService;
using testing::observation;
using testing::ScreenContextFixture;

// Used both for the window's owner and for the application passed to capture; the two must agree
// for the window to be found.
constexpr std::int32_t chatProcess = 501;

// A 1000 x 800 point chat window at (100, 50) on a 1x screen, so image pixels equal window points.
SimulatedDesktop::ElementID addChatWindow(ScreenContextFixture& f, std::optional<std::string> bundle) {
    f.desktop.addApplication({RunningApplication{chatProcess, std::move(bundle), "Chat", std::nullopt}});
    SimulatedDesktop::ElementSpec window;
    window.frame = AXRect{{100, 50}, {1000, 800}};
    window.title = "产品讨论组";
    return f.desktop.addWindow(chatProcess, window);
}

// Normalised box (bottom-left origin) of a pixel box (top-left origin) in a 1000 x 800 image.
NormalizedRect box(double x, double y, double width, double height) {
    // Vision-style boxes count y from the bottom, so the pixel box's lower edge is subtracted from
    // 1. The box (320, 120, 200, 24) becomes x 0.32, y 1 - 144 / 800 = 0.82, width 0.2 and height
    // 0.03.
    return {x / 1000, 1 - (y + height) / 800, width / 1000, height / 800};
}

// Boxes pass through normalised coordinates, so compare to a thousandth of a pixel.
void expectNear(const std::optional<ScreenRect>& actual, const std::optional<ScreenRect>& expected,
                const std::string& name) {
    // Stops this helper before an empty value is dereferenced. It does not stop the calling test,
    // which goes on to its other checks.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << name;
    if (!expected) return;
    EXPECT_NEAR(actual->x, expected->x, 1e-3) << name;
    EXPECT_NEAR(actual->y, expected->y, 1e-3) << name;
    EXPECT_NEAR(actual->width, expected->width, 1e-3) << name;
    EXPECT_NEAR(actual->height, expected->height, 1e-3) << name;
}

// The coroutine keeps a reference to service, so the service must live until the task is done. The
// callers run the task to its end while their service is still in scope.
Task<ScreenReplyCapturedContext> captureChat(Service& service, std::optional<std::string> bundle,
                                             std::optional<AXRect> inputFrame = std::nullopt) {
    // The call is made apart from the await: g++ 12 mishandles temporaries inside a co_await expression.
    auto task = service.capture(RunningApplication{chatProcess, std::move(bundle), "Chat", std::nullopt}, inputFrame,
                                std::nullopt, "focused_input_screen_reply");
    co_return co_await std::move(task);
}

TEST(ScreenReplyCaptureTests, ChatInferenceOverScriptedObservations) {
    struct Row {
        std::string name;
        std::optional<std::string> bundle;
        std::vector<RecognizedTextObservation> observations;
        // The window starts at (100, 50), so a frame at (350, 650) in screen points is at (250,
        // 600) within the window. A frame only 20 points wide is treated as if there were none.
        std::optional<AXRect> inputFrame; // Quartz points
        // In the WeChat row the placeholder box runs from x 282 to 650 and from y 448 to 800, and
        // the accessibility frame from x 250 to 950. The merged box takes its left edge, top and
        // bottom from the first and its right edge from the second: 950 - 282 = 668 wide.
        std::optional<ScreenRect> expectedInput;
        // The region reaches from the window's top to 8 points above the input box, so a box at y
        // 448 gives a height of 440. In the re-centred row it is 620 wide around the input's
        // middle at x = 350, from 40 to 660, which leaves out the message at x = 700.
        std::optional<ScreenRect> expectedRegion;
        // In the first row the search label lies left of the region, the second message right of
        // it and the placeholder below it. The time label is inside but is dropped as noise, so
        // one message is left. With the accessibility frame the region reaches down to 592, and
        // the placeholder at y 448 counts as a message.
        std::string expectedMessages;
    };
    const std::vector<RecognizedTextObservation> chat{
        observation("搜索", box(20, 20, 60, 20)),
        observation("明天几点开会？", box(320, 120, 200, 24)),
        observation("十点，三楼会议室", box(700, 200, 200, 24)),
        observation("3分钟前", box(320, 260, 80, 18)),
        observation("输入消息", box(300, 448, 100, 20)),
    };
    const Row rows[] = {
        {"WeWork placeholder gives the box and its column", "com.tencent.WeWorkMac", chat, std::nullopt,
         ScreenRect{282, 448, 368, 352}, ScreenRect{282, 0, 368, 440}, "对方：明天几点开会？"},
        {"WeWork prefers the accessibility frame", "com.tencent.WeWorkMac", chat, AXRect{{350, 650}, {700, 100}},
         ScreenRect{250, 600, 700, 100}, ScreenRect{250, 0, 700, 592},
         "对方：明天几点开会？\n我：十点，三楼会议室\n对方：输入消息"},
        {"WeChat merges both frames", "com.tencent.xinWeChat", chat, AXRect{{350, 650}, {700, 100}},
         ScreenRect{282, 448, 668, 352}, ScreenRect{282, 0, 668, 440}, "对方：明天几点开会？\n我：十点，三楼会议室"},
        {"no rules, no accessibility frame: every line", "com.example.Editor", chat, std::nullopt, std::nullopt,
         std::nullopt, "对方：搜索\n对方：明天几点开会？\n我：十点，三楼会议室\n对方：3分钟前\n对方：输入消息"},
        {"no rules, with a frame: re-centred region without noise", "com.example.Editor", chat,
         AXRect{{400, 650}, {100, 40}}, ScreenRect{300, 600, 100, 40}, ScreenRect{40, 0, 620, 592},
         "对方：明天几点开会？\n对方：输入消息"},
        {"WeWork without a placeholder: the inclusion rule without a region", "com.tencent.WeWorkMac",
         {chat[0], chat[1], chat[2], chat[3]}, std::nullopt, std::nullopt, std::nullopt,
         "对方：明天几点开会？\n我：十点，三楼会议室"},
        {"tiny accessibility frame counts as none", "com.example.Editor", chat, AXRect{{400, 650}, {20, 40}},
         std::nullopt, std::nullopt, "对方：搜索\n对方：明天几点开会？\n我：十点，三楼会议室\n对方：3分钟前\n对方：输入消息"},
    };
    for (const Row& row : rows) {
        ScreenContextFixture f;
        addChatWindow(f, row.bundle);
        f.recognizer->setObservations(row.observations);
        Service service(f.platform());
        const auto context = kestrova::testing::runAwaitable(captureChat(service, row.bundle, row.inputFrame));
        expectNear(context.inputFrameInWindow, row.expectedInput, row.name);
        expectNear(context.replyRegionInWindow, row.expectedRegion, row.name);
        EXPECT_EQ(context.structuredMessages, row.expectedMessages) << row.name;
        // The counts cover what was recognised, not what was kept: the first row has five lines
        // but one message.
        EXPECT_EQ(context.lineCount, static_cast<int>(row.observations.size())) << row.name;
        EXPECT_EQ(context.lines.size(), row.observations.size()) << row.name;
    }
}

TEST(ScreenReplyCaptureTests, RecordAndCapturedEventWithPlaintext) {
    ScreenContextFixture f;
    addChatWindow(f, "com.tencent.WeWorkMac");
    f.setPlaintextDiagnostics(true);
    f.recognizer->setObservations({observation("明天几点开会？", box(320, 120, 200, 24)),
                                   observation("输入消息", box(300, 448, 100, 20))});
    Service service(f.platform());
    const auto context = kestrova::testing::runAwaitable(captureChat(service, "com.tencent.WeWorkMac"));
    EXPECT_EQ(context.captureMode, ScreenReplyCaptureMode::replyRegion);
    EXPECT_EQ(context.appName, "Chat");
    EXPECT_EQ(context.windowTitle, "产品讨论组");
    // The plain text has no speaker prefix, and the placeholder is missing because it belongs to
    // the input box.
    EXPECT_EQ(context.visibleText, "明天几点开会？");
    // The length of a UUID in its usual text form, 32 digits and four hyphens.
    EXPECT_EQ(context.captureID.size(), 36u);
    EXPECT_FALSE(context.mouseAnchorRectInScreen || context.mouseRegionInScreen);

    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.at("event"), "captured");
    EXPECT_EQ(event.at("captureID"), context.captureID);
    EXPECT_EQ(event.at("captureMode"), "replyRegion");
    EXPECT_EQ(event.at("interactionMode"), "focused_input_screen_reply");
    EXPECT_EQ(event.at("windowTitle"), "产品讨论组");
    EXPECT_EQ(event.at("imageWidth"), 1000);
    EXPECT_EQ(event.at("imageHeight"), 800);
    // The window bounds are logged in screen points, with the origin at (100, 50), while the input
    // frame below is relative to the window.
    EXPECT_EQ(event.at("windowBounds"), (nlohmann::json{{"x", 100}, {"y", 50}, {"width", 1000}, {"height", 800}}));
    const auto& input = event.at("inputFrame");
    expectNear(ScreenRect{input.at("x"), input.at("y"), input.at("width"), input.at("height")},
               ScreenRect{282, 448, 368, 352}, "logged input frame");
    // Both lines are logged although only the first one is part of the reply.
    EXPECT_EQ(event.at("lineCount"), 2);
    EXPECT_EQ(event.at("lines").size(), 2u);
    EXPECT_EQ(event.at("structuredMessages"), "对方：明天几点开会？");
    // Fields that do not apply to this capture are left out of the event; a null value would fail
    // here too.
    for (const char* key : {"mouseRegion", "ocrCropRegion", "contextSource", "errorMessage"}) {
        EXPECT_FALSE(event.contains(key)) << key;
    }
}

TEST(ScreenReplyCaptureTests, PrivacyOffKeepsOnlyCounts) {
    ScreenContextFixture f;
    addChatWindow(f, "com.example.Editor");
    f.recognizer->setObservations({observation("第一句\r\n第二句", box(320, 120, 200, 24))});
    Service service(f.platform());
    (void)kestrova::testing::runAwaitable(captureChat(service, "com.example.Editor"));
    // The setting changes between two captures of one service, so it has to be read anew for each
    // capture.
    f.setPlaintextDiagnostics(true);
    (void)kestrova::testing::runAwaitable(captureChat(service, "com.example.Editor"));
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    for (const char* key : {"windowTitle", "visibleText", "structuredMessages", "lines"}) {
        EXPECT_FALSE(events[0].contains(key)) << key;
    }
    // CR LF is one character.
    EXPECT_EQ(events[0].at("visibleTextCharacters"), 7);
    // The CR LF from the recogniser is logged as a single line feed, which agrees with the count
    // above: 3 + 1 + 3 = 7.
    EXPECT_EQ(events[1].at("visibleText"), "第一句\n第二句");
}

TEST(ScreenReplyCaptureTests, FailuresThrowTheirCaseAndWriteNoEvent) {
    using Case = ScreenReplyCaptureError::Case;
    struct Row {
        std::string name;
        std::function<void(ScreenContextFixture&)> arrange;
        bool withApplication;
        // Empty means that the recogniser's own error is expected to come through instead of a
        // ScreenReplyCaptureError.
        std::optional<Case> expected;
    };
    const Row rows[] = {
        {"no access", [](auto& f) { f.capture->setScreenRecordingAccess(false); }, true,
         Case::screenRecordingPermissionRequired},
        {"no application", [](auto&) {}, false, Case::noFrontmostApplication},
        {"no window list", [](auto& f) { f.capture->setWindowListUnavailable(true); }, true, Case::noVisibleWindow},
        {"window on another layer", [](auto& f) { f.desktop.setWindowLayer(f.desktop.windowsFrontToBack()[0].window, 8); },
         true, Case::noVisibleWindow},
        {"screenshot fails", [](auto& f) { f.capture->setScreenshotsFail(true); }, true, Case::captureFailed},
        {"nothing recognised", [](auto& f) { f.recognizer->setObservations({}); }, true, Case::noRecognizedText},
        {"recogniser error", [](auto& f) { f.recognizer->setError("engine failed"); }, true, std::nullopt},
    };
    for (const Row& row : rows) {
        ScreenContextFixture f;
        addChatWindow(f, "com.example.Editor");
        // The starting state would give a successful capture, so the failure of a row comes from
        // the one thing that arrange changes. It must run after this line, because one row empties
        // the observations again, and after the window was added, because another row looks that
        // window up.
        f.recognizer->setObservations({observation("text", box(10, 10, 100, 20))});
        row.arrange(f);
        Service service(f.platform());
        try {
            if (row.withApplication) {
                (void)kestrova::testing::runAwaitable(captureChat(service, "com.example.Editor"));
            } else {
                (void)kestrova::testing::runAwaitable(
                    service.capture(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
            }
            // Reached only when capture returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << row.name << ": no error";
        } catch (const ScreenReplyCaptureError& error) {
            // An empty expected value is unequal to any case, so the recogniser row fails if its
            // error arrives here as a capture error.
            EXPECT_EQ(row.expected, error.errorCase()) << row.name;
        } catch (const TextRecognitionError&) {
            EXPECT_FALSE(row.expected.has_value()) << row.name;
        }
        // events() waits for the logger first, so an event that is still being written cannot slip
        // past this check.
        EXPECT_TRUE(f.events().empty()) << row.name;
    }
}

} // namespace
} // namespace kestrova
