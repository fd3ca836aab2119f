/*
 * Feeds realtime voice events to a hosted overlay and checks the scene, transcript, waveform,
 * panel size and diagnostics that result. Events enter through apply or applyWaveformOnly, while
 * the show and hide calls set the scene they meet; the tests then read the overlay's state, its
 * counters and the records it logged. Several outcomes depend on the scene an event arrives in, so
 * the order of calls within a test is part of what it checks. Time is virtual and moves when the
 * queue is advanced.
 */
#include <functional>

#include "OverlayHostFixture.h"

namespace kestrova::testing {
namespace {

using Event = VoiceRealtimeEvent;
using DisplayMode = RealtimeTranscriptSnapshot::DisplayMode;

TEST_F(OverlayHostFixture, RepeatedPartialsAreSkippedOnlyOnceMeasured) {
    makeOverlay();
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::partialTranscript("hello", false));
    const auto before = redraws();
    // The flag differs from the first call but the text does not, and the text decides: the repeat
    // is counted as skipped and causes no redraw.
    overlay->apply(Event::partialTranscript("hello", true));
    EXPECT_EQ(redraws(), before);
    EXPECT_EQ(overlay->diagnosticCounters().redundantPartialSkipCount, 1);

    // An empty transcript has no layout, so a repeat is not skipped.
    overlay->apply(Event::partialTranscript("", false));
    overlay->apply(Event::partialTranscript("", false));
    EXPECT_EQ(overlay->diagnosticCounters().redundantPartialSkipCount, 1);
}

// Counts the wrapped measurements it makes, each as the fixed-advance measurer would make it.
class CountingTextMeasurer final : public TextMeasurer {
public:
    // Single-line widths pass through uncounted, because the test below is about wrapped layouts.
    double singleLineWidth(std::string_view text, TextFont font) const override {
        return fixed_.singleLineWidth(text, font);
    }
    WrappedTextMeasure wrapped(std::string_view text, double width, TextFont font, double lineSpacing) const override {
        ++wrappedCount;
        return fixed_.wrapped(text, width, font, lineSpacing);
    }
    // Mutable because the measurer interface is const, while the count has to change inside
    // wrapped.
    mutable int wrappedCount = 0;

private:
    // Has to use the same advance and line height as the reference measurer in the test below, or
    // the layouts compared there would differ.
    FixedAdvanceTextMeasurer fixed_{8, 16};
};

// The session hands the overlay the recogniser's transcript with every event, levels included. Each step's layout
// is the one measured afresh from its snapshot, and the text is measured again only when it or its line limit
// changed.
TEST_F(OverlayHostFixture, TheLiveTranscriptIsMeasuredOncePerText) {
    // Shared with the overlay, so the test can go on reading the count while the overlay measures
    // with it.
    const auto measurer = std::make_shared<CountingTextMeasurer>();
    makeOverlay(false, measurer);
    overlay->showOverlay(std::nullopt);
    const std::string longText(150, 'x'); // four lines at 47 characters a line
    struct Step {
        std::string committed;
        std::string unstable;
        std::int64_t maxLines;
        bool measuresAgain;
    };
    // The steps run in order on one overlay, and each expectation depends on the step before. What
    // matters is the joined text and the line limit: moving "hello" from unstable to committed
    // leaves both alike and costs nothing, while going from 5 lines to 2 measures the same text
    // again. The last step repeats the text and limit of the first and is still measured, so a
    // layout is reused from the latest measurement and not from a history.
    const std::vector<Step> steps = {
        {"", "hello", 5, true},
        {"", "hello", 5, false},        // a level: the same transcript
        {"hello", "", 5, false},        // committed now, the same text
        {"hello", " world", 5, true},
        {"hello", " world", 5, false},
        {"hello", " world", 2, true},   // another line limit
        {"", longText, 2, true},
        {"", longText, 2, false},
        {"", longText, 5, true},
        {"", "hello", 5, true},         // back to a text measured before the last
    };
    FixedAdvanceTextMeasurer reference{8, 16};
    std::int64_t revision = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.committed + "|" + step.unstable + " lines " + std::to_string(step.maxLines));
        RealtimeTranscriptSnapshot snapshot;
        snapshot.committedText = step.committed;
        snapshot.unstableText = step.unstable;
        // The revision grows on every step, also when the text is unchanged, so a new revision by
        // itself must not cause a measurement.
        snapshot.revision = ++revision;
        snapshot.isStreaming = true;
        snapshot.preferredMaxLinesBeforeOverflow = step.maxLines;
        // Taken anew for each step, so the check at the end sees this step's measurements and not
        // the running total.
        const int before = measurer->wrappedCount;
        // The same text reaches the overlay by three of these four calls, and the audio level in
        // between must not discard its layout. Together they may cost one wrapped measurement at
        // most.
        overlay->syncRealtimeTranscript(snapshot);
        overlay->apply(Event::partialTranscript(snapshot.fullText(), false));
        overlay->apply(Event::audioLevelUpdated(0.5));
        overlay->syncRealtimeTranscript(snapshot);
        queue.advance(0.05);
        // These two checks stop the test on failure because the lines after them dereference the
        // layout.
        ASSERT_EQ(state().scene, OverlayScene::expandedLiveTranscript);
        ASSERT_TRUE(state().transcriptLayout);
        EXPECT_EQ(*state().transcriptLayout,
                  OverlayTranscriptSizingPolicy::layout(snapshot.fullText(),
                                                        VoiceWaveformDisplayPolicy::transcriptLayoutWidth,
                                                        step.maxLines, VoiceWaveformDisplayPolicy::maximumTextHeight,
                                                        reference));
        EXPECT_EQ(measurer->wrappedCount - before, step.measuresAgain ? 1 : 0);
    }
}

