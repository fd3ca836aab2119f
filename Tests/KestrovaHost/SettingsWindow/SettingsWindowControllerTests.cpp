/*
 * Follows the settings window on the simulated platform: loading the page, waiting for "ready",
 * pushing state, showing the window and covering it while it loads. A push needs a ready page;
 * requests made in one main-queue turn merge into one push, and showing a ready window waits until
 * its push has been evaluated. Simulated time moves through advance() and posted work runs in
 * pump(), so tests can look at the controller between two steps. Pushes are checked through
 * newPushes() or the script list, and the order of callbacks through the fixture's calls.
 */
#include <gtest/gtest.h>

#include "SettingsTestSupport.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;

TEST(SettingsWindowControllerTest, ThePageIsLoadedFromTheResourcesFolderAsAStringWithTheErrorReporterAndHandler) {
    SettingsFixture fixture;
    fixture.make();
    ASSERT_EQ(fixture.page().loadedHTML(), std::vector<std::string>{"<!doctype html><p>page</p>"});
    EXPECT_EQ(fixture.controller->settingsLoadMode(), "inlineHTML");
    EXPECT_EQ(fixture.page().configuration().messageHandlerName, "settings");
    EXPECT_EQ(fixture.page().configuration().documentStartUserScript,
              VoiceWebSettingsWindowController::errorReportingUserScript());
    EXPECT_EQ(fixture.window().configuration().contentSize, (ScreenSize{760, 472}));
    // Building the controller must not show the window; that takes showWindow() or
    // presentWindow().
    EXPECT_FALSE(fixture.window().isVisible());
}

TEST(SettingsWindowControllerTest, AMissingOrUnreadablePageLoadsTheFallbackWhichNeverBecomesReady) {
    struct Case {
        std::string name;
        std::optional<std::string> page; // none: no file
        std::string mode;
    };
    // The bytes 0xFF 0xFE are not valid UTF-8, so the second file exists and yet counts as a read
    // failure, with a mode of its own.
    const std::vector<Case> cases{
        {"missing", std::nullopt, "missingFallback"},
        {"not UTF-8", std::string("<p>\xff\xfe</p>"), "readFailureFallback"},
    };
    for (const Case& test : cases) {
        SettingsFixture fixture;
        std::filesystem::remove(fixture.resources / "SettingsWeb" / "index.html");
        if (test.page) std::ofstream(fixture.resources / "SettingsWeb" / "index.html") << *test.page;
        fixture.make();
        EXPECT_EQ(fixture.controller->settingsLoadMode(), test.mode) << test.name;
        ASSERT_EQ(fixture.page().loadedHTML().size(), 1u) << test.name;
        EXPECT_EQ(fixture.page().loadedHTML()[0], VoiceWebSettingsWindowController::fallbackPage) << test.name;
        EXPECT_EQ(std::string(VoiceWebSettingsWindowController::fallbackPage).size(), 254u);
        // Without "ready" nothing is pushed; the window still shows at once.
        fixture.controller->showWindow();
        fixture.pump();
        EXPECT_TRUE(fixture.window().isVisible()) << test.name;
        EXPECT_TRUE(fixture.page().evaluatedScripts().empty()) << test.name;
    }
}

// The fixture's page is removed because the resources folder is looked at first. Each root's page
// holds the root's own name, so the loaded text tells which one was taken: "missing" has no page
// and is passed over, and "source" comes before "working".
TEST(SettingsWindowControllerTest, DeveloperPageRootsAreTriedAfterTheResourcesInOrder) {
    SettingsFixture fixture;
    std::filesystem::remove(fixture.resources / "SettingsWeb" / "index.html");
    for (const std::string root : {"source", "working"}) {
        std::filesystem::create_directories(fixture.folder / root / "SettingsWeb" / "dist");
        std::ofstream(fixture.folder / root / "SettingsWeb" / "dist" / "index.html") << root;
    }
    // The fixture's make() builds an environment of its own, so the changed copy has to go to the
    // controller's make() directly.
    auto environment = fixture.makeEnvironment();
    environment.developerPageRoots = {fixture.folder / "missing", fixture.folder / "source", fixture.folder / "working"};
    fixture.controller = VoiceWebSettingsWindowController::make(environment, {}, fixture.makeClosures());
    EXPECT_EQ(fixture.page().loadedHTML(), std::vector<std::string>{"source"});
}

