/*
 * Checks how the panel presents a contextual answer, copies it, opens its links and takes it down,
 * and how other presentations, hides, resets and events act on the panel. A test builds the panel
 * with makePanel, presents something and moves the simulated queue forward by hand, so fades and
 * delays run in simulated seconds. Outcomes are read from the panel's views, the simulated window,
 * the pasteboard list, the link opener and the diagnostic records. newRecords returns what was
 * written since its previous call, so where it is called decides which records an expectation
 * sees.
 */
#include "LegacyPanelFixture.h"

namespace kestrova::testing {
namespace {

using Strings = std::vector<std::string>;

class LegacyPanelResult : public LegacyPanelFixture {
protected:
    // A point of the stage in screen coordinates.
    ScreenPoint onScreen(drawing::Point stagePoint) const {
        // The stage counts y down from its top edge while the screen counts y up, so y is flipped
        // within the window's height. In a window at {510, 78, 420, 300}, stage point (210, 276)
        // becomes screen point (720, 102).
        const ScreenRect frame = simulatedPanel().frame();
        return {frame.x + stagePoint.x, frame.y + (frame.height - stagePoint.y)};
    }
};

TEST_F(LegacyPanelResult, AnswerIsInteractiveWithLiveLinksAndACopyRow) {
    makePanel();
    int hidden = 0;
    panel->setOnContextualResultHidden([&] { ++hidden; });
    // The spaces and the newline at the ends are trimmed before display, which leaves 59
    // characters. The two links differ in scheme, so the test can tell a marked link from one left
    // as plain text.
    const std::string answer = "  See https://example.com/docs or ftp://files.example.com now\n";
    panel->showContextualResult(answer, std::nullopt);
    EXPECT_TRUE(panel->isInteractiveContextualResult());
    EXPECT_FALSE(simulatedPanel().ignoresMouseEvents());
    EXPECT_TRUE(panel->views().textSelectable);
    EXPECT_FALSE(panel->views().contextualActionsHidden);
    EXPECT_TRUE(panel->views().waveformContainerHidden);
    EXPECT_TRUE(panel->hasOutsideClickMonitor());
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "contextualResult");
    EXPECT_EQ(panel->contextualResultText(), "See https://example.com/docs or ftp://files.example.com now");
    // Hidden before, so drawn at once in its final form, with only the web link marked.
    EXPECT_FALSE(panel->views().scrambleFrame);
    ASSERT_EQ(panel->views().textLinks.size(), 1u);
    EXPECT_EQ(panel->views().textLinks[0].url, "https://example.com/docs");
    // Two lines (59 characters): 16 + 46 + 8 + 22 + 16.
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 108}));
    EXPECT_EQ(panel->views().surfaceAlpha.value(queue.uptime()), 0); // the entrance fades in
    queue.advance(0.3);
    EXPECT_EQ(panel->views().surfaceAlpha.value(queue.uptime()), 1);
    EXPECT_EQ(panel->views().surfaceScale.value(queue.uptime()), 1);
    EXPECT_EQ(names(newRecords()).back(), "showContextualResult");

    // Links open only as web or mail links; any other link is handled without opening.
    EXPECT_TRUE(panel->textViewClickedOnLink("ftp://files.example.com"));
    EXPECT_TRUE(panel->textViewClickedOnLink("javascript:alert(1)"));
    // Asserted before the web link is clicked: both earlier clicks returned true, so only the
    // empty list shows that nothing was opened for them.
    EXPECT_TRUE(opener->requestedURLs().empty());
    EXPECT_TRUE(panel->textViewClickedOnLink("https://example.com/docs"));
    EXPECT_EQ(opener->requestedURLs(), (Strings{"https://example.com/docs"}));
    // Opening a link leaves the answer up and does not count as hiding it.
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(hidden, 0);
}

