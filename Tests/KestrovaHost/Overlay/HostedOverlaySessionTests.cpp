/*
 * Runs whole overlay sessions against a simulated display, queue and clock, checking placement,
 * resizing, window mode, fades, pending hides and diagnostics. Shows and realtime events go into
 * the controller, which updates the store's state and the panel's frame; the tests read both back,
 * along with redraw counts, log records and signposts. Time passes when a test advances the queue,
 * and many checks sit a millisecond or two on either side of a deadline. With makeOverlay(true)
 * the panel goes on screen and fades; otherwise it is simulated and hides at once, so tests about
 * fades and real pointer clicks need the former.
 */
#include <cmath>

#include "OverlayHostFixture.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"

namespace kestrova::testing {
namespace {

using Event = VoiceRealtimeEvent;

TEST_F(OverlayHostFixture, ScriptedDictationBatchesNotificationsPlacesTheStageAndWritesOneSummary) {
    makeOverlay();
    overlay->showOverlay(std::nullopt);
    overlay->setDiagnosticSessionID("dictation-1");
    EXPECT_EQ(redraws(), 1);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->lastAppliedPanelFrame(), (ScreenRect{510, 8, 420, 300}));

    overlay->apply(Event::sessionStarted());
    EXPECT_EQ(redraws(), 2); // a fresh waveform snapshot
    // Fifty steps of 0.02 s make the one second that the summary later reports as about 1000 ms.
    // The levels repeat every five steps, so it is not a new level that causes each redraw.
    for (int i = 0; i < 50; ++i) {
        queue.advance(0.02);
        overlay->apply(Event::audioLevelUpdated(0.2 + 0.01 * (i % 5)));
    }
    EXPECT_EQ(redraws(), 52); // each level a new activity time: one notification each
    EXPECT_TRUE(state().waveform->isSpeaking);

    overlay->apply(Event::partialTranscript("你好", false));
    overlay->apply(Event::partialTranscript("你好", true)); // equal to what is shown: skipped
    overlay->apply(Event::partialTranscript("你好世", false));
    overlay->apply(Event::latencyUpdated(120));
    overlay->apply(Event::finalTranscript("你好世界"));
    // Three more than 52: two differing partials and the final text. The repeated partial and the
    // latency update add none, and the transcript's revision counts the same three changes.
    EXPECT_EQ(redraws(), 55);
    EXPECT_EQ(state().scene, OverlayScene::expandedLiveTranscript);
    EXPECT_EQ(state().transcript->fullText(), "你好世界");
    EXPECT_EQ(state().transcript->revision, 3);
    EXPECT_EQ(overlay->store()->visualSize(), (ScreenSize{420, 102}));

    overlay->hideRecordingOverlay();
    EXPECT_EQ(redraws(), 56);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(state().scene, OverlayScene::hidden);
    // The stage never moved: at the screen's bottom its frame does not depend on the panel's size.
    ASSERT_EQ(panel().frameChanges().size(), 1u);
    EXPECT_EQ(panel().frameChanges()[0].frame, (ScreenRect{510, 8, 420, 300}));