TEST_F(OverlayHostFixture, RevisionsAndDisplayModes) {
    makeOverlay();
    overlay->apply(Event::partialTranscript("a", false));
    EXPECT_EQ(state().transcript->revision, 1);
    EXPECT_EQ(state().transcript->unstableText, "a");
    overlay->apply(Event::partialTranscript("ab", false));
    EXPECT_EQ(state().transcript->revision, 2);
    overlay->apply(Event::finalTranscript("ab"));
    EXPECT_EQ(state().transcript->revision, 2); // same text keeps the snapshot

    // With no translation yet, the source text is shown in its place; once the final event brings
    // "Hello", that replaces it.
    overlay->apply(Event::partialTranslation("你好", ""));
    EXPECT_EQ(state().transcript->committedText, "你好");
    EXPECT_EQ(state().transcript->unstableText, "");
    EXPECT_EQ(state().transcript->displayMode, DisplayMode::resultText);
    overlay->apply(Event::finalTranslation("你好", "Hello"));
    EXPECT_EQ(state().transcript->fullText(), "Hello");

    // A snapshot from the recogniser with the same text keeps its own revision; a new display mode copies it.
    RealtimeTranscriptSnapshot synced;
    // "Hel" and "lo" join to the "Hello" already shown, but split differently and with another
    // revision. Syncing must still take over the whole snapshot, which the comparison with synced
    // checks.
    synced.committedText = "Hel";
    synced.unstableText = "lo";
    synced.revision = 40;
    synced.preferredMaxLinesBeforeOverflow = 5;
    overlay->syncRealtimeTranscript(synced);
    EXPECT_EQ(state().transcript, synced);
    // The joined text matches, so the split and revision 40 survive and the display mode is what
    // changes. Rebuilding the snapshot from the event would lose both.
    overlay->apply(Event::finalTranslation("你好", "Hello"));
    EXPECT_EQ(state().transcript->revision, 40);
    EXPECT_EQ(state().transcript->committedText, "Hel");
    EXPECT_EQ(state().transcript->displayMode, DisplayMode::resultText);
}

