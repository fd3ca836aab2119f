/*
 * Drives the overlay host through contextual results and permission notices on a simulated
 * display, and checks what the user sees and what leaves the overlay: callbacks, pasteboard writes
 * and opened URLs. Nothing happens in real time: a test calls the controller, moves the fixture's
 * queue forward, then reads the published state. Clicks are reported through the display and
 * handled when the queue next runs, so a click has no effect until the queue is run or advanced.
 * Presses on buttons and links go straight to the root view, so they need no wait for the window
 * to accept the mouse.
 */
#include <functional>

#include "OverlayHostFixture.h"

#include "KestrovaHost/Settings/SystemPermissionRequester.h"

namespace kestrova::testing {
namespace {

const ScreenRect anchor{600, 500, 200, 20};

TEST_F(OverlayHostFixture, OutsideClickHidesTheResultAndNotifiesOnceAfterTheFade) {
    makeOverlay(true);
    int hiddenCalls = 0;
    overlay->setOnContextualResultHidden([&] { ++hiddenCalls; });
    overlay->showContextualResult("  The answer is at https://example.com/docs.  \n", anchor);
    EXPECT_EQ(state().result->text, "The answer is at https://example.com/docs.");
    // A range is start and length: "The answer is at " is 17 characters after trimming, and the
    // URL is 24 long, so the full stop after it stays outside the link.
    EXPECT_EQ(state().result->linkRanges, (std::vector<RealtimeTranscriptSnapshot::LinkRange>{{17, 24}}));
    EXPECT_EQ(state().transcript->displayMode, RealtimeTranscriptSnapshot::DisplayMode::resultText);
    EXPECT_EQ(overlay->currentVisualSize(), (ScreenSize{420, 90}));

    // Within the first 0.28 s clicks pass through and dismiss nothing.
    queue.advance(0.1);
    display->click({10, 10});
    queue.runUntilIdle();
    EXPECT_TRUE(overlay->isVisible());
    // Brings the total to 0.3 s, just past the 0.28 s hand-off, so the monitor must now be
    // installed.
    queue.advance(0.2);
    ASSERT_TRUE(overlay->hasOutsideClickMonitor());

    const ScreenRect surface = panel().frame();
    display->click({surface.midX(), surface.midY()}, MouseMonitorScope::local); // inside
    queue.runUntilIdle();
    EXPECT_TRUE(overlay->isVisible());

    display->click({10, 10}); // in another application
    queue.runUntilIdle();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(overlay->hasOutsideClickMonitor());
    EXPECT_EQ(hiddenCalls, 0); // not before the fade ends
    // Longer than the 0.16 s fade, whose end is what runs the callback and clears the scene.
    queue.advance(0.2);
    EXPECT_EQ(hiddenCalls, 1);
    EXPECT_EQ(state().scene, OverlayScene::hidden);
    // The monitor went with the result, so a further click must not raise the count.
    display->click({10, 10});
    queue.advance(1);
    EXPECT_EQ(hiddenCalls, 1);
}

// A click reported by the monitors of one appearance is handled a moment later; by then a newer scene may be on
// screen, still in its first 0.28 s, which no click may dismiss.
TEST_F(OverlayHostFixture, AClickReportedBeforeANewerSceneDoesNotDismissIt) {
    struct Case {
        const char* name;
        std::function<void(VoiceOverlayHostController&)> showNext;
        OverlayScene expectedScene;
    };
    // The pair covers a replacement by the same kind of scene and by another kind, so comparing
    // scene kinds alone could not tell a stale click from a current one.
    const std::vector<Case> cases = {
        {"newer result", [](VoiceOverlayHostController& o) { o.showContextualResult("Second answer", anchor); },
         OverlayScene::contextualResult},
        {"notice after a result",
         [](VoiceOverlayHostController& o) {
             o.showPermissionNotice({"Open Settings", "Accessibility needed", "Allow access to insert text."});
         },
         OverlayScene::permissionNotice},
    };
    for (const auto& c : cases) {
        makeOverlay(true);
        int hiddenCalls = 0;
        overlay->setOnContextualResultHidden([&] { ++hiddenCalls; });
        overlay->showContextualResult("First answer", anchor);
        queue.advance(0.3);
        ASSERT_TRUE(overlay->hasOutsideClickMonitor()) << c.name;
        display->click({10, 10}); // reported now, handled once the main queue runs
        c.showNext(*overlay);
        queue.runUntilIdle();
        EXPECT_TRUE(overlay->isVisible()) << c.name;
        EXPECT_EQ(state().scene, c.expectedScene) << c.name;
        // Takes the newer scene past its own 0.28 s as well, so the old click must have been
        // dropped and not merely put off. Being replaced does not count as hidden, hence no
        // callback.
        queue.advance(1);
        EXPECT_TRUE(overlay->isVisible()) << c.name;
        EXPECT_EQ(hiddenCalls, 0) << c.name;
        // The newer scene is dismissed by a click of its own once it became interactive.
        display->click({10, 10});
        queue.advance(0.5);
        EXPECT_FALSE(overlay->isVisible()) << c.name;
    }
}

TEST_F(OverlayHostFixture, OtherHidesOfAResultDoNotNotify) {
    makeOverlay(true);
    int hiddenCalls = 0;
    overlay->setOnContextualResultHidden([&] { ++hiddenCalls; });
    overlay->showContextualResult("Answer", anchor);
    queue.advance(0.3);
    overlay->hideRecordingOverlay();
    // Lets the fade finish, since a notification would come at its end and be missed by an earlier
    // check.
    queue.advance(1);
    overlay->showContextualResult("Answer", anchor);
    queue.advance(0.3);
    overlay->reset();
    queue.advance(1);
    EXPECT_EQ(hiddenCalls, 0);
}

TEST_F(OverlayHostFixture, PermissionNoticeOpensTheAccessibilityPaneAndDismissesWithoutNotifying) {
    makeOverlay(true);
    int hiddenCalls = 0;
    overlay->setOnContextualResultHidden([&] { ++hiddenCalls; });
    const VoicePermissionGuidance guidance{"Open Settings", "Accessibility needed", "Allow access to insert text."};
    overlay->showPermissionNotice(guidance);
    // The guidance lists the button label first, while the model lists title, message and then
    // button label.
    EXPECT_EQ(state().permissionNotice,
              (OverlayPermissionNoticeModel{"Accessibility needed", "Allow access to insert text.", "Open Settings"}));
    EXPECT_EQ(overlay->currentVisualSize(), (ScreenSize{420, 116}));
    queue.advance(0.3);
    display->click({5, 800});
    queue.advance(0.5);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(hiddenCalls, 0);

    // The button: the older pane form first, then the newer one when the first does not open.
    opener->acceptURL(SystemPermissionRequester::accessibilityPrivacyPaneURLs()[1]);
    overlay->showPermissionNotice(guidance);
    overlay->rootView().pressPermissionAction();
    // The opener accepts just the second URL, so the first request fails and the next is tried.
    // The requested list shows the order of attempts, the opened list the one that worked.
    EXPECT_EQ(opener->requestedURLs(), SystemPermissionRequester::accessibilityPrivacyPaneURLs());
    EXPECT_EQ(opener->openedURLs(), std::vector<std::string>{SystemPermissionRequester::accessibilityPrivacyPaneURLs()[1]});
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(OverlayHostFixture, CopyConfirmsForNineTenthsOfASecondAfterTheLastCopy) {
    makeOverlay();
    overlay->showContextualResult("Copy me", std::nullopt);
    overlay->rootView().pressCopyResult();
    EXPECT_EQ(pasteboard, std::vector<std::string>{"Copy me"});
    EXPECT_TRUE(state().result->isCopyConfirmed);
    queue.advance(0.5);
    overlay->rootView().pressCopyResult();
    // Now 1.0 s after the first copy, whose 0.9 s ended at 0.9 s. The second copy, made at 0.5 s,
    // moved the end to 1.4 s, so the checks at 1.39 s and 1.41 s lie on either side of it.
    queue.advance(0.5);
    EXPECT_TRUE(state().result->isCopyConfirmed);
    queue.advance(0.39);
    EXPECT_TRUE(state().result->isCopyConfirmed);
    queue.advance(0.02);
    EXPECT_FALSE(state().result->isCopyConfirmed);
    EXPECT_EQ(pasteboard.size(), 2u);

    // A copy the pasteboard refused is not confirmed.
    pasteboardAccepts = false;
    overlay->rootView().pressCopyResult();
    EXPECT_FALSE(state().result->isCopyConfirmed);

    // A blank answer shows empty text and copies nothing.
    pasteboardAccepts = true;
    // The pasteboard accepts again, so the unchanged count of two shows that the overlay itself
    // does not offer empty text.
    overlay->showContextualResult(" \n\t ", std::nullopt);
    EXPECT_EQ(state().result->text, "");
    overlay->rootView().pressCopyResult();
    EXPECT_EQ(pasteboard.size(), 2u);
}

TEST_F(OverlayHostFixture, OnlyWebAndMailLinksOpen) {
    makeOverlay();
    opener->acceptURL("https://example.com/a");
    opener->acceptURL("mailto:ann@example.com");
    overlay->showContextualResult("see https://example.com/a", std::nullopt);
    for (const char* url : {"https://example.com/a", "mailto:ann@example.com", "javascript:alert(1)",
                            "file:///etc/passwd", "x-apple.systempreferences:x"}) {
        // What counts is the scheme, not whether the link occurs in the answer: the mail address
        // is not in the shown text and still opens.
        overlay->rootView().openResultLink(url);
    }
    // Checks the requests and not the opened URLs, so a forbidden scheme must be stopped before it
    // reaches the opener.
    EXPECT_EQ(opener->requestedURLs(), (std::vector<std::string>{"https://example.com/a", "mailto:ann@example.com"}));
    EXPECT_EQ(state().scene, OverlayScene::contextualResult); // opening a link leaves the overlay as it is
}

TEST_F(OverlayHostFixture, LongResultsAreCappedAtTheTallestResultPanel) {
    makeOverlay();
    // At 47 characters to a line this makes 20 lines. The panel stops at 300 points, 238 of them
    // for text, and the remainder has to be reached by overflow.
    overlay->showContextualResult(std::string(47 * 20, 'r'), std::nullopt);
    EXPECT_TRUE(state().transcriptLayout->isOverflowing);
    EXPECT_EQ(state().transcriptLayout->visibleHeight, 238);
    EXPECT_EQ(overlay->currentVisualSize(), (ScreenSize{420, 300}));
}

} // namespace
} // namespace kestrova::testing
