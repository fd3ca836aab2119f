/*
 * Follows the panel through recording sessions: the capsule appears, grows for live text, gives
 * way to loading, status or retry rows, and fades out. Placement on one or two screens, pointer
 * following, reduced motion and the permission notice are covered too. A test presents something,
 * advances the simulated queue past the animation and then compares sizes, scene names and
 * diagnostic records. The window keeps its 420 by 300 frame size while the visible surface changes
 * size inside it, so the surface size and the window frame are checked separately. Calls to
 * newRecords consume what was written so far, so their order matters.
 */
#include "LegacyPanelFixture.h"

namespace kestrova::testing {
namespace {

using Strings = std::vector<std::string>;

// Builds a streaming snapshot with the whole text committed. The tests sync it before applying the
// partial event with the same text, so that the records written for that text carry its revision.
RealtimeTranscriptSnapshot snapshot(std::int64_t revision, std::string text) {
    RealtimeTranscriptSnapshot s;
    s.committedText = std::move(text);
    s.revision = revision;
    s.isStreaming = true;
    return s;
}

class LegacyPanelSession : public LegacyPanelFixture {};

TEST_F(LegacyPanelSession, DictationWritesTheHostedRecordShapeWithTheLegacyDifferences) {
    makePanel();
    // The mode is trimmed; the records below hold "dictation". It is set before showOverlay so
    // that the first records already have it.
    panel->setDiagnosticInteractionMode("  dictation \n");
    panel->showOverlay(std::nullopt);
    const auto shown = newRecords();
    EXPECT_EQ(names(shown), (Strings{"panelSizeChanged", "showOverlay"}));
    // The surface grows from a width of 28, so the first size change is recorded from the entrance
    // size and not from nothing.
    EXPECT_EQ(shown[0].at("details"), "scene=compactCaptureStandard from=28x48 to=146x48");
    queue.advance(0.3);

    const std::string first = "你好世界";
    panel->syncRealtimeTranscript(snapshot(1, first));
    panel->apply(VoiceRealtimeEvent::partialTranscript(first, false));
    const auto expanded = newRecords();
    ASSERT_EQ(names(expanded), (Strings{"panelSizeChanged", "transcriptLayoutUpdated", "first_expanded_live_transcript"}));
    EXPECT_EQ(expanded[0].at("details"), "scene=compactCaptureStandard from=146x48 to=420x102");
    EXPECT_EQ(expanded[1].at("details"), "overflow=false revision=1");
    EXPECT_EQ(expanded[2].at("details"), "displayMode=liveTranscript");
    // Measured from showOverlay, 0.3 simulated seconds earlier; one millisecond less is accepted
    // for the conversion to whole milliseconds.
    EXPECT_GE(expanded[2].at("latencyMs").get<int>(), 299);
    EXPECT_LE(expanded[2].at("latencyMs").get<int>(), 300);
    // The first text waits for the expansion before it is drawn.
    EXPECT_TRUE(panel->hasDeferredTranscriptAnimation());
    queue.advance(0.3);
    // The expansion has ended, so the deferred text is drawn now and its visibility is recorded
    // now.
    EXPECT_EQ(names(newRecords()), (Strings{"transcript_visible"}));
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 102}));

    const std::string second = first + text(50, 'b'); // two lines
    panel->syncRealtimeTranscript(snapshot(2, second));
    panel->apply(VoiceRealtimeEvent::partialTranscript(second, false));
    const auto grown = newRecords();
    // The panel is already expanded, so nothing is deferred: the text becomes visible first, and
    // the growth for the second line follows. Two lines are 2 * 16 + 2 + 12 = 46 points, 18 more
    // than the 28-point row, which takes 102 to 120.
    ASSERT_EQ(names(grown), (Strings{"transcript_visible", "panelSizeChanged", "transcriptLayoutUpdated"}));
    EXPECT_EQ(grown[0].at("details"), "revision=2");
    EXPECT_EQ(grown[1].at("details"), "scene=expandedLiveTranscript from=420x102 to=420x120");
    panel->apply(VoiceRealtimeEvent::partialTranscript(second + "  ", true)); // repeated after trimming
    // These two updates are the summary's waveformLevelUpdateCount of 2. The repeated text before
    // them is its redundantPartialSkipCount of 1, and it adds no layout update.
    panel->apply(VoiceRealtimeEvent::audioLevelUpdated(0.3));
    panel->apply(VoiceRealtimeEvent::audioLevelUpdated(0.2));
    queue.advance(0.3);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 120}));
    // Drops the records written so far, so that the next list starts with showLoading.
    newRecords();

    panel->showLoading("处理中", std::nullopt);
    const auto loading = newRecords();
    ASSERT_EQ(names(loading), (Strings{"panelSizeChanged", "showLoading"}));
    EXPECT_EQ(loading[0].at("details"), "scene=loading from=420x120 to=112x48");
    queue.advance(0.3);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{112, 48}));

    // A delay of 0 hides at once, so the summary and the hide follow within the same call. No size
    // change is recorded, because the short status needs no more than the 112-point minimum that
    // loading already had.
    panel->showStatus("完成", false, 0, std::nullopt);
    const auto ended = newRecords();
    ASSERT_EQ(names(ended), (Strings{"showStatus", "session_summary", "hide"}));
    const auto& summary = ended[1];
    EXPECT_EQ(summary.at("details"), "reason=hide");
    // The surface changed size four times, but the window frame was applied once: resizing happens
    // inside the fixed window.
    EXPECT_EQ(summary.at("panelFrameApplyCount"), 1);
    EXPECT_EQ(summary.at("panelFrameNoopCount"), 0);
    EXPECT_EQ(summary.at("mouseFollowFrameApplyCount"), 0);
    EXPECT_EQ(summary.at("waveformLevelUpdateCount"), 2);
    EXPECT_EQ(summary.at("transcriptLayoutUpdateCount"), 2);
    EXPECT_EQ(summary.at("redundantPartialSkipCount"), 1);
    // Four waits of 0.3 seconds lie between showOverlay and the hide, 1200 milliseconds in all,
    // less one for the conversion.
    EXPECT_GE(summary.at("latencyMs").get<int>(), 1199);

    // records returns the whole history, including what newRecords has already handed out, so the
    // common fields are checked on the complete session.
    const auto all = records();
    const std::string sessionID = all.front().at("sessionID");
    for (const auto& record : all) {
        const std::string event = record.at("event");
        EXPECT_EQ(record.at("overlayImplementation"), "legacy") << event;
        EXPECT_EQ(record.at("sessionID"), sessionID) << event;
        EXPECT_EQ(record.at("interactionMode"), "dictation") << event;
        EXPECT_EQ(record.at("screenID"), "1") << event;
        EXPECT_EQ(record.at("screenName"), "Built-in Display") << event;
        EXPECT_FALSE(record.contains("transcriptLineCount")) << event;
        EXPECT_TRUE(record.contains("transcriptOverflow")) << event;
        // The counters belong to the summary; other events must not carry them.
        EXPECT_EQ(record.contains("panelFrameApplyCount"), event == "session_summary") << event;
        EXPECT_EQ(record.at("anchorStrategy"), "screenBottom") << event;
    }
    EXPECT_EQ(all[1].at("scene"), "compactCaptureStandard");
    // showOverlay was recorded before a snapshot was synced, so it has no revision. The status at
    // the end still carries revision 2, although its text is no longer the transcript.
    EXPECT_FALSE(all[1].contains("transcriptRevision"));
    EXPECT_EQ(ended[0].at("scene"), "status");
    EXPECT_EQ(ended[0].at("visualWidth"), 112);
    EXPECT_EQ(ended[0].at("transcriptRevision"), 2);
    // The eight are four size changes plus showOverlay, showLoading, showStatus and hide.
    EXPECT_EQ(signposts.size(), 8u); // every event but the transcript, visibility and summary records

    // The fade ends with the panel off screen and the content passive again.
    EXPECT_TRUE(panel->isVisible());
    queue.advance(0.3);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->views().surfaceAlpha.value(queue.uptime()), 1);
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "hidden");
    // Hiding clears the mode, so a later session does not inherit "dictation".
    EXPECT_FALSE(panel->overlayDiagnosticInteractionMode());
}