TEST(SettingsWindowControllerTest, NothingIsPushedBeforeReadyAndReadySchedulesOneFullPushWithWorkflowRefresh) {
    SettingsFixture fixture;
    fixture.make();
    // Requests that come too early are dropped, not saved up: after "ready" there is one push in
    // total. The completion runs anyway, so a caller that waits for it is not left hanging.
    fixture.controller->scheduleStateUpdate(false);
    bool completed = false;
    fixture.controller->sendState([&] { completed = true; });
    EXPECT_TRUE(completed);
    fixture.pump();
    EXPECT_TRUE(fixture.page().evaluatedScripts().empty());

    fixture.post({{"type", "ready"}});
    EXPECT_TRUE(fixture.controller->isWebViewReady());
    EXPECT_EQ(fixture.page().evaluatedScripts().size(), 1u);
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "workflowContext"), 1);
    EXPECT_EQ(fixture.lastState().size(), 25u);
}

TEST(SettingsWindowControllerTest, TenSchedulesInOneTurnGiveOnePushAfterOneWorkflowRefresh) {
    SettingsFixture fixture;
    fixture.makeReady();
    // Just the fifth call asks for a workflow refresh, yet the merged push has one: the request is
    // kept when later calls pass false.
    for (int index = 0; index < 10; ++index) fixture.controller->scheduleStateUpdate(index == 4);
    EXPECT_EQ(fixture.newPushes(), 0u);
    fixture.pump();
    EXPECT_EQ(fixture.newPushes(), 1u);
    EXPECT_EQ(fixture.calls, std::vector<std::string>{"workflowContext"});

    // Without any request for a refresh none runs.
    fixture.calls.clear();
    fixture.controller->scheduleStateUpdate(false);
    fixture.controller->scheduleStateUpdate(false);
    fixture.pump();
    EXPECT_EQ(fixture.newPushes(), 1u);
    EXPECT_TRUE(fixture.calls.empty());
}

TEST(SettingsWindowControllerTest, ShowingTwiceBeforeThePushCompletesPresentsOnceFromTheSecondCompletion) {
    SettingsFixture fixture;
    fixture.makeReady();
    // Holds back the completions, so both calls are under way before the first one ends.
    fixture.page().setCompletesEvaluationsAtOnce(false);
    fixture.controller->showWindow();
    fixture.controller->showWindow();
    EXPECT_FALSE(fixture.window().isVisible());
    fixture.page().completePendingEvaluations();
    // Both completions have run by now, but the window was presented once: one "visible" call, one
    // order to the front and one activation.
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "visible"), 1);
    EXPECT_EQ(fixture.window().orderFrontCount(), 1);
    EXPECT_TRUE(fixture.window().isVisible());
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "activate"), 1);
}

TEST(SettingsWindowControllerTest, PresentingCentresOnThePointerScreenAndSchedulesAPushWithWorkflowRefresh) {
    SettingsFixture fixture;
    // Two screens side by side, each with its full area, a lower usable area and its pixel scale.
    // The pointer at x 2000 lies on the right one, which spans 1440 to 3360.
    fixture.windows.setScreens({{1, "left", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2},
                                {2, "right", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}, 1}});
    fixture.windows.setMouseLocation({2000, 500});
    fixture.makeReady();
    fixture.controller->presentWindow();
    // The window is 760 by 472, so half of it is 380 by 236. The right screen's usable area is
    // 1920 by 1050, with its centre at 1440 + 960 = 2400 and 525, which gives the corner 2020,
    // 289. The full height of 1080 would put the centre at 540 instead.
    EXPECT_EQ(fixture.window().frame().x, 1440 + 960 - 380);
    EXPECT_EQ(fixture.window().frame().y, 525 - 236);
    fixture.pump();
    // The front application is read for the scheduled push, after the window was shown and
    // activated.
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"visible", "activate", "workflowContext"}));
    EXPECT_EQ(fixture.newPushes(), 1u);
}