TEST_F(OverlayHostFixture, TranscriptReplacesAStatusAtOnce) {
    makeOverlay();
    overlay->showStatus("Listening", false, 5, std::nullopt);
    // The queue is not advanced, so the change of scene and the removal of the status have to
    // happen within apply itself.
    overlay->apply(Event::partialTranscript("hi", false));
    EXPECT_EQ(state().scene, OverlayScene::expandedLiveTranscript);
    EXPECT_FALSE(state().status);
}

// Entering the expanded transcript always sizes the panel for it, also when the scene before it left a layout of
// the same measure behind (a one-line answer and a one-line transcript measure alike).
TEST_F(OverlayHostFixture, EnteringTheTranscriptSizesThePanelForIt) {
    struct Case {
        const char* name;
        std::function<void(VoiceOverlayHostController&)> showBefore;
    };
    const std::vector<Case> cases = {
        {"capsule", [](VoiceOverlayHostController& o) { o.showOverlay(std::nullopt); }},
        {"status", [](VoiceOverlayHostController& o) { o.showStatus("Listening", false, 5, std::nullopt); }},
        {"loading", [](VoiceOverlayHostController& o) { o.showLoading("Thinking", std::nullopt); }},
        {"one-line result", [](VoiceOverlayHostController& o) { o.showContextualResult("Answer", std::nullopt); }},
    };
    for (const auto& c : cases) {
        // A fresh overlay for every case, so the only earlier layout is the one that the case's
        // own scene left behind.
        makeOverlay();
        c.showBefore(*overlay);
        overlay->apply(Event::partialTranscript("hello", false));
        EXPECT_EQ(state().scene, OverlayScene::expandedLiveTranscript) << c.name;
        EXPECT_EQ(state().transcriptLayout->lineCount, 1) << c.name;
        // The size is readable from the controller and from the store that the scenes use, and the
        // two must agree; checking one alone would miss a panel that was resized on one side.
        EXPECT_EQ(overlay->currentVisualSize(), (ScreenSize{420, 102})) << c.name;
        EXPECT_EQ(overlay->store()->visualSize(), (ScreenSize{420, 102})) << c.name;
    }
}

TEST_F(OverlayHostFixture, SessionStartAndEnd) {
    makeOverlay();
    // Started while hidden: the capsule scene is chosen without bringing the window on screen.
    overlay->apply(Event::sessionStarted());
    EXPECT_EQ(state().scene, OverlayScene::compactCaptureStandard);
    EXPECT_TRUE(state().waveform->isActive);
    EXPECT_FALSE(overlay->isVisible());

    overlay->showLoading("Thinking", std::nullopt);
    const auto oldSession = state().waveform->sessionID;
    // With the loading scene up, a new session leaves the scene alone but still gives the waveform
    // a new session id, so the two are updated independently.
    overlay->apply(Event::sessionStarted());
    EXPECT_EQ(state().scene, OverlayScene::loading);
    EXPECT_NE(state().waveform->sessionID, oldSession);

    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::partialTranscript("words", false));
    // With a transcript on screen, the end of the session stops the waveform but leaves the window
    // up, so the words stay readable.
    overlay->apply(Event::sessionEnded());
    EXPECT_FALSE(state().waveform->isActive);
    EXPECT_TRUE(overlay->isVisible());

    // The mini capsule has no text to keep, so the same event hides it at once.
    overlay->showMiniOverlay(std::nullopt);
    overlay->apply(Event::sessionEnded());
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(state().scene, OverlayScene::hidden);

    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::failed("boom"));
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(OverlayHostFixture, LevelsWithoutAWaveformAreNotCounted) {
    makeOverlay();
    // Nothing has been shown yet, so there is no waveform to take the level, and the counter must
    // not move.
    overlay->apply(Event::audioLevelUpdated(0.5));
    EXPECT_FALSE(state().waveform);
    EXPECT_EQ(overlay->diagnosticCounters().waveformLevelUpdateCount, 0);
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::audioLevelUpdated(std::nan("")));
    EXPECT_EQ(state().waveform->inputLevel, 0.05); // not a number counts as silence
    // The bad level still counts as an update: its value is replaced, the event is not dropped.
    EXPECT_EQ(overlay->diagnosticCounters().waveformLevelUpdateCount, 1);
}