TEST_F(LegacyPanelResult, ResultTallerThanItsAreaScrollsInsideThreeHundredPoints) {
    makePanel();
    // A case fills whole lines of 47 characters. Twelve lines make 12 * 16 + 11 * 2 + 12 = 226
    // points of content, and the other 62 points of the panel bring it to 288. The 300-point
    // maximum leaves 300 - 62 = 238 for content, so thirteen lines hold the panel at 300 and
    // overflow.
    struct Case {
        std::size_t characters;
        double height;
        bool overflows;
    };
    // Five lines: content 100 gives 16 + 100 + 46; twelve lines 226; thirteen lines (244) exceed 238.
    const std::vector<Case> cases{{47 * 5, 162, false}, {47 * 12, 288, false}, {47 * 13, 300, true}};
    for (const auto& c : cases) {
        panel->showContextualResult(text(c.characters), std::nullopt);
        queue.advance(0.5);
        EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, c.height})) << c.characters;
        EXPECT_EQ(panel->transcriptContentOverflows(), c.overflows) << c.characters;
        // Hiding and letting the fade finish makes the next case start from a hidden panel, as the
        // first one did.
        panel->hideRecordingOverlay();
        queue.advance(0.5);
    }
}

TEST_F(LegacyPanelResult, CopyConfirmsForPointNineSecondsAfterTheLastCopy) {
    makePanel();
    panel->showContextualResult(" The answer \n", std::nullopt);
    queue.advance(0.3);
    const drawing::Rect button = panel->copyButtonRectOnStage();
    // An empty rectangle would put the click below at a meaningless point, so the test stops here
    // if the button has no width.
    ASSERT_GT(button.width, 0);
    EXPECT_TRUE(panel->clickStage({button.midX(), button.midY()}));
    // The trimmed answer is copied, not the string that was passed in.
    EXPECT_EQ(pasteboard, (Strings{"The answer"}));
    EXPECT_EQ(panel->views().copySymbol, LegacyVoiceCaptionPanelController::CopySymbol::copied);
    EXPECT_EQ(panel->views().copyAccessibilityLabel, "已复制");
    queue.advance(0.5);
    // The second copy restarts the 0.9 seconds. After the 0.8 below, 1.3 seconds have passed since
    // the first copy but 0.8 since the second, so the confirmation still stands; 0.15 more makes
    // 0.95 and the button reverts.
    panel->copyContextualResult();
    queue.advance(0.8);
    EXPECT_EQ(panel->views().copySymbol, LegacyVoiceCaptionPanelController::CopySymbol::copied);
    queue.advance(0.15);
    EXPECT_EQ(panel->views().copySymbol, LegacyVoiceCaptionPanelController::CopySymbol::copy);
    EXPECT_EQ(panel->views().copyAccessibilityLabel, "复制");
    EXPECT_EQ(panel->views().copyTint, drawing::Color::white(0.72));
    // The repeated copy wrote to the pasteboard again; it did more than prolong the confirmation.
    EXPECT_EQ(pasteboard.size(), 2u);
}

TEST_F(LegacyPanelResult, NothingToCopyOrAFailedCopyShowsNoConfirmation) {
    makePanel();
    // Trimming leaves nothing of this text, so the copy must neither write an empty string nor
    // show a confirmation.
    panel->showContextualResult(" \n\t ", std::nullopt);
    panel->copyContextualResult();
    EXPECT_TRUE(pasteboard.empty());
    EXPECT_EQ(panel->views().copySymbol, LegacyVoiceCaptionPanelController::CopySymbol::copy);
    panel->showContextualResult("Answer", std::nullopt);
    // From here the pasteboard refuses the write. The confirmation depends on the write
    // succeeding, not on the button having been pressed.
    pasteboardAccepts = false;
    panel->copyContextualResult();
    EXPECT_EQ(panel->views().copySymbol, LegacyVoiceCaptionPanelController::CopySymbol::copy);
}