TEST_F(LegacyPanelSession, BottomAndAnchoredPlacements) {
    makePanel();
    display->moveMouse({700, 400});
    panel->showOverlay(std::nullopt);
    // The window is centred on the screen and stands 8 points above the bottom of its visible
    // frame. On a 1440-point screen whose visible frame starts at y 70, that is 720 - 210 = 510
    // and 70 + 8 = 78.
    EXPECT_EQ(simulatedPanel().frame(), (ScreenRect{510, 78, 420, 300}));
    const ScreenRect surface = OverlayPlacementPolicy::visibleSurface(simulatedPanel().frame(), {146, 48});
    // The surface is centred at the bottom of the window: 510 + (420 - 146) / 2 = 647, with the
    // same y.
    EXPECT_EQ(surface, (ScreenRect{647, 78, 146, 48}));

    struct Case {
        const char* name;
        ScreenRect anchor;
        ScreenRect frame;
    };
    // Below the first anchor, y is 500 - 12 - 48 = 440. For the second that would be 30, under the
    // visible frame, so the surface goes to 90 + 20 + 12 = 122. For the third, the centred surface
    // would start at 5 - 73 = -68; it is moved to 8, and the window then starts at 8 - 137 = -129.
    // The window may leave the screen; the surface may not.
    const std::vector<Case> cases{
        // Surface 12 points below the anchor, centred on it.
        {"below", {600, 500, 100, 20}, {440, 440, 420, 300}},
        // No room below: 12 points above.
        {"above near the bottom", {600, 90, 100, 20}, {440, 122, 420, 300}},
        // Kept 8 points inside the visible frame.
        {"left edge", {0, 500, 10, 20}, {-129, 440, 420, 300}},
    };
    for (const auto& c : cases) {
        // Each case starts from a hidden panel, so its placement does not depend on the one
        // before.
        panel->hideRecordingOverlay();
        queue.advance(0.5);
        panel->showOverlay(c.anchor);
        EXPECT_EQ(simulatedPanel().frame(), c.frame) << c.name;
        EXPECT_EQ(panel->overlayDiagnosticAnchorStrategyName(), "anchoredRect") << c.name;
    }
}