TEST_F(OverlayHostFixture, PaletteFollowsTheOutputLanguage) {
    makeOverlay();
    overlay->showOverlay(std::nullopt);
    // The token is how a palette flash shows in the state. It must change when the palette does
    // and stay the same when the language is set again, or the flash would replay.
    const auto token = state().waveform->paletteFlashToken;
    overlay->setSessionOutputLanguage(VoiceOutputLanguage::english);
    const auto englishToken = state().waveform->paletteFlashToken;
    EXPECT_NE(englishToken, token);
    const auto before = redraws();
    overlay->setSessionOutputLanguage(VoiceOutputLanguage::english);
    EXPECT_EQ(state().waveform->paletteFlashToken, englishToken);
    EXPECT_EQ(redraws(), before);
    EXPECT_EQ(state().palette, VoiceWaveformPalette::english);
    // The palette is held in the overlay state and again in the waveform, so both are checked
    // after the reset.
    overlay->setWaveformPaletteForNonVoiceInput();
    EXPECT_EQ(state().palette, VoiceWaveformPalette::chinese);
    EXPECT_EQ(state().waveform->palette, VoiceWaveformPalette::chinese);
}

TEST_F(OverlayHostFixture, WaveformOnlyGestures) {
    makeOverlay();
    overlay->showOverlay(ScreenRect{300, 400, 50, 20});
    // A transcript event is ignored on this path, so the capsule stays where apply would have
    // opened the transcript scene.
    overlay->applyWaveformOnly(Event::partialTranscript("ignored", false), false, false);
    EXPECT_EQ(state().scene, OverlayScene::compactCaptureStandard);
    // The two flags pick the capsule: false, true gives the mini one, and true, false further down
    // gives the one that follows the mouse. The anchor rectangle from showOverlay has to survive
    // the change to mini.
    overlay->applyWaveformOnly(Event::sessionStarted(), false, true);
    EXPECT_EQ(state().scene, OverlayScene::compactCaptureMini);
    EXPECT_EQ(overlay->currentAnchorStrategy(), OverlayAnchorStrategy::anchoredRect({300, 400, 50, 20}));
    // Unlike apply, which hides a mini capsule when the session ends, this path stops the waveform
    // and leaves the window visible.
    overlay->applyWaveformOnly(Event::sessionEnded(), false, true);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_FALSE(state().waveform->isActive);
    overlay->applyWaveformOnly(Event::sessionStarted(), true, false);
    EXPECT_EQ(state().scene, OverlayScene::compactCaptureCursorFollow);
    EXPECT_TRUE(overlay->isFollowingMouse());
    // A transport failure does hide the window, even where the end of a session would not.
    overlay->applyWaveformOnly(Event::transportFailed(VoiceRealtimeTransportFailure{}), true, false);
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(OverlayHostFixture, DiagnosticsSessionRecords) {
    makeOverlay();
    // Neither a missing nor an empty id may write a record.
    overlay->setDiagnosticSessionID(std::nullopt);
    overlay->setDiagnosticSessionID("");
    EXPECT_TRUE(records().empty());

    // A mode of nothing but blanks counts as none, and the padded one below is stored trimmed, as
    // the showOverlay records show.
    overlay->setDiagnosticInteractionMode("  ");
    EXPECT_FALSE(overlay->overlayDiagnosticInteractionMode());
    overlay->setDiagnosticInteractionMode(" selected_text_question ");
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::audioLevelUpdated(0.3));
    // Showing again while a diagnostics session runs continues that session, so its summary counts
    // both levels.
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::audioLevelUpdated(0.3));
    // Revision 3 is reported twice but logged once, and the negative revision is not logged at
    // all.
    overlay->rootView().reportTranscriptRevisionVisible(3);
    overlay->rootView().reportTranscriptRevisionVisible(3);
    overlay->rootView().reportTranscriptRevisionVisible(-1);
    overlay->hideRecordingOverlay();
    overlay->hideRecordingOverlay(); // no session runs any more: only "hide"
    // Runs after the first session has been summed up, so it belongs to a second one, which reset
    // closes with its own reason.
    overlay->showStatus(std::string(700, 'z'), true, 5, std::nullopt);
    overlay->reset();

    const auto lines = records();
    std::vector<nlohmann::json> summaries;
    int visible = 0;
    for (const auto& record : lines) {
        if (record.at("event") == "session_summary") summaries.push_back(record);
        if (record.at("event") == "transcript_visible") {
            ++visible;
            EXPECT_EQ(record.at("details"), "revision=3");
        }
        if (record.at("event") == "showOverlay") {
            EXPECT_EQ(record.at("interactionMode"), "selected_text_question");
            EXPECT_EQ(record.at("screenID"), "1");
            EXPECT_EQ(record.at("anchorStrategy"), "screenBottom");
        }
    }
    EXPECT_EQ(visible, 1);
    // Stops the test here on failure, since the checks below index both summaries.
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].at("details"), "reason=hide");
    EXPECT_EQ(summaries[0].at("waveformLevelUpdateCount"), 2); // both shows in one session
    EXPECT_EQ(summaries[1].at("details"), "reason=reset");
    EXPECT_NE(summaries[0].at("sessionID"), summaries[1].at("sessionID"));
    // A completed hide cleared the interaction mode.
    EXPECT_FALSE(summaries[1].contains("interactionMode"));
    const auto names = eventNames();
    // Both hideRecordingOverlay calls log one, the second without a summary; the third comes with
    // the status and reset that follow.
    EXPECT_EQ(std::count(names.begin(), names.end(), "hide"), 3);
    for (const auto& record : lines) {
        if (record.contains("details")) {
            EXPECT_LE(record.at("details").get<std::string>().size(), 600u);
        }
    }
}

