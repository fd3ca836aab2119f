/*
 * Checks how a region dragged on screen becomes captured text. The geometry tests call static
 * functions that normalise and flip the region, map recognised boxes back to the screen and sort
 * the lines. The capture tests run the whole path on a fixture with a scripted display, screenshot
 * source and recogniser, then look at the returned context, the screenshot requests and the logged
 * events. Screen points have y growing upwards from the primary screen's bottom, while the
 * screenshot request has y growing downwards, so most expected rectangles depend on which side of
 * that flip they belong to.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaHost/ScreenContext/MouseContextCaptureService.h"
#include "ScreenContextFixture.h"
#include "Support/AwaitableRunner.h"

namespace kestrova {
namespace {

using MouseService = MouseContextCaptureService;
using testing::observation;
using testing::ScreenContextFixture;

using testing::sideBySide;

// Fixes the application, mode, event and source names, which the capture test finds again in the
// context's event. The region is taken by value because a coroutine can outlive its caller's
// temporaries; the service is held by reference and must live until the task ends.
Task<ScreenReplyCapturedContext> captureRegion(MouseService& service, ScreenRect region,
                                               std::optional<std::int64_t> excluded = std::nullopt) {
    // The call is made apart from the await: g++ 12 mishandles temporaries inside a co_await expression.
    auto task = service.capture(region, "Notes", "com.example.Notes", excluded, "held_context_question",
                                "held_context_manual_region_ocr_captured", "manual_region_ocr");
    co_return co_await std::move(task);
}

// Turns the capture into a task without a value, as the cancellation test needs for spawnTask.
// Errors still pass through to the completion handler.
Task<void> captureAndDrop(MouseService& service) {
    auto task = captureRegion(service, {100, 200, 300, 150});
    (void)co_await std::move(task);
}

TEST(MouseContextGeometryTests, ValidRegionAndQuartzFlip) {
    struct Row {
        std::string name;
        std::vector<ScreenInfo> screens;
        ScreenRect region;
        ScreenRect valid;
        ScreenRect quartz;
    };
    const std::vector<ScreenInfo> single{sideBySide.front()};
    // The primary screen is 1440 by 900. The flip is 900 - (y + height): 900 - (200 + 150) = 550,
    // and for the region off every screen 900 - (-900 + 50) = 1750. Negative drag sizes are turned
    // round first, 400 - 300 = 100 and 350 - 150 = 200. Clipping leaves 1440 - 1340 = 100 points
    // of width. Without screens there is no height to flip about, so the rectangle stays as it is.
    const Row rows[] = {
        {"single screen", single, {100, 200, 300, 150}, {100, 200, 300, 150}, {100, 550, 300, 150}},
        {"dragged bottom-right to top-left", single, {400, 350, -300, -150}, {100, 200, 300, 150},
         {100, 550, 300, 150}},
        {"half over the edge is clipped", single, {1340, 100, 200, 100}, {1340, 100, 100, 100}, {1340, 700, 100, 100}},
        {"on no screen is used as it is", single, {-900, -900, 50, 50}, {-900, -900, 50, 50}, {-900, 1750, 50, 50}},
        {"secondary screen flips about the primary's top", sideBySide, {1500, 100, 300, 100}, {1500, 100, 300, 100},
         {1500, 700, 300, 100}},
        {"no screens at all", {}, {10, 20, 30, 40}, {10, 20, 30, 40}, {10, 20, 30, 40}},
    };
    for (const Row& row : rows) {
        const ScreenRect valid = MouseService::validScreenRegion(row.region, row.screens);
        EXPECT_EQ(valid, row.valid) << row.name;
        // The flip is given the region already made valid, in the order a capture needs: negative
        // sizes and overhang have to be gone first.
        EXPECT_EQ(MouseService::quartzRect(valid, row.screens), row.quartz) << row.name;
    }
}

TEST(MouseContextGeometryTests, NormalisedBoxesMapIntoTheRegion) {
    // The image size of 600 by 300 differs from the region on purpose of the check: the result
    // follows the region alone. x is 100 + 0.5 * 300 = 250, y is 200 + 0.5 * 150 = 275, and no
    // vertical flip takes place.
    const auto lines =
        MouseService::linesFromObservations({observation("文字", {0.5, 0.5, 0.25, 0.1})}, 600, 300, {100, 200, 300, 150});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rectInScreen, (ScreenRect{250, 275, 75, 15}));
}

// Confidence 0.2 is kept here and 0.19 dropped, a lower limit than the 0.25 of the window capture.
// The blank line is dropped but still uses up id 1, so "third" keeps 2.
TEST(MouseContextGeometryTests, ConfidenceWhitespaceAndIds) {
    const auto lines = MouseService::linesFromObservations(
        {observation("first", {0.1, 0.8, 0.3, 0.1}, 0.2f), observation("  ", {0.1, 0.6, 0.3, 0.1}),
         observation("third", {0.1, 0.4, 0.3, 0.1}), observation("dropped", {0.1, 0.2, 0.3, 0.1}, 0.19f)},
        1000, 1000, {0, 0, 1000, 1000});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].id, 0);
    EXPECT_EQ(lines[1].id, 2);
}

TEST(MouseContextGeometryTests, ReadingOrderByCentresWithinEightPoints) {
    struct Row {
        double secondCentreY;
        const char* first;
    };
    // The first line's centre is at y 500 (screen points, y up).
    const Row rows[] = {{508, "left"}, {508.5, "left"}, {492, "left"}, {491.5, "right"}};
    for (const Row& row : rows) {
        std::vector<MouseService::OCRLine> lines{{0, "right", {500, 490, 50, 20}, 0.9f},
                                            {1, "left", {100, row.secondCentreY - 10, 50, 20}, 0.9f}};
        MouseService::sortIntoReadingOrder(lines);
        EXPECT_EQ(lines[0].text, row.first) << row.secondCentreY;
    }
}

TEST(MouseContextCaptureTests, CapturesTheRegionWithoutTheHighlightAndLogsTheEvent) {
    ScreenContextFixture f;
    f.setPlaintextDiagnostics(true);
    // The observations arrive with the lower line first, so the expected text order proves that
    // the capture sorts them.
    f.recognizer->setObservations({observation("第二行", {0.1, 0.2, 0.5, 0.2}, 0.8f),
                                   observation("第一行", {0.1, 0.6, 0.5, 0.2}, 0.9f)});
    // The highlight covers exactly the captured region; its window number must reach the
    // screenshot request, or the panel would be part of the picture.
    auto highlight = f.display->makePanel({100, 200, 300, 150});
    highlight->orderFrontWithoutActivating();
    MouseService service(f.platform());

    const auto context = kestrova::testing::runAwaitable(
        captureRegion(service, {100, 200, 300, 150}, static_cast<std::int64_t>(highlight->windowNumber())));
    EXPECT_EQ(context.captureMode, ScreenReplyCaptureMode::mouseRegion);
    EXPECT_EQ(context.visibleText, "第一行\n第二行");
    EXPECT_EQ(context.structuredMessages, "屏幕：第一行\n屏幕：第二行");
    EXPECT_EQ(context.lineCount, 2);
    EXPECT_EQ(context.mouseRegionInScreen, (ScreenRect{100, 200, 300, 150}));
    // The anchor is the centre of the region with no size: 100 + 300 / 2 = 250 and 200 + 150 / 2 =
    // 275.
    EXPECT_EQ(context.mouseAnchorRectInScreen, (ScreenRect{250, 275, 0, 0}));
    EXPECT_FALSE(context.windowTitle || context.inputFrameInWindow || context.replyRegionInWindow ||
                 context.mouseLocationInWindow || context.mouseRegionInWindow);
    for (const auto& line : context.lines) {
        EXPECT_EQ(line.speaker, "屏幕");
        EXPECT_TRUE(line.includedInReplyContext);
    }
    EXPECT_EQ(context.lines[0].y, 200 + 150 * 0.6) << "a line's y is its bottom edge in screen points";

    const auto& requests = f.capture->displayCaptures();
    ASSERT_EQ(requests.size(), 1u);
    // The request uses the flipped y of 550, while the context and the event keep the screen's y
    // of 200. Mixing the two would capture a different strip of the screen.
    EXPECT_EQ(requests[0].sourceRect, (ScreenRect{100, 550, 300, 150}));
    EXPECT_EQ(requests[0].excludedWindowIDs, std::vector<std::uint32_t>{highlight->windowNumber()});

    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.at("event"), "held_context_manual_region_ocr_captured");
    EXPECT_EQ(event.at("captureID"), context.captureID);
    EXPECT_EQ(event.at("captureMode"), "mouseRegion");
    EXPECT_EQ(event.at("contextSource"), "manual_region_ocr");
    EXPECT_EQ(event.at("interactionMode"), "held_context_question");
    EXPECT_EQ(event.at("imageWidth"), 300);
    EXPECT_EQ(event.at("mouseScreenLocation"), (nlohmann::json{{"x", 250}, {"y", 275}}));
    for (const char* key : {"ocrCropRegion", "mouseRegion", "mouseRegionInScreen", "screenCaptureRegion"}) {
        EXPECT_EQ(event.at(key), (nlohmann::json{{"x", 100}, {"y", 200}, {"width", 300}, {"height", 150}})) << key;
    }
    EXPECT_EQ(event.at("visibleText"), "第一行\n第二行");
    // Characters are counted, not bytes: three, a line break and three more make 7.
    EXPECT_EQ(event.at("visibleTextCharacters"), 7);
    EXPECT_EQ(event.at("lines").size(), 2u);
    EXPECT_FALSE(event.contains("windowTitle"));
}

TEST(MouseContextCaptureTests, PrivacyOffKeepsCountsAndDropsTexts) {
    ScreenContextFixture f;
    std::string longText(13000, 'a');
    f.recognizer->setObservations({observation(longText, {0.0, 0.0, 1.0, 1.0})});
    // Both runs write to one log, so events[0] belongs to the run with plaintext off and events[1]
    // to the run with it on. The setting changes the event but not the returned context.
    for (bool plaintext : {false, true}) {
        f.setPlaintextDiagnostics(plaintext);
        MouseService service(f.platform());
        const auto context = kestrova::testing::runAwaitable(captureRegion(service, {100, 200, 300, 150}));
        EXPECT_EQ(context.visibleText, longText) << "the record keeps the whole text";
    }
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("visibleTextCharacters"), 13000);
    EXPECT_EQ(events[0].at("lineCount"), 1);
    for (const char* key : {"visibleText", "structuredMessages", "lines"}) EXPECT_FALSE(events[0].contains(key)) << key;
    // The logged text is cut to 12000 characters plus the marker, while the count beside it still
    // tells the full 13000.
    EXPECT_EQ(events[1].at("visibleText"), std::string(12000, 'a') + "\n...[truncated]");
    EXPECT_EQ(events[1].at("visibleTextCharacters"), 13000);
}

TEST(MouseContextCaptureTests, FailuresThrowTheirCaseAndWriteNoEvent) {
    using Case = ScreenReplyCaptureError::Case;
    struct Row {
        std::string name;
        std::function<void(ScreenContextFixture&)> arrange;
        ScreenRect region;
        std::optional<Case> expected; // none: the recogniser's own error
    };
    // In the clipping row the region starts at y 892 on a screen 900 high, so 8 points remain,
    // which is too small. Together with the 9 by 9 test below this pins the limit between 8 and 9.
    const Row rows[] = {
        {"no screen recording access", [](auto& f) { f.capture->setScreenRecordingAccess(false); },
         {100, 200, 300, 150}, Case::screenRecordingPermissionRequired},
        {"region 8 points high after clipping", [](auto&) {}, {100, 892, 300, 100}, Case::noMouseRegionText},
        {"region 100 x 8", [](auto&) {}, {100, 200, 100, 8}, Case::noMouseRegionText},
        {"screenshot fails", [](auto& f) { f.capture->setScreenshotsFail(true); }, {100, 200, 300, 150},
         Case::captureFailed},
        {"nothing recognised", [](auto& f) { f.recognizer->setObservations({}); }, {100, 200, 300, 150},
         Case::noRecognizedText},
        {"only low confidence", [](auto& f) { f.recognizer->setObservations({observation("x", {0, 0, 1, 1}, 0.1f)}); },
         {100, 200, 300, 150}, Case::noRecognizedText},
        {"recogniser error passes through", [](auto& f) { f.recognizer->setError("engine failed"); },
         {100, 200, 300, 150}, std::nullopt},
    };
    for (const Row& row : rows) {
        ScreenContextFixture f;
        f.recognizer->setObservations({observation("text", {0, 0, 1, 1})});
        // Runs after the default observation is set, so a row can replace it. Each row has its own
        // fixture, which keeps one failure setting from leaking into the next.
        row.arrange(f);
        MouseService service(f.platform());
        try {
            (void)kestrova::testing::runAwaitable(captureRegion(service, row.region));
            ADD_FAILURE() << row.name << ": no error";
        } catch (const ScreenReplyCaptureError& error) {
            // An empty `expected` equals no case, so a capture error in the recogniser row fails
            // here instead of passing unnoticed.
            EXPECT_EQ(row.expected, error.errorCase()) << row.name;
        } catch (const TextRecognitionError& error) {
            EXPECT_FALSE(row.expected.has_value()) << row.name;
            EXPECT_STREQ(error.what(), "engine failed");
        }
        EXPECT_TRUE(f.events().empty()) << row.name;
    }
}

TEST(MouseContextCaptureTests, NineByNineRegionGoesOnToTheCapture) {
    ScreenContextFixture f;
    f.recognizer->setObservations({observation("x", {0, 0, 1, 1})});
    MouseService service(f.platform());
    (void)kestrova::testing::runAwaitable(captureRegion(service, {100, 200, 9, 9}));
    EXPECT_EQ(f.capture->displayCaptures().size(), 1u);
}

TEST(MouseContextCaptureTests, CancelledWhileRecognisingThrowsAfterRecognitionAndWritesNoEvent) {
    ScreenContextFixture f;
    f.recognizer->setObservations({observation("text", {0, 0, 1, 1})});
    boost::asio::io_context context;
    TaskHandle handle;
    // The hook cancels from inside the recognition, after the screenshot and before the answer. It
    // reads `handle` when called, so the handle must be assigned before context.run() starts the
    // work.
    f.recognizer->setBeforeAnswer([&] { handle.cancel(); });
    MouseService service(f.platform());
    std::exception_ptr failure;
    handle = spawnTask(context, captureAndDrop(service), [&](std::exception_ptr error) { failure = error; });
    context.run();
    // Rethrowing a null exception_ptr is undefined, so the test must stop here if the task ended
    // without an error.
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(f.recognizer->requests().size(), 1u) << "recognition ran to its end";
    EXPECT_TRUE(f.events().empty());
}

} // namespace
} // namespace kestrova