TEST_F(LegacyPanelSession, PreferredScreenThatMatchesNoneFallsBackToThePointersScreen) {
    display->setScreens({{1, "Left", {0, 0, 1440, 900}, {0, 70, 1440, 805}},
                         {2, "Right", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1055}}});
    makePanel();
    display->moveMouse({2000, 500});
    // The identifier is trimmed and kept even though no screen has it; the lookup just finds
    // nothing, and the screen under the pointer is used.
    panel->setPreferredScreenID(" 9 ");
    EXPECT_EQ(panel->preferredScreenID(), "9");
    EXPECT_FALSE(panel->preferredScreen());
    panel->showOverlay(std::nullopt);
    // The second screen starts at x 1440, its middle is 960 further on, and half the window is
    // 210. Its visible frame starts at y 0, hence 8.
    EXPECT_EQ(simulatedPanel().frame(), (ScreenRect{1440 + 960 - 210, 8, 420, 300}));
    EXPECT_EQ(panel->resolvedPresentationScreenID(), "2");
    panel->hideRecordingOverlay();
    queue.advance(0.5);
    panel->setPreferredScreenID("1");
    ASSERT_TRUE(panel->preferredScreen());
    EXPECT_EQ(panel->preferredScreen()->name, "Left");
    // The pointer is still on the right screen, so this placement shows that a matching preference
    // wins over the pointer.
    panel->showOverlay(std::nullopt);
    EXPECT_EQ(simulatedPanel().frame(), (ScreenRect{510, 78, 420, 300}));
    // A blank identifier clears the preference instead of storing an empty one.
    panel->setPreferredScreenID("   ");
    EXPECT_FALSE(panel->preferredScreenID());
}