// The shell attaches its dictation's id when the recogniser starts, which may be while no diagnostics session
// runs; that session must still end with a summary of its own.
TEST_F(OverlayHostFixture, AnIdAttachedAfterAFinishedSessionGetsItsOwnSummary) {
    makeOverlay();
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::audioLevelUpdated(0.3));
    overlay->hideRecordingOverlay();

    // Attached between two sessions. The showOverlay after it must carry on under this id and not
    // replace it with a new one.
    overlay->setDiagnosticSessionID("dictation-2");
    overlay->showOverlay(std::nullopt);
    overlay->apply(Event::audioLevelUpdated(0.3));
    overlay->apply(Event::audioLevelUpdated(0.2));
    overlay->apply(Event::audioLevelUpdated(0.1));
    // The virtual time between showing and hiding, which has to appear in the summary as 250 ms.
    queue.advance(0.25);
    overlay->hideRecordingOverlay();

    std::vector<nlohmann::json> summaries;
    for (const auto& record : records()) {
        if (record.at("event") == "session_summary") summaries.push_back(record);
    }
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].at("waveformLevelUpdateCount"), 1);
    EXPECT_EQ(summaries[1].at("sessionID"), "dictation-2");
    EXPECT_EQ(summaries[1].at("details"), "reason=hide");
    EXPECT_EQ(summaries[1].at("waveformLevelUpdateCount"), 3); // its own levels, not the finished session's
    EXPECT_EQ(summaries[1].at("latencyMs"), 250);
}

TEST_F(OverlayHostFixture, LongDetailsAreCut) {
    makeOverlay();
    overlay->setDiagnosticSessionID(std::string(700, 's'));
    const auto lines = records();
    // Setting an id writes a single record by itself, without any overlay being shown.
    ASSERT_EQ(lines.size(), 1u);
    // The limit covers the whole details text, prefix included: "sessionID=" takes 10 characters,
    // which leaves 590 of the 700 for the id and makes 600 in all.
    EXPECT_EQ(lines[0].at("details").get<std::string>(), "sessionID=" + std::string(590, 's'));
}

} // namespace
} // namespace kestrova::testing