TEST_F(LegacyPanelResult, ClickOutsideTheSurfaceDismissesOnceAndInsideDoesNot) {
    makePanel();
    int hidden = 0;
    panel->setOnContextualResultHidden([&] { ++hidden; });
    // The anchor is centred on x 650 and the surface is 420 wide, so it spans 440 to 860. The
    // later clicks at x 100 therefore fall outside it.
    panel->showContextualResult("Answer", ScreenRect{600, 500, 100, 20});
    queue.advance(0.3);
    const drawing::Rect surface = panel->surfaceRectOnStage();
    display->click(onScreen({surface.midX(), surface.midY()}), MouseMonitorScope::local);
    // Running the queue until idle delivers the click without moving time to the end of a fade,
    // which is why the panel is still visible after the outside click as well.
    queue.runUntilIdle();
    EXPECT_TRUE(panel->isVisible());
    display->click({100, 800});
    queue.runUntilIdle();
    EXPECT_TRUE(panel->isVisible()); // fading
    EXPECT_EQ(hidden, 0);
    // The callback belongs to the end of the fade: it has not run while the panel is fading and
    // has run once when the panel is gone.
    queue.advance(0.3);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(hidden, 1);
    EXPECT_FALSE(panel->hasOutsideClickMonitor());
    // The monitor was removed with the answer, so another outside click finds nothing to dismiss
    // and the count stays at 1.
    display->click({100, 800});
    queue.advance(0.5);
    EXPECT_EQ(hidden, 1);
}

TEST_F(LegacyPanelResult, AnotherPresentationEndsTheAnswerSilently) {
    makePanel();
    int hidden = 0;
    panel->setOnContextualResultHidden([&] { ++hidden; });
    panel->showContextualResult("Answer", std::nullopt);
    queue.advance(0.3);
    // Replacing the answer removes its click monitor and makes the window ignore the mouse again,
    // without reporting the answer as hidden. The click below would dismiss the capsule if the
    // monitor had stayed.
    panel->showOverlay(std::nullopt);
    EXPECT_FALSE(panel->isInteractiveContextualResult());
    EXPECT_FALSE(panel->hasOutsideClickMonitor());
    EXPECT_TRUE(simulatedPanel().ignoresMouseEvents());
    display->click({100, 800});
    queue.advance(0.5);
    EXPECT_TRUE(panel->isVisible());
    // This hide ends the recording capsule, not the answer, so the callback still does not run.
    panel->hideRecordingOverlay();
    queue.advance(0.5);
    EXPECT_EQ(hidden, 0);
}

TEST_F(LegacyPanelResult, AnswerRevealedByTheScrambleEndsWithLiveLinks) {
    makePanel();
    // The loading row keeps the panel on screen, so the answer is revealed by the scramble and not
    // drawn at once. The links are marked when the plain text is in place; during the scramble the
    // list is empty.
    panel->showLoading("Thinking", std::nullopt);
    queue.advance(0.3);
    panel->showContextualResult("Read https://example.com", std::nullopt);
    ASSERT_TRUE(panel->isTranscriptScrambleRunning());
    EXPECT_TRUE(panel->views().textLinks.empty());
    queue.advance(3);
    EXPECT_FALSE(panel->isTranscriptScrambleRunning());
    ASSERT_EQ(panel->views().textLinks.size(), 1u);
    EXPECT_EQ(panel->views().textLinks[0].url, "https://example.com");
}

TEST_F(LegacyPanelResult, ResultEqualToTheLiveTranscriptIsLaidOutAsAResult) {
    makePanel();
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    panel->apply(VoiceRealtimeEvent::partialTranscript("Same words", false));
    queue.advance(0.5);
    ASSERT_EQ(panel->currentPanelSize(), (ScreenSize{420, 102}));
    // A repeated partial transcript raises this count and is skipped. The result must not take
    // that path although its text is the same, because its layout differs: one line gives 16 + 28
    // + 8 + 22 + 16 = 90 points, against 102 for the live transcript.
    const auto skipped = panel->diagnosticCounters().redundantPartialSkipCount;
    panel->showContextualResult("Same words", std::nullopt);
    queue.advance(0.5);
    EXPECT_EQ(panel->diagnosticCounters().redundantPartialSkipCount, skipped);
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{420, 90}));
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "contextualResult");
}