TEST_F(LegacyPanelSession, EntranceGrowsOnlyTheFirstTimeAfterAHide) {
    makePanel();
    panel->showOverlay(std::nullopt);
    EXPECT_EQ(panel->presentedPanelSize().width, 28);
    EXPECT_TRUE(panel->isCoreAnimationPanelResizeInFlight());
    queue.advance(0.3);
    newRecords();
    // The capsule is already on screen, so presenting it again neither shrinks it to the entrance
    // width nor records a size change.
    panel->showOverlay(std::nullopt);
    EXPECT_FALSE(panel->isCoreAnimationPanelResizeInFlight());
    EXPECT_EQ(names(newRecords()), (Strings{"showOverlay"}));
    panel->hideRecordingOverlay();
    queue.advance(0.5);
    // After a hide the entrance runs again, here with the mini capsule's own starting width of 22
    // instead of 28.
    panel->showMiniOverlay(std::nullopt);
    EXPECT_EQ(panel->presentedPanelSize().width, 22);
    EXPECT_EQ(panel->waveformPresentation(), LegacyVoiceCaptionPanelController::WaveformPresentation::mini);
    EXPECT_EQ(panel->views().waveformWidth, 118);
    EXPECT_EQ(panel->views().waveformHeight, 18);
    EXPECT_EQ(panel->views().stackInsetTop, 15);
}

TEST_F(LegacyPanelSession, ReducedMotionShowsAtOnceAndHidesAtOnce) {
    display->setPrefersReducedMotion(true);
    makePanel();
    panel->showOverlay(std::nullopt);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->activePanelResize());
    EXPECT_TRUE(panel->views().loadingRow.hidden); // the cross-fade hid it at once
    panel->apply(VoiceRealtimeEvent::partialTranscript("hello", false));
    queue.advance(0.3); // the expansion still runs; the text then shows in its final form
    EXPECT_FALSE(panel->isTranscriptScrambleRunning());
    EXPECT_EQ(panel->views().textContent, "hello");
    // With reduced motion there is no fade to wait for: the panel must be off screen before the
    // queue moves.
    panel->hideRecordingOverlay();
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(LegacyPanelSession, MouseFollowingCapsuleTracksThePointerUntilAnotherPresentation) {
    makePanel();
    display->moveMouse({700, 500});
    panel->showMouseFollowingOverlay();
    EXPECT_TRUE(panel->followsMouse());
    EXPECT_EQ(panel->waveformPresentation(), LegacyVoiceCaptionPanelController::WaveformPresentation::mini);
    EXPECT_EQ(panel->overlayDiagnosticAnchorStrategyName(), "followsMouse");
    // The presentation's own record comes last; the start of pointer following is recorded
    // somewhere before it, and its exact place is left open.
    const auto events = names(newRecords());
    EXPECT_EQ(events.back(), "showMouseFollowingOverlay");
    EXPECT_NE(std::find(events.begin(), events.end(), "mouseFollowStarted"), events.end());
    queue.advance(0.3);
    const ScreenRect before = simulatedPanel().frame();
    display->moveMouse({900, 600});
    // One frame at 60 frames a second is enough for the window to follow. It moves by the same 200
    // and 100 points as the pointer, so their offset is kept.
    queue.advance(1.0 / 60);
    EXPECT_EQ(simulatedPanel().frame().x, before.x + 200);
    EXPECT_EQ(simulatedPanel().frame().y, before.y + 100);
    EXPECT_GE(panel->diagnosticCounters().mouseFollowFrameApplyCount, 1);
    const auto noops = panel->diagnosticCounters().panelFrameNoopCount;
    queue.advance(0.1); // the pointer rests: frames are skipped
    EXPECT_GT(panel->diagnosticCounters().panelFrameNoopCount, noops);

    panel->showOverlay(std::nullopt);
    EXPECT_FALSE(panel->followsMouse());
    const ScreenRect placed = simulatedPanel().frame();
    // The pointer moves again after the ordinary capsule has replaced the following one; a
    // follower still running would shift the window away from the stored frame.
    display->moveMouse({100, 600});
    queue.advance(0.1);
    EXPECT_EQ(simulatedPanel().frame(), placed);
}