    // Taken after the hide, because the summary is written as part of it.
    const auto lines = records();
    int summaries = 0;
    std::size_t summaryAt = 0;
    std::size_t lastHideAt = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& record = lines[i];
        EXPECT_EQ(record.at("overlayImplementation"), "hosted");
        const auto event = record.at("event").get<std::string>();
        if (event == "session_summary") {
            ++summaries;
            summaryAt = i;
            EXPECT_EQ(record.at("waveformLevelUpdateCount"), 50);
            EXPECT_EQ(record.at("redundantPartialSkipCount"), 1);
            EXPECT_EQ(record.at("panelFrameApplyCount"), 1);
            EXPECT_EQ(record.at("details"), "reason=hide");
            EXPECT_EQ(record.at("sessionID"), "dictation-1");
            EXPECT_NEAR(record.at("latencyMs").get<double>(), 1000, 1);
        } else {
            // The counters belong to the summary alone, which keeps the other records small and
            // the totals from being counted twice.
            EXPECT_FALSE(record.contains("waveformLevelUpdateCount")) << event;
        }
        if (event == "hide") lastHideAt = i;
    }
    EXPECT_EQ(summaries, 1);
    // The summary comes before the hide record, so the hide closes the session's log.
    EXPECT_LT(summaryAt, lastHideAt);
    EXPECT_EQ(lines.back().at("event"), "hide");
    const auto names = eventNames();
    EXPECT_EQ(names.front(), "showOverlay");
    EXPECT_EQ(std::count(names.begin(), names.end(), "first_expanded_live_transcript"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "diagnosticSessionAttached"), 1);
    // Signposts carry the same names, but not the log-only records.
    EXPECT_EQ(std::count(signposts.begin(), signposts.end(), "hide"), 1);
    // The summary is a log-only record, so it must be missing here although it was found among the
    // log lines above.
    EXPECT_EQ(std::count(signposts.begin(), signposts.end(), "session_summary"), 0);
}

TEST_F(OverlayHostFixture, PlacementFollowsTheStrategyOfEachShow) {
    // Each screen has its full frame first and then its visible frame, and placement works from
    // the visible one. The third has no number and so cannot be named as a preferred screen.
    display->setScreens({ScreenInfo{1, "Built-in", {0, 0, 1440, 900}, {0, 0, 1440, 875}},
                         ScreenInfo{2, "Studio", {1440, 0, 1920, 1080}, {1440, 40, 1920, 1015}},
                         ScreenInfo{std::nullopt, "Unnumbered", {-800, 0, 800, 600}, {-800, 0, 800, 600}}});
    makeOverlay();
    display->moveMouse({100, 100});

    // The ID is trimmed to "2" before it is matched. The pointer is on screen 1, so landing on
    // screen 2 shows that the preference wins.
    overlay->setPreferredScreenID("  2\n");
    overlay->showOverlay(std::nullopt);
    // Centred in the visible frame: 1440 + (1920 - 420) / 2 = 2190. The bottom edge is 8 points
    // above the visible bottom at 40, giving 48.
    EXPECT_EQ(overlay->lastAppliedPanelFrame(), (ScreenRect{2190, 48, 420, 300}));
    EXPECT_EQ(overlay->currentAnchorStrategy(), OverlayAnchorStrategy::screenBottom(std::string("2")));
    overlay->setPreferredScreenID("");
    EXPECT_FALSE(overlay->preferredScreenID());

    // Next to an anchor: the capsule's top edge 12 points below the anchor, centred on it.
    overlay->showOverlay(ScreenRect{700, 500, 40, 20});
    // The anchor's centre is 720, less half the stage's 420 gives 510. The capsule's top is at 500
    // - 12 = 488 and it is 48 high, so its bottom, which is also the stage's bottom, is at 440.
    EXPECT_EQ(overlay->lastAppliedPanelFrame(), (ScreenRect{510, 440, 420, 300}));

    // A message replacing a mouse-following capsule stays at the pointer's last place unless anchored.
    display->moveMouse({300, 600});
    overlay->showMouseFollowingOverlay();
    EXPECT_TRUE(overlay->isFollowingMouse());
    display->moveMouse({400, 620});
    // One step of the 60 Hz pointer polling; the extra microsecond keeps rounding from leaving the
    // step just out of reach.
    queue.advance(1.0 / 60 + 1e-6);
    EXPECT_EQ(overlay->currentAnchorRect(), (ScreenRect{400, 620, 0, 0}));
    // With no anchor given, the message takes the pointer's last place as an empty rectangle and
    // stops following. The next call shows that an explicit anchor takes precedence.
    overlay->showStatus("Saved", false, 3, std::nullopt);
    EXPECT_FALSE(overlay->isFollowingMouse());
    EXPECT_EQ(overlay->currentAnchorStrategy(), OverlayAnchorStrategy::anchoredRect({400, 620, 0, 0}));
    overlay->showStatus("Saved", false, 3, ScreenRect{900, 300, 10, 10});
    EXPECT_EQ(overlay->currentAnchorStrategy(), OverlayAnchorStrategy::anchoredRect({900, 300, 10, 10}));

    // Unnumbered screens are not offered.
    EXPECT_EQ(overlay->screenDescriptor(ScreenRect{-400, 100, 1, 1}), std::nullopt);
    // Non-finite anchors count as zero rather than reaching the window.
    overlay->showOverlay(ScreenRect{std::nan(""), 5, INFINITY, 1});
    EXPECT_TRUE(std::isfinite(overlay->lastAppliedPanelFrame()->x));
}