TEST_F(LegacyPanelResult, PresentationDuringTheHideFadeSurvives) {
    makePanel();
    int hidden = 0;
    panel->setOnContextualResultHidden([&] { ++hidden; });
    panel->showContextualResult("Answer", std::nullopt);
    queue.advance(0.3);
    panel->hideRecordingOverlay();
    queue.advance(0.1);
    // Presented 0.1 seconds into the fade, the capsule is opaque at once. The 0.5 seconds that
    // follow pass the time at which the old fade would have ended, and its completion must not
    // take the new presentation off screen.
    panel->showOverlay(std::nullopt);
    EXPECT_EQ(panel->views().surfaceAlpha.value(queue.uptime()), 1);
    queue.advance(0.5);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "compactCaptureStandard");
    EXPECT_TRUE(panel->waveformView().isActive());
    EXPECT_EQ(panel->views().surfaceAlpha.value(queue.uptime()), 1);
    EXPECT_EQ(hidden, 0); // the stale hide does not stop the new presentation's callers

    // A second hide during the fade keeps fading: the first one's completion does not make the surface opaque.
    panel->hideRecordingOverlay();
    queue.advance(0.2);
    panel->hideRecordingOverlay();
    queue.advance(0.1); // the first fade's time is up
    EXPECT_TRUE(panel->isVisible());
    EXPECT_LT(panel->views().surfaceAlpha.value(queue.uptime()), 1);
    queue.advance(0.2);
    EXPECT_FALSE(panel->isVisible());
    // The alpha is back at 1 once the panel is off screen, so the faded value does not carry over.
    EXPECT_EQ(panel->views().surfaceAlpha.value(queue.uptime()), 1);

    // A status during a fade keeps its own delay.
    panel->hideRecordingOverlay();
    queue.advance(0.1);
    panel->showStatus("Saved", false, 2, std::nullopt);
    // One second lies within the status's delay of 2; the 2.5 seconds reached below cover the
    // delay and the fade.
    queue.advance(1);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "status");
    queue.advance(1.5);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(LegacyPanelResult, HideAndResetDiagnostics) {
    makePanel();
    panel->showStatus("Saved", false, 5, std::nullopt);
    panel->hideRecordingOverlay();
    // showInsertedText puts no text on the panel; it acts as a second hide.
    panel->showInsertedText("ignored");
    panel->reset();
    Strings written = names(newRecords());
    written.erase(std::remove(written.begin(), written.end(), "panelSizeChanged"), written.end());
    // Two hides in a row and a reset after them write one summary.
    EXPECT_EQ(written, (Strings{"showStatus", "session_summary", "hide", "hide"}));

    // A session begun by showOverlay and hidden 2.5 s later.
    queue.advance(1);
    panel->showOverlay(std::nullopt);
    queue.advance(2.5);
    panel->hideRecordingOverlay();
    const auto list = newRecords();
    const auto summary = std::find_if(list.begin(), list.end(), [](const auto& r) { return r.at("event") == "session_summary"; });
    ASSERT_NE(summary, list.end());
    // The lower bound allows one millisecond less than 2500, since the elapsed seconds are
    // floating point and end up as whole milliseconds.
    EXPECT_GE(summary->at("latencyMs").get<int>(), 2499);
    EXPECT_LE(summary->at("latencyMs").get<int>(), 2500);
    EXPECT_EQ(summary->at("details"), "reason=hide");

    // A presentation during the hide's fade begins a new session; reset on the visible panel ends it and leaves
    // the passive capsule on screen with a new identity.
    panel->showOverlay(std::nullopt);
    queue.advance(0.3);
    const std::string before = panel->overlayDiagnosticSessionID();
    panel->reset();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_NE(panel->overlayDiagnosticSessionID(), before);
    EXPECT_EQ(panel->diagnosticCounters(), OverlayDiagnosticCounters{});
    EXPECT_FALSE(panel->waveformView().isActive());
    EXPECT_EQ(panel->currentPanelSize(), (ScreenSize{146, 48}));
    EXPECT_EQ(names(newRecords()).back(), "session_summary");
}