TEST_F(LegacyPanelSession, TranscriptHeightsAndOverflow) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    struct Case {
        const char* name;
        std::size_t characters;
        double panelHeight;
        double visibleHeight;
        bool overflows;
    };
    // 47 characters a line; lines 16 high with 2 between them; content = text + 12.
    const std::vector<Case> cases{
        {"one line keeps the 28-point row", 10, 102, 28, false},
        {"two lines", 60, 120, 46, false},
        {"five lines", 47 * 5, 174, 100, false},
        {"six lines overflow", 47 * 6, 180, 106, true},
        {"seven lines stay at the maximum", 47 * 7, 180, 106, true},
        {"back to one line", 12, 102, 28, false},
    };
    for (const auto& c : cases) {
        // Even counts are written with x and odd ones with y, so some steps replace the text and
        // others, such as 10 to 60, extend it.
        panel->apply(VoiceRealtimeEvent::partialTranscript(text(c.characters, 'x' + static_cast<char>(c.characters % 2)), false));
        queue.advance(0.5);
        EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, c.panelHeight})) << c.name;
        EXPECT_EQ(panel->views().textHeight, c.visibleHeight) << c.name;
        EXPECT_EQ(panel->transcriptContentOverflows(), c.overflows) << c.name;
        EXPECT_EQ(panel->views().topFade.hidden, !c.overflows) << c.name;
        if (c.overflows) {
            // Scrolled so the last line shows at the bottom.
            EXPECT_EQ(panel->views().scrollOffset.to, panel->views().textViewHeight - 106) << c.name;
            EXPECT_EQ(panel->views().topFade.alpha.value(queue.uptime()), 1) << c.name;
        }
    }
    // The last case is back to one line, yet the panel keeps its expanded width and with it the
    // wide waveform.
    EXPECT_EQ(panel->views().waveformWidth, 388);
}

TEST_F(LegacyPanelSession, TextDuringLoadingIsDroppedAndEmptyTextStillClears) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    panel->apply(VoiceRealtimeEvent::partialTranscript("first", false));
    queue.advance(0.5);
    panel->showLoading("Working", std::nullopt);
    EXPECT_TRUE(panel->isPresentingLoading());
    // Loading clears the transcript, and a partial that arrives late must not bring text back or
    // take the panel out of loading.
    EXPECT_EQ(panel->lastTranscriptText(), "");
    panel->apply(VoiceRealtimeEvent::partialTranscript("late", false));
    EXPECT_EQ(panel->lastTranscriptText(), "");
    panel->apply(VoiceRealtimeEvent::sessionStarted()); // ignored while loading
    EXPECT_TRUE(panel->isPresentingLoading());
    // The waveform-only route must not disturb the loading row either.
    panel->applyWaveformOnly(VoiceRealtimeEvent::partialTranscript("ignored", false), false, false);
    EXPECT_EQ(panel->lastTranscriptText(), "");
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "loading");
}

TEST_F(LegacyPanelSession, ScrambleEndsWithThePlainText) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    panel->apply(VoiceRealtimeEvent::partialTranscript("hello world", false));
    // The text waits for the panel's expansion, so the scramble can be observed only after this
    // step.
    queue.advance(0.3);
    ASSERT_TRUE(panel->isTranscriptScrambleRunning());
    EXPECT_TRUE(panel->views().scrambleFrame.has_value());
    queue.advance(3);
    EXPECT_FALSE(panel->isTranscriptScrambleRunning());
    EXPECT_FALSE(panel->views().scrambleFrame.has_value());
    EXPECT_EQ(panel->views().textContent, "hello world");
}