TEST_F(OverlayHostFixture, NonFiniteScreensAndPointerNeverReachTheWindow) {
    // Set up by hand because the screens and the pointer must come from functions that return NaN
    // and infinity. The lambdas copy the value, since the controller calls them after they have
    // been handed over.
    VoiceOverlayHostServices services;
    services.mainQueue = &queue;
    services.display = display;
    services.textMeasurer = std::make_shared<FixedAdvanceTextMeasurer>();
    services.clock = &clock;
    services.diagnosticsLogger = &logger;
    const double nan = std::nan("");
    overlay = VoiceOverlayHostController::create(
        services,
        [nan] { return std::vector<OverlayScreenDescriptor>{{"7", "Odd", {nan, 0, 1440, 900}, {0, nan, INFINITY, 875}}}; },
        [nan] { return ScreenPoint{nan, -INFINITY}; }, {}, {}, false);
    // Goes through three ways of placing the panel in turn: at the screen's bottom, following the
    // pointer for about six polling steps, and as a status message.
    overlay->showOverlay(std::nullopt);
    overlay->showMouseFollowingOverlay();
    queue.advance(0.1);
    overlay->showStatus("x", false, 5, std::nullopt);
    for (const auto& change : panel().frameChanges()) {
        EXPECT_TRUE(std::isfinite(change.frame.x) && std::isfinite(change.frame.y));
    }
    // JSON has no form for NaN or infinity, so the width has to be a real number in each record.
    for (const auto& record : records()) {
        EXPECT_TRUE(record.at("visualWidth").is_number()) << record.dump();
    }
}

TEST_F(OverlayHostFixture, TheWaveformEngineFollowsTheReduceMotionSetting) {
    makeOverlay();
    EXPECT_FALSE(overlay->waveformAnimationEngine()->reducesMotion());
    // The setting changes while the controller is alive and with nothing shown; the engine must
    // pick it up without being created again.
    display->setPrefersReducedMotion(true);
    EXPECT_TRUE(overlay->waveformAnimationEngine()->reducesMotion());
    EXPECT_EQ(overlay->waveformAnimationEngine()->amplitudeSmoother().attackBlend, 0.48);
    EXPECT_EQ(overlay->waveformAnimationEngine()->motionSmoother().releaseBlend, 0.4);
}