TEST_F(LegacyPanelResult, DiagnosticSessionIdentifierAndModeSetters) {
    makePanel();
    // Neither a missing nor an empty identifier attaches a session, so no record is written for
    // them.
    panel->setDiagnosticSessionID(std::nullopt);
    panel->setDiagnosticSessionID("");
    EXPECT_TRUE(records().empty());
    panel->setDiagnosticSessionID("session-7");
    const auto attached = newRecords();
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].at("event"), "diagnosticSessionAttached");
    EXPECT_EQ(attached[0].at("details"), "sessionID=session-7");
    EXPECT_EQ(attached[0].at("sessionID"), "session-7");
    // The mode is trimmed, and a blank one counts as no mode: the records then leave the key out
    // instead of holding an empty string.
    panel->setDiagnosticInteractionMode(" \n ");
    panel->showOverlay(std::nullopt);
    const auto shown = newRecords();
    EXPECT_EQ(shown.back().at("sessionID"), "session-7"); // the attached session goes on
    EXPECT_FALSE(shown.back().contains("interactionMode"));
}

TEST_F(LegacyPanelResult, OutputLanguageSwitchesThePaletteAndFlashesOnlyOnAChange) {
    makePanel();
    panel->showOverlay(std::nullopt);
    // The panel starts with the Chinese palette, so this changes nothing and must not flash.
    panel->setSessionOutputLanguage(VoiceOutputLanguage::simplifiedChinese);
    EXPECT_EQ(panel->waveformView().paletteSwitchFlash(), 0);
    panel->setSessionOutputLanguage(VoiceOutputLanguage::english);
    EXPECT_EQ(panel->waveformPalette(), VoiceWaveformPalette::english);
    EXPECT_EQ(panel->waveformView().paletteSwitchFlash(), 1);
    // Goes back to the Chinese palette both in the panel's own state and in the waveform view,
    // which are checked separately.
    panel->setWaveformPaletteForNonVoiceInput();
    EXPECT_EQ(panel->waveformPalette(), VoiceWaveformPalette::chinese);
    EXPECT_EQ(panel->waveformView().palette(), VoiceWaveformPalette::chinese);
}

TEST_F(LegacyPanelResult, FailuresHideAndSessionStartShowsTheCapsule) {
    makePanel();
    panel->apply(VoiceRealtimeEvent::sessionStarted());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->waveformView().isActive());
    panel->apply(VoiceRealtimeEvent::audioLevelUpdated(0.3));
    EXPECT_EQ(panel->diagnosticCounters().waveformLevelUpdateCount, 1);
    panel->apply(VoiceRealtimeEvent::failed("boom"));
    queue.advance(0.3);
    EXPECT_FALSE(panel->isVisible());
    // The second argument asks for the capsule that follows the pointer, the third for the mini
    // one. Through this route a partial transcript leaves no text behind, while a session start
    // still presents the capsule.
    panel->applyWaveformOnly(VoiceRealtimeEvent::sessionStarted(), false, true);
    EXPECT_EQ(panel->overlayDiagnosticSceneName(), "compactCaptureMini");
    panel->applyWaveformOnly(VoiceRealtimeEvent::partialTranscript("words", false), false, true);
    EXPECT_EQ(panel->lastTranscriptText(), "");
    panel->applyWaveformOnly(VoiceRealtimeEvent::sessionStarted(), true, false);
    EXPECT_TRUE(panel->followsMouse());
}

} // namespace
} // namespace kestrova::testing