TEST_F(LegacyPanelSession, LoadingStatusRetryAndActionRows) {
    // Ten points a character make the widths easy to follow. It is set before makePanel.
    measurer = std::make_shared<FixedAdvanceTextMeasurer>(10, 16);
    makePanel();
    const std::string thirty = text(30, 'm'); // 300 points
    struct Case {
        const char* name;
        std::function<void()> show;
        double width;
        const char* scene;
        bool loading;
        bool button;
    };
    // A status is its text plus 56: 300 + 56 = 356. Loading adds 12 + 8 for the animated matrix,
    // which gives 376, and an empty message falls back to the minimum of 112. The retry row would
    // need 438 and is capped at 420. "Saved" and "Undo" give 50 + 74 + 8 + 56 = 188.
    const std::vector<Case> cases{
        {"empty loading", [&] { panel->showLoading("", std::nullopt); }, 112, "loading", true, false},
        {"loading of 300 points", [&] { panel->showLoading(thirty, std::nullopt); }, 376, "loading", true, false},
        {"status of 300 points", [&] { panel->showStatus(thirty, false, 5, std::nullopt); }, 356, "status", false, false},
        // 300 + (40 + 34) + 8 + 56 = 438: the widest row.
        {"retry", [&] { panel->showRetryStatus(thirty, "Redo", 5, [] {}); }, 420, "retry", false, true},
        {"action", [&] { panel->showActionStatus("Saved", "Undo", 5, [] {}); }, 50 + 74 + 8 + 56, "action", false, true},
    };
    // The rows follow one another without a hide, so each must also undo what the previous one
    // switched on, such as the animated matrix, the glow or the button.
    for (const auto& c : cases) {
        c.show();
        queue.advance(0.5);
        EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{c.width, 48})) << c.name;
        EXPECT_EQ(panel->overlayDiagnosticSceneName(), c.scene) << c.name;
        EXPECT_EQ(panel->isPresentingLoading(), c.loading) << c.name;
        EXPECT_EQ(!panel->views().retryButtonHidden, c.button) << c.name;
        EXPECT_EQ(panel->loadingPixelMatrixView().isAnimating(), c.loading) << c.name;
        EXPECT_EQ(panel->views().loadingGlowActive, c.loading) << c.name;
        // The window takes mouse events only for a row with a button; otherwise clicks pass
        // through it.
        EXPECT_EQ(panel->views().panelIgnoresMouse, !c.button) << c.name;
        EXPECT_TRUE(panel->views().stack.hidden) << c.name;
        EXPECT_FALSE(panel->views().loadingRow.hidden) << c.name;
    }
}

TEST_F(LegacyPanelSession, UpdatingTheLoadingMessageOnlyWhileLoading) {
    makePanel();
    panel->showStatus("Saved", true, 5, std::nullopt);
    EXPECT_EQ(panel->views().loadingLabelColor.red, 1.0);
    EXPECT_NEAR(panel->views().loadingLabelColor.alpha, 0.9, 1e-9);
    // A status is showing, not loading, so the message is ignored and the label keeps its text.
    panel->updateLoadingMessage("nope");
    EXPECT_EQ(panel->views().loadingLabelText, "Saved");
    panel->showStatus("Saved", false, 5, std::nullopt);
    EXPECT_EQ(panel->views().loadingLabelColor, drawing::Color::white(0.78));
    panel->showLoading("Thinking", std::nullopt);
    newRecords();
    panel->updateLoadingMessage(text(40));
    EXPECT_EQ(panel->views().loadingLabelText, text(40));
    // Forty characters at 8 points are 320, and the matrix, its gap and the margins add 76, so the
    // width is 396. The new size applies at once, without an animated resize.
    EXPECT_EQ(panel->currentPanelSize().width, 320 + 12 + 8 + 56);
    EXPECT_FALSE(panel->activePanelResize());
    // A second showLoading only changes the text and the size.
    panel->showLoading("Again", std::nullopt);
    EXPECT_FALSE(panel->activePanelResize());
    // The first size change comes from the 40-character message, the second from "Again", which
    // needs only 40 + 76 = 116 points.
    EXPECT_EQ(names(newRecords()), (Strings{"panelSizeChanged", "panelSizeChanged", "showLoading"}));
}

TEST_F(LegacyPanelSession, RetryButtonRunsOnceAndLaterPresentationsDropIt) {
    makePanel();
    int retries = 0;
    panel->showRetryStatus("Network lost", "Reconnect", 4, [&] { ++retries; });
    EXPECT_EQ(panel->views().retryButtonTitle, "Reconnect");
    queue.advance(0.5);
    const drawing::Rect button = panel->retryButtonRectOnStage();
    ASSERT_GT(button.width, 0);
    // The pointer pressing and releasing on the button of the panel's window (the stage counts from its top left).
    const ScreenRect frame = panel->panel()->frame();
    const ScreenPoint onButton{frame.minX() + button.midX(), frame.maxY() - button.midY()};
    display->mouseDown(onButton);
    display->mouseUp(onButton);
    queue.runUntilIdle();
    EXPECT_EQ(retries, 1);
    // The action is dropped once it has run and the button is hidden, so neither another click in
    // the same place nor a direct call runs it again.
    EXPECT_FALSE(panel->clickStage({button.midX(), button.midY()}));
    panel->performRetryAction();
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(panel->views().retryButtonHidden);
    EXPECT_TRUE(panel->isVisible()); // the message stays until its delay
    queue.advance(4);
    // The delay ends in a fade, which needs this further step before the panel is off screen.
    queue.advance(0.3);
    EXPECT_FALSE(panel->isVisible());

    int dropped = 0;
    panel->showRetryStatus("Failed", "Retry", 4, [&] { ++dropped; });
    // Loading replaces the retry row before it was used: its action and its pending hide are both
    // dropped. Otherwise the hide set for 4 seconds would end the loading row during the 10
    // seconds below.
    panel->showLoading("Retrying", std::nullopt);
    EXPECT_FALSE(panel->hasRetryAction());
    EXPECT_FALSE(panel->hasPendingHide());
    panel->performRetryAction();
    queue.advance(10);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(panel->isVisible()); // loading never hides by itself
}