TEST(SettingsWindowControllerTest, TheCoverFadesOnReadyOrAfterTheNavigationAndStaysHidden) {
    SettingsFixture fixture;
    fixture.make();
    EXPECT_TRUE(fixture.page().loadingCover().visible);
    EXPECT_EQ(fixture.page().loadingCover().title, "Kestrova");
    // Without "ready" there is no push to wait for, so the window and its cover show at once.
    fixture.controller->showWindow();
    EXPECT_TRUE(fixture.controller->isLoadingIndicatorAnimating());

    // A page that never says "ready": hidden 0.15 + 0.18 s after the navigation finished.
    fixture.page().finishNavigation();
    fixture.advance(0.15);
    // The alpha already reports the end of the fade, while the cover itself stays until the 0.18 s
    // have passed.
    EXPECT_EQ(fixture.controller->loadingViewAlpha(), 0);
    EXPECT_TRUE(fixture.controller->isLoadingViewVisible());
    // 0.15 + 0.17 = 0.32 s, just before the end at 0.33 s.
    fixture.advance(0.17);
    EXPECT_TRUE(fixture.controller->isLoadingViewVisible());
    fixture.advance(0.01);
    EXPECT_FALSE(fixture.controller->isLoadingViewVisible());
    EXPECT_FALSE(fixture.controller->isLoadingIndicatorAnimating());
    EXPECT_FALSE(fixture.page().loadingCover().visible);

    const std::vector<std::string> lines = fixture.console->outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[SettingsWeb] navigation finished mode=inlineHTML"), lines.end());

    // Ready, then a finished navigation 0.05 s later: hidden 0.18 s after ready and never shown again.
    SettingsFixture both;
    both.make();
    both.page().postMessage({{"type", "ready"}});
    both.pump();
    both.advance(0.05);
    both.page().finishNavigation();
    // 0.05 + 0.13 = 0.18 s after "ready". The wait that follows a finished navigation would end at
    // 0.05 + 0.15 = 0.20 s; the further second shows that it does not bring the cover back.
    both.advance(0.13);
    EXPECT_FALSE(both.controller->isLoadingViewVisible());
    both.advance(1);
    EXPECT_FALSE(both.page().loadingCover().visible);
}