TEST_F(OverlayHostFixture, MouseFollowingMovesOnlyWhenThePointerMoves) {
    makeOverlay();
    display->moveMouse({700, 400});
    overlay->showMouseFollowingOverlay();
    queue.advance(0.1);
    // A copy, so that the later counts can be compared with it.
    const auto counters = overlay->diagnosticCounters();
    queue.advance(1.0);
    EXPECT_EQ(overlay->diagnosticCounters().panelFrameApplyCount, counters.panelFrameApplyCount);
    // Polling goes on while the pointer rests, about 60 times in the second. Each step finds the
    // same frame and counts as a no-op instead of moving the window.
    EXPECT_NEAR(overlay->diagnosticCounters().panelFrameNoopCount - counters.panelFrameNoopCount, 60, 1);
    display->moveMouse({720, 400});
    queue.advance(1.0 / 60 + 1e-6);
    EXPECT_EQ(overlay->diagnosticCounters().mouseFollowFrameApplyCount, counters.mouseFollowFrameApplyCount + 1);
    // The stage is 420 wide and centred on the pointer, so its left edge is 210 points to the
    // left.
    EXPECT_EQ(overlay->lastAppliedPanelFrame()->x, 720 - 210);
    EXPECT_EQ(std::count(signposts.begin(), signposts.end(), "mouseFollowStarted"), 1);
    overlay->hideRecordingOverlay();
    EXPECT_FALSE(overlay->isFollowingMouse());
    // Past the scene view's 0.2 s hide fade, whose clean-up is the last delayed step.
    queue.advance(0.3);
    // An empty queue shows that the polling timer ended with the hide and does not keep waking the
    // app.
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(OverlayHostFixture, StatusGrowingAtTheScreenBottomDoesNotMoveTheWindow) {
    makeOverlay();
    overlay->showOverlay(std::nullopt);
    overlay->showStatus(std::string(15, 'x'), false, 5, std::nullopt); // 120 points of text: 156 wide
    EXPECT_EQ(overlay->currentVisualSize(), (ScreenSize{156, 48}));
    // The capsule grows from 146 to 156 points inside a stage that stays 420 by 300, so the window
    // needs no second frame. The change still shows up as one size record.
    EXPECT_EQ(panel().frameChanges().size(), 1u);
    int sizeEvents = 0;
    for (const auto& record : records()) {
        if (record.at("event") == "panelSizeChanged") {
            ++sizeEvents;
            EXPECT_EQ(record.at("details"), "scene=status from=146x48 to=156x48");
        }
    }
    EXPECT_EQ(sizeEvents, 1);
}

TEST_F(OverlayHostFixture, TranscriptResizesAreThrottledExceptOverflowAndNeverShrinkUnforced) {
    makeOverlay();
    overlay->showOverlay(std::nullopt);
    // Heights grow by 18 points a line here: 102, 120, 138. The text measurer gives 47 characters
    // to a line, so 50 characters take two lines and 100 take three.
    overlay->apply(Event::partialTranscript("short", false));
    EXPECT_EQ(overlay->store()->visualSize().height, 102); // one line, forced on entering the scene
    queue.advance(0.2);
    overlay->apply(Event::partialTranscript(std::string(50, 'a'), false)); // two lines, last resize 0.2 s ago
    EXPECT_EQ(overlay->store()->visualSize().height, 120);
    queue.advance(0.05);
    // Only 0.05 s after the last resize, so the new height is put off. The text itself is not held
    // back; just the resize waits, until 0.125 s after the previous one. The two checks below fall
    // at 0.124 s and 0.126 s.
    overlay->apply(Event::partialTranscript(std::string(100, 'a'), false)); // three lines within 0.1 s
    EXPECT_EQ(overlay->store()->visualSize().height, 120);
    queue.advance(0.074);
    EXPECT_EQ(overlay->store()->visualSize().height, 120);
    queue.advance(0.002);
    EXPECT_EQ(overlay->store()->visualSize().height, 138); // 0.125 s after the previous resize

    // 47 * 5 + 1 = 236 characters spill into a sixth line. This comes about a millisecond after
    // the last resize, yet the height changes at once, because overflow is exempt from the wait.
    overlay->apply(Event::partialTranscript(std::string(47 * 5 + 1, 'a'), false)); // sixth line: overflows
    EXPECT_TRUE(state().transcriptLayout->isOverflowing);
    EXPECT_EQ(overlay->store()->visualSize().height, 180);
    queue.advance(1);
    // A full second has passed, so the throttle cannot be what keeps the height. The layout does
    // follow the shorter text; the panel alone holds its size, so it does not jump while words are
    // being revised.
    overlay->apply(Event::partialTranscript("one line again", false));
    EXPECT_EQ(state().transcriptLayout->lineCount, 1);
    EXPECT_EQ(overlay->store()->visualSize().height, 180); // shrinking waits for a forced resize
}

TEST_F(OverlayHostFixture, RetryBecomesInteractiveOnlyAfterTheHandoff) {
    makeOverlay();
    int presses = 0;
    overlay->showRetryStatus("Connection lost", "Retry", 10, [&] { ++presses; });
    // One millisecond before the 0.28 s hand-off, and the next step takes it one past. Until then
    // the window is the large passive stage and must let the mouse through.
    queue.advance(0.279);
    EXPECT_EQ(overlay->currentWindowMode(), OverlayWindowMode::passiveStage);
    EXPECT_TRUE(panel().ignoresMouseEvents());
    queue.advance(0.002);
    EXPECT_EQ(overlay->currentWindowMode(), OverlayWindowMode::interactiveVisualBounds);
    EXPECT_FALSE(panel().ignoresMouseEvents());
    EXPECT_EQ(overlay->store()->hostSize(), overlay->currentVisualSize());
    EXPECT_EQ(panel().frame().size(), overlay->currentVisualSize()); // cut down to the visible surface
    EXPECT_FALSE(overlay->hasOutsideClickMonitor());                // retries are not dismissed by clicks

    overlay->rootView().pressRetry();
    overlay->rootView().pressRetry();
    // A press does not use up the action; it is dropped when the overlay hides.
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(state().scene, OverlayScene::retry); // the caller decides what happens next
    // Now past the 10 s given to the retry, counted from its show, so the hide has come due.
    queue.advance(10);
    EXPECT_FALSE(overlay->isVisible());
    overlay->rootView().pressRetry(); // the action went with the hide
    EXPECT_EQ(presses, 2);

    // The action scene is replaced after 0.1 s, before its hand-off. The old hand-off must not
    // fire at 0.28 s and make the plain status catch clicks.
    overlay->showActionStatus("Update ready", "Install", 10, [] {});
    queue.advance(0.1);
    overlay->showStatus("Done", false, 10, std::nullopt);
    queue.advance(1);
    EXPECT_EQ(overlay->currentWindowMode(), OverlayWindowMode::passiveStage);
    EXPECT_TRUE(panel().ignoresMouseEvents());
}

TEST_F(OverlayHostFixture, ThePointerPressingAndReleasingOnTheButtonPressesIt) {
    makeOverlay(true); // a window on the display, which the pointer reaches
    display->moveMouse({700, 400});
    int presses = 0;
    overlay->showRetryStatus("Connection lost", "Reconnect", 15, [&] { ++presses; });
    // Where the button is drawn, in screen points (the canvas counts from its top left).
    auto buttonCentre = [&] {
        const RetryScene scene{state().retry, [] {}};
        const ScreenSize visual = overlay->store()->visualSize();
        const drawing::Rect button = scene.body({visual.width, visual.height}).hitRegions.at(0).rect;
        const ScreenRect frame = panel().frame();
        return ScreenPoint{frame.x + (frame.width - visual.width) / 2 + button.midX(),
                           frame.y + visual.height - button.midY()};
    };
    auto click = [&](ScreenPoint at) {
        display->mouseDown(at);
        display->mouseUp(at);
        // Pointer input is handled on the queue, so the count can be read only after this.
        queue.runUntilIdle();
    };

    click(buttonCentre());
    EXPECT_EQ(presses, 0) << "the passive stage lets the click through";
    queue.advance(0.3);
    ASSERT_FALSE(panel().ignoresMouseEvents());
    const ScreenRect frame = panel().frame();
    // Two points in from the left edge: inside the panel, but off the button's hit region.
    click({frame.x + 2, frame.y + frame.height / 2});
    EXPECT_EQ(presses, 0) << "beside the button";
    click(buttonCentre());
    EXPECT_EQ(presses, 1);
    display->mouseUp(buttonCentre()); // a release without a press on the panel
    queue.runUntilIdle();
    EXPECT_EQ(presses, 1);
}

TEST_F(OverlayHostFixture, ShowsDropAPendingHideButANewerTranscriptDoesNot) {
    makeOverlay();
    // The status would hide after 1 s. The loading scene that replaces it has to cancel that hide,
    // so after 2 s it is still there.
    overlay->showStatus("Saved", false, 1, std::nullopt);
    overlay->showLoading("Thinking", std::nullopt);
    queue.advance(2);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_TRUE(overlay->isPresentingLoading());

    overlay->showStatus("Saved", false, 1, std::nullopt);
    // A transcript event changes the scene but is not a show, so the hide set by the status stays
    // due and takes the transcript away after 1 s.
    overlay->apply(Event::partialTranscript("hello", false));
    EXPECT_EQ(state().scene, OverlayScene::expandedLiveTranscript);
    queue.advance(1);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(state().scene, OverlayScene::hidden);
}

TEST_F(OverlayHostFixture, ImmediateAndNonPositiveDelaysHideAtOnce) {
    makeOverlay();
    // NaN compares false with everything, so a plain "delay <= 0" would miss it; it has to be
    // treated as no delay too.
    for (const double delay : {0.0, -1.0, std::nan("")}) {
        overlay->showStatus("Nothing heard", true, delay, std::nullopt);
        EXPECT_FALSE(overlay->isVisible()) << delay;
        EXPECT_EQ(state().scene, OverlayScene::hidden) << delay;
    }
    const auto names = eventNames();
    // Even a message that hides at once is recorded as shown and then hidden, one pair for each
    // delay.
    EXPECT_EQ(std::count(names.begin(), names.end(), "showStatus"), 3);
    EXPECT_EQ(std::count(names.begin(), names.end(), "hide"), 3);
}

TEST_F(OverlayHostFixture, AShowDuringTheFadeOutCancelsTheStaleHideCompletion) {
    makeOverlay(true);
    overlay->showOverlay(std::nullopt);
    EXPECT_TRUE(panel().isOnScreen());
    queue.advance(0.2);
    EXPECT_EQ(panel().contentAlpha(), 1);

    overlay->hideRecordingOverlay();
    EXPECT_FALSE(overlay->isVisible()); // counts as hidden at once
    EXPECT_TRUE(panel().isOnScreen());  // while it fades
    // The fade-out takes 0.16 s, so its completion would fall 0.06 s after the new show. Advancing
    // by 0.3 s goes past that point: a completion still alive would take the loading scene off the
    // screen.
    queue.advance(0.1);
    overlay->showLoading("Thinking", std::nullopt);
    queue.advance(0.3);
    EXPECT_TRUE(panel().isOnScreen());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(state().scene, OverlayScene::loading);
    EXPECT_EQ(panel().contentAlpha(), 1);

    overlay->hideRecordingOverlay();
    // One millisecond short of the fade's end, and the next step goes one past it, so the scene
    // and the window are seen to go together and not before.
    queue.advance(0.159);
    EXPECT_TRUE(panel().isOnScreen());
    EXPECT_EQ(state().scene, OverlayScene::loading); // the store keeps the scene during the fade
    queue.advance(0.002);
    EXPECT_FALSE(panel().isOnScreen());
    EXPECT_EQ(state().scene, OverlayScene::hidden);
}

// The panel is seen from the show on: its content fades in through the fade's steps (not held invisible until the
// fade's end), and fades out likewise before it leaves the screen; a fade that ended leaves no timer behind.
TEST_F(OverlayHostFixture, TheContentFadesInAndOutStepByStep) {
    makeOverlay(true);
    // Steps through a fade that must have begun at the current moment, comparing the alpha with a
    // straight line between the two ends.
    const auto fade = [&](double from, double to) {
        std::vector<double> alphas;
        // Nine steps of 1/60 s make 0.15 s, the last whole step within the 0.16 s fade. The alpha
        // has then covered 0.9375 of the way; a tenth step would be past the end.
        for (int step = 1; step <= 9; ++step) {
            queue.advance(VoiceOverlayHostController::fadeStepInterval);
            alphas.push_back(panel().contentAlpha());
        }
        EXPECT_NEAR(alphas.front(), from + (to - from) * (1.0 / 60.0) / 0.16, 1e-9);
        EXPECT_NEAR(alphas.back(), from + (to - from) * (9.0 / 60.0) / 0.16, 1e-9);
        for (std::size_t i = 1; i < alphas.size(); ++i) {
            // Multiplying by the direction makes one check serve both ways: each step must rise in
            // a fade-in and fall in a fade-out.
            EXPECT_GT((alphas[i] - alphas[i - 1]) * (to - from), 0) << i;
        }
    };
    overlay->showOverlay(std::nullopt);
    EXPECT_EQ(panel().contentAlpha(), 0);
    fade(0, 1);
    queue.advance(0.02);
    EXPECT_EQ(panel().contentAlpha(), 1);
    EXPECT_EQ(queue.pendingCount(), 0u); // the steps stopped with the fade

    overlay->hideRecordingOverlay();
    EXPECT_TRUE(panel().isOnScreen());
    fade(1, 0);
    EXPECT_TRUE(panel().isOnScreen());
    queue.advance(0.02);
    EXPECT_FALSE(panel().isOnScreen());
    EXPECT_EQ(panel().contentAlpha(), 1); // ready for the next show, which starts from 0

    // A show during the fade-out starts its fade-in from 0; the fade-out's steps set nothing more.
    overlay->showOverlay(std::nullopt);
    queue.advance(0.2);
    overlay->hideRecordingOverlay();
    // The fade-out is still running when the loading scene is shown, so both fades would write the
    // alpha if the older one were not stopped.
    queue.advance(0.05);
    overlay->showLoading("Thinking", std::nullopt);
    EXPECT_EQ(panel().contentAlpha(), 0);
    fade(0, 1);
    queue.advance(0.02);
    EXPECT_TRUE(panel().isOnScreen());
    EXPECT_EQ(panel().contentAlpha(), 1);

    // A hide during the fade-in fades out from where the fade-in got to; the fade-in's end sets nothing.
    overlay->hideRecordingOverlay();
    // Clears the loading scene completely, so that the next fade-in starts from a hidden panel.
    queue.advance(0.2);
    overlay->showOverlay(std::nullopt);
    // Three steps are 0.05 s of 0.16 s, so the alpha gets to about 0.31.
    queue.advance(3 * VoiceOverlayHostController::fadeStepInterval);
    const double reached = panel().contentAlpha();
    EXPECT_GT(reached, 0);
    EXPECT_LT(reached, 1);
    overlay->hideRecordingOverlay();
    queue.advance(0.15);
    EXPECT_TRUE(panel().isOnScreen());
    // After 0.15 s about 1/16 of the starting alpha is left, roughly 0.02, against a limit of
    // about 0.04. A fade-out that began at 1 instead would still be at about 0.06 and fail.
    EXPECT_LT(panel().contentAlpha(), reached / 8);
    queue.advance(0.02);
    EXPECT_FALSE(panel().isOnScreen());
    queue.advance(5); // what the hide put off for later (the drawing's memory) has run; nothing repeats
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// A fade cut short (a reset, the controller going) leaves no steps running; simulated windows never fade.
TEST_F(OverlayHostFixture, NoFadeStepsOutliveTheirFade) {
    for (const bool showsSystemWindows : {false, true}) {
        makeOverlay(showsSystemWindows);
        overlay->showOverlay(std::nullopt);
        if (!showsSystemWindows) {
            queue.advance(5);
            EXPECT_EQ(queue.pendingCount(), 0u);
        }
        // Well inside the 0.16 s fade when the window is a real one, so the reset cuts it short.
        // The alpha must still return to 1, or the next use would begin with a half-faded panel.
        queue.advance(0.05);
        overlay->reset();
        queue.advance(5);
        EXPECT_EQ(panel().contentAlpha(), 1) << showsSystemWindows;
        EXPECT_FALSE(panel().isOnScreen()) << showsSystemWindows;
        EXPECT_EQ(queue.pendingCount(), 0u) << showsSystemWindows;

        overlay->showOverlay(std::nullopt);
        queue.advance(0.05);
        // This resets the pointer and so lets the controller go, unlike the controller's own
        // reset() above. Steps still queued would run against an object that no longer exists, so
        // none may be left.
        overlay.reset();
        queue.advance(5);
        EXPECT_EQ(queue.pendingCount(), 0u) << showsSystemWindows;
    }
}

TEST_F(OverlayHostFixture, SimulatedWindowsAndResetAndPreparing) {
    makeOverlay(false);
    overlay->showOverlay(std::nullopt);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_FALSE(panel().isOnScreen()); // no window is ordered on screen
    // The output language, and the palette that follows from it, must outlast the reset.
    overlay->setSessionOutputLanguage(VoiceOutputLanguage::english);
    overlay->reset();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(state().palette, VoiceWaveformPalette::english);
    EXPECT_EQ(overlay->waveformPalette(), VoiceWaveformPalette::english);

    // Preparing settles the anchor and the panel's frame but shows nothing, so the first real show
    // finds its place ready.
    overlay->showPreparing(std::nullopt);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(overlay->currentAnchorStrategy(), OverlayAnchorStrategy::screenBottom(std::string("1")));
    EXPECT_EQ(state().anchorStrategy, overlay->currentAnchorStrategy());
    overlay->showPreparing(ScreenRect{100, 500, 20, 20});
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(overlay->currentAnchorStrategy(), OverlayAnchorStrategy::anchoredRect({100, 500, 20, 20}));
    // The stage may reach past the left edge: the anchor's centre at 110 less 210 gives -100.
    // Vertically, 500 - 12 - 48 gives 440.
    EXPECT_EQ(overlay->lastAppliedPanelFrame(), (ScreenRect{-100, 440, 420, 300}));

    overlay->showStatus("Saved", false, 5, std::nullopt);
    // A late loading message must not bring back a loading scene that has been replaced, so it is
    // ignored outside that scene.
    overlay->updateLoadingMessage("ignored");
    EXPECT_FALSE(state().loading);
    overlay->showLoading("Thinking", std::nullopt);
    overlay->updateLoadingMessage(std::string(30, 'y'));
    EXPECT_EQ(state().loading->message, std::string(30, 'y'));
    // Thirty characters at 8 points each are 240, plus 56 points around the text: the capsule
    // grows with an updated message as well.
    EXPECT_EQ(overlay->currentVisualSize().width, std::ceil(240 + 56.0));

    // Waveform snapshots keep the style of the capsule last shown.
    overlay->showMiniOverlay(std::nullopt);
    // The event carries a level but no style, so the style has to come from the last show. Trying
    // both capsules rules out a fixed default.
    overlay->apply(Event::audioLevelUpdated(0.3));
    EXPECT_EQ(state().waveform->presentationStyle, WaveformPresentationStyle::mini);
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::audioLevelUpdated(0.3));
    EXPECT_EQ(state().waveform->presentationStyle, WaveformPresentationStyle::standard);
}

} // namespace
} // namespace kestrova::testing

namespace kestrova::testing {
namespace {

TEST_F(OverlayHostFixture, AMoveOfTheShownWindowIsAnimatedAlongThePanelCurve) {
    makeOverlay(true);
    overlay->showStatus("Copied", false, 5, ScreenRect{600, 400, 100, 20});
    // Lets the first show settle, so the second call moves a window that is already fully visible.
    queue.advance(0.5);
    overlay->showStatus("Copied again", false, 5, ScreenRect{200, 300, 100, 20});
    std::vector<SimulatedPanel::FrameChange> animated;
    for (const auto& change : panel().frameChanges()) {
        // A duration of zero is an immediate placement, such as the first one, and has no curve to
        // compare.
        if (change.animationDuration > 0) animated.push_back(change);
    }
    // Without this the loop below would pass on an empty list even if the window had jumped.
    ASSERT_FALSE(animated.empty());
    for (const auto& change : animated) {
        EXPECT_EQ(change.animationDuration, 0.28);
        EXPECT_EQ(change.curve, (TimingCurve{0.2, 0.82, 0.24, 1.0}));
    }
}

} // namespace
} // namespace kestrova::testing