TEST_F(LegacyPanelSession, RetryStandsAtTheBottomAfterAnAnchoredPresentation) {
    makePanel();
    panel->showLoading("Working", ScreenRect{600, 500, 100, 20});
    EXPECT_EQ(panel->overlayDiagnosticAnchorStrategyName(), "anchoredRect");
    panel->showRetryStatus("Failed", "Retry", 4, [] {});
    // The retry row does not take over the anchor of the loading row it replaces; the anchor is
    // forgotten, not just passed over.
    EXPECT_FALSE(panel->contextualAnchorRect());
    EXPECT_EQ(panel->overlayDiagnosticAnchorStrategyName(), "screenBottom");
    panel->hideRecordingOverlay();
    queue.advance(0.5);
    panel->showRetryStatus("Failed", "Retry", 4, [] {});
    EXPECT_EQ(simulatedPanel().frame(), (ScreenRect{510, 78, 420, 300}));
}

TEST_F(LegacyPanelSession, PermissionNoticeOpensTheAccessibilityPaneAndHides) {
    makePanel();
    const auto& urls = SystemPermissionRequester::accessibilityPrivacyPaneURLs();
    ASSERT_EQ(urls.size(), 2u);
    // Only the second address is accepted, so the first attempt fails and the notice has to go on
    // to the next one. Both are requested in order, and one is opened.
    opener->acceptURL(urls[1]);
    VoicePermissionGuidance guidance{"Open Settings", "Accessibility needed", "Allow accessibility to insert text"};
    panel->showPermissionNotice(guidance);
    EXPECT_EQ(panel->views().loadingLabelText, guidance.explanation);
    EXPECT_EQ(panel->views().retryButtonTitle, guidance.actionTitle);
    EXPECT_EQ(panel->views().loadingLabelColor.red, 1.0);
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "retry");
    EXPECT_EQ(names(newRecords()).back(), "showRetryStatus");
    panel->performRetryAction();
    EXPECT_EQ(opener->requestedURLs(), urls);
    EXPECT_EQ(opener->openedURLs(), (Strings{urls[1]}));
    // Using the button also hides the notice; 0.3 seconds cover the fade, long before the
    // 12-second delay.
    queue.advance(0.3);
    EXPECT_FALSE(panel->isVisible());

    // Untouched, it hides after 12 seconds.
    panel->showPermissionNotice(guidance);
    queue.advance(11.9);
    EXPECT_TRUE(panel->isVisible());
    // This reaches 12.4 seconds: the delay of 12 and the fade after it.
    queue.advance(0.5);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(LegacyPanelSession, ShowPreparingResetsAndPlacesOnlyWithAnAnchor) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    panel->showPreparing(std::nullopt);
    EXPECT_TRUE(panel->isVisible()); // reset keeps a visible panel as the passive capsule
    EXPECT_FALSE(panel->waveformView().isActive());
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "hidden");
    // With an anchor the passive capsule is also placed: 500 - 12 - 48 = 440 in y and 650 - 210 =
    // 440 in x.
    panel->showPreparing(ScreenRect{600, 500, 100, 20});
    EXPECT_EQ(panel->contextualAnchorRect(), (ScreenRect{600, 500, 100, 20}));
    EXPECT_EQ(simulatedPanel().frame(), (ScreenRect{440, 440, 420, 300}));
    panel->hideRecordingOverlay();
    queue.advance(0.3);
    EXPECT_FALSE(panel->isVisible());
}

} // namespace
} // namespace kestrova::testing