// The cover shows the overlay's dot-matrix indicator: frames drawn here at the window's pixel scale, following the
// wave from the top-left dot to the bottom-right one, until the cover goes.
TEST(SettingsWindowControllerTest, TheCoverGetsTheDotMatrixIndicatorFrameByFrameUntilItHides) {
    SettingsFixture fixture;
    fixture.make();
    // Built at launch and hidden: no frames and no redraw timer until the window is on screen.
    EXPECT_FALSE(fixture.page().loadingIndicatorFrame());
    fixture.advance(1);
    EXPECT_EQ(fixture.page().loadingIndicatorFrameCount(), 0);
    EXPECT_FALSE(fixture.controller->isLoadingIndicatorAnimating());
    fixture.controller->showWindow();
    // A dot's centre in frame pixels, for the grid's columns and rows from the top left.
    const auto dot = [](const drawing::Image& frame, int column, int row) {
        // Centres in points on a 12-point square, 4.9 apart. Multiplied by the frame's scale and
        // cut to whole pixels they give 1, 6 and 10 at scale 1, and 2, 12 and 21 at scale 2.
        const double centre[] = {1.1, 6.0, 10.9};
        return frame.pixel(static_cast<int>(centre[column] * frame.scale()),
                           static_cast<int>(centre[row] * frame.scale()));
    };

    // Drawn as soon as the cover shows: the wave is leaving the bottom-right dot; the top-left one is dark.
    const auto first = fixture.page().loadingIndicatorFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pixelWidth(), 12);
    EXPECT_GT(dot(*first, 2, 2).alpha, 0.8);
    EXPECT_EQ(dot(*first, 0, 0).alpha, 0);
    // 0.1 s later it has reached the top-left dot; frames follow the window's pixel scale.
    fixture.window().setScreen(ScreenInfo{1, "retina", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2});
    fixture.advance(0.11);
    const auto later = fixture.page().loadingIndicatorFrame();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->pixelWidth(), 24);
    EXPECT_EQ(later->pixelHeight(), 24);
    EXPECT_GT(dot(*later, 0, 0).alpha, 0.8);
    const int framesSoFar = fixture.page().loadingIndicatorFrameCount();
    fixture.advance(1);
    // A lower bound for one simulated second, so the exact redraw rate is not fixed here.
    EXPECT_GE(fixture.page().loadingIndicatorFrameCount() - framesSoFar, 25);

    // Reduced motion: all nine dots at one still brightness.
    fixture.reduceMotion = true;
    // One redraw is enough, because the flag is read through the fixture's lambda while the
    // indicator runs.
    fixture.advance(1.0 / 30);
    const auto still = fixture.page().loadingIndicatorFrame();
    ASSERT_TRUE(still);
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) EXPECT_NEAR(dot(*still, column, row).alpha, 0.306, 0.02);
    }

    // The window closed while the page loads: the indicator stops until the window shows again.
    fixture.window().close();
    // Closing stops the drawing but does not end the loading: the cover is still due, so the next
    // showWindow() starts the frames again.
    EXPECT_FALSE(fixture.controller->isLoadingIndicatorAnimating());
    EXPECT_FALSE(fixture.page().loadingIndicatorFrame());
    fixture.controller->showWindow();
    EXPECT_TRUE(fixture.controller->isLoadingIndicatorAnimating());
    EXPECT_TRUE(fixture.page().loadingIndicatorFrame());

    // Hidden: the indicator stops, its place is emptied and no more frames come.
    fixture.page().finishNavigation();
    fixture.advance(0.15 + 0.18);
    EXPECT_FALSE(fixture.controller->isLoadingViewVisible());
    EXPECT_FALSE(fixture.page().loadingIndicatorFrame());
    const int framesAtHide = fixture.page().loadingIndicatorFrameCount();
    fixture.advance(1);
    EXPECT_EQ(fixture.page().loadingIndicatorFrameCount(), framesAtHide);
}

TEST(SettingsWindowControllerTest, AnEndedWebContentProcessResetsReadinessShowsTheCoverAndReloads) {
    SettingsFixture fixture;
    fixture.makeReady();
    // Lets the first cover fade out, so a cover seen later has to come from the ended process.
    fixture.advance(1);
    EXPECT_FALSE(fixture.controller->isLoadingViewVisible());
    fixture.page().terminateWebContent();
    EXPECT_FALSE(fixture.controller->isWebViewReady());
    EXPECT_TRUE(fixture.controller->isLoadingViewVisible());
    EXPECT_TRUE(fixture.page().loadingCover().visible);
    EXPECT_EQ(fixture.page().loadedHTML().size(), 2u);
    // The page is no longer ready, so this request is dropped; the one push further down comes
    // from the new "ready".
    fixture.controller->scheduleStateUpdate(true);
    fixture.pump();
    EXPECT_EQ(fixture.newPushes(), 0u);
    fixture.post({{"type", "ready"}});
    EXPECT_EQ(fixture.newPushes(), 1u);
    fixture.advance(0.2);
    EXPECT_FALSE(fixture.controller->isLoadingViewVisible());
}

TEST(SettingsWindowControllerTest, OnlyTheInitialLoadNavigatesAndLinksOpenInTheBrowserWhenTheirSchemeMayOpen) {
    SettingsFixture fixture;
    fixture.make();
    EXPECT_EQ(fixture.page().navigate({"about:blank", true, true}), WebNavigationPolicy::allow);
    EXPECT_EQ(fixture.page().navigate({"https://example.com/help", true, false}), WebNavigationPolicy::cancel);
    EXPECT_EQ(fixture.page().navigate({"file:///etc/passwd", true, false}), WebNavigationPolicy::cancel);
    EXPECT_EQ(fixture.page().navigate({"https://frame.example/", false, true}), WebNavigationPolicy::cancel);
    // Cancelling and opening are separate decisions: the three addresses after the first are all
    // cancelled, but the file address is not handed to the browser.
    EXPECT_EQ(fixture.openedURLs, (std::vector<std::string>{"https://example.com/help", "https://frame.example/"}));
}

TEST(SettingsWindowControllerTest, TheTopStripWithoutItsLeftmost84PointsDragsTheWindow) {
    struct Case {
        WindowPoint point;
        bool drags;
    };
    // y counts upward from the bottom of the 472-point content, so the strip is the top 60 points,
    // from 412 up, and it starts at x 84. The first four points sit on either side of those two
    // edges; x 759 is the last column of the 760-point width.
    const std::vector<Case> cases{
        {{83, 471}, false}, {{84, 471}, true}, {{300, 412}, true}, {{300, 411}, false}, {{759, 450}, true},
    };
    SettingsFixture fixture;
    fixture.make();
    for (const Case& test : cases) {
        EXPECT_EQ(fixture.window().mouseDown(test.point), test.drags) << test.point.x << "," << test.point.y;
    }
}

TEST(SettingsWindowControllerTest, RefreshStateKeepsAHandPickedWorkflowWhileThePageRefreshReplacesIt) {
    SettingsFixture fixture;
    fixture.frontContext = VoiceRewriteContext(std::nullopt, "Slack", "com.tinyspeck.slackmacgap", std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, false, {});
    fixture.makeReady();
    EXPECT_EQ(fixture.lastState()["selectedWorkflow"], "work-chat");
    fixture.post({{"type", "setWorkflow"}, {"workflow", "email-reply"}});
    // The window is hidden here, so this refresh does not read the front application and the
    // choice stays.
    fixture.controller->refreshState();
    fixture.pump();
    EXPECT_EQ(fixture.lastState()["selectedWorkflow"], "email-reply");
    // Row 3 is work-chat: the match with the front application stays marked there while another
    // workflow is selected.
    EXPECT_EQ(fixture.lastState()["workflows"][3]["isCurrentMatch"], true);
    // The page's own request does read the front application again, which puts the detected
    // workflow in place of the chosen one.
    fixture.post({{"type", "refresh"}});
    EXPECT_EQ(fixture.lastState()["selectedWorkflow"], "work-chat");
}

// Dictations refresh the state while the window is hidden (it is built before it is first shown): the page still
// gets the new state, but the front field is not read for it; presenting the window reads the front field then.
TEST(SettingsWindowControllerTest, RefreshStateReadsTheFrontFieldOnlyForAVisibleWindow) {
    SettingsFixture fixture;
    fixture.makeReady();
    EXPECT_EQ(fixture.lastState()["selectedWorkflow"], "general");
    fixture.calls.clear();
    // Called for its side effect: pushes up to here no longer count.
    fixture.newPushes();
    // Changed after the page became ready, so the controller can learn of it just by asking the
    // provider again.
    fixture.frontContext = VoiceRewriteContext(std::nullopt, "Slack", "com.tinyspeck.slackmacgap", std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, false, {});
    fixture.controller->refreshState();
    fixture.pump();
    EXPECT_GE(fixture.newPushes(), 1u) << "the hidden page still gets the state";
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "workflowContext"), 0);

    fixture.controller->presentWindow();
    fixture.pump();
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "workflowContext"), 1);
    EXPECT_EQ(fixture.lastState()["selectedWorkflow"], "work-chat") << "the window shows the field in front now";

    fixture.calls.clear();
    // The window is visible now, so the same refreshState() does read the front application; the
    // provider returns an empty context, which leads back to "general".
    fixture.frontContext.reset();
    fixture.controller->refreshState();
    fixture.pump();
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "workflowContext"), 1);
    EXPECT_EQ(fixture.lastState()["selectedWorkflow"], "general");
}

} // namespace
} // namespace kestrova::testing
