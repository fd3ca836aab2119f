// The recogniser event hub: what reaches the overlay, the session's fields, the route log and the quality records
// for each event, and to which flow each event is handed.
#include <gtest/gtest.h>

#include <atomic>

#include "DictationTestSupport.h"
#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaHost/Rewriting/RewriteServiceTestSupport.h"

namespace kestrova::testing {
namespace {

// Drives the application delegate with recogniser events and checks what comes out: calls on the
// fake panel, the session's state fields, route log records and milestones. Most tests set state
// fields by hand, pass an event straight to the delegate and compare; the last one sends events
// through the recogniser's own thread instead. Work the delegate posts as a task shows its effect
// after shell.pump(), so checks made before and after a pump mean different things. Panel lists
// and logs accumulate within a test, so loops clear them or compare against an earlier count.
class TranscriptionEventHub : public DictationTest {
public:
    TranscriptionEventHub() {
        // A final text handed on is rewritten against a loopback chat server.
        auto base = shell.configure;
        // The configuration is replaced before launch() and calls a copy of the previous one
        // first. The copy is needed: calling shell.configure from inside the lambda would call the
        // lambda itself again. Capturing this is enough to reach the harness, because members are
        // constructed before the constructor body runs.
        shell.configure = [this, base](AppDelegate::Platform& platform) {
            base(platform);
            platform.finalRewriteService = rewriting.service();
        };
        shell.launch();
        // A dictation whose quality session is open, as the start leaves it.
        state().qualitySessionIDForCurrentSession = "QUALITY-SESSION";
        state().qualitySessionStartedAtForCurrentSession = shell.clock.now();
        // Launching may already have called the panel. Dropping those calls lets tests compare the
        // whole list with exactly what one event caused.
        panel->calls.clear();
    }

    // The body runs while both the harness and the inherited shell still exist; afterwards this
    // class's members are destroyed before the base class's. Hence the delegate is released here
    // and not left to the base. A test may have released it already, in which case the reset does
    // nothing.
    ~TranscriptionEventHub() override {
        // The rewrite service's log goes with the harness: the delegate and every append it awaits go first.
        shell.delegate.reset();
        // Each round lets the logger finish, then runs what that made ready on the io_context.
        // restart() is needed because a stopped context runs nothing when polled, and stopped() is
        // true after poll() once no work is outstanding. A single round may not do, since a
        // resumed handler can start another append.
        shell.pumpUntil([this] {
            rewriting.logger->waitUntilIdle();
            shell.context.restart();
            shell.context.poll();
            return shell.context.stopped();
        });
    }

    // Calls the hub directly on the test's thread, so its immediate effects can be checked as soon
    // as this returns, without a pump.
    void handle(const VoiceRealtimeEvent& event) { delegate().handleTranscriptionEvent(event); }

    // Must outlive the delegate, which is given the service made from it; the destructor above
    // keeps that order.
    RewriteHarness rewriting;

    // Revision and streaming flag are fixed, so two snapshots built separately from the same texts
    // compare equal. Tests rely on this when they build the given and the expected snapshot
    // independently.
    static RealtimeTranscriptSnapshot transcript(std::string committed, std::string unstable) {
        RealtimeTranscriptSnapshot snapshot;
        snapshot.committedText = std::move(committed);
        snapshot.unstableText = std::move(unstable);
        snapshot.revision = 3;
        snapshot.isStreaming = true;
        return snapshot;
    }

    // One sample per event, in an order that puts both failures before the session start and the
    // end last. Tests that loop over it do not reset the session between events, so state left by
    // one event is there for the next.
    static std::vector<VoiceRealtimeEvent> everyKindOfEvent() {
        return {VoiceRealtimeEvent::partialTranscript("你好", false),
                VoiceRealtimeEvent::finalTranscript("你好。"),
                VoiceRealtimeEvent::partialTranslation("你好", "Hello"),
                VoiceRealtimeEvent::finalTranslation("你好", "Hello."),
                VoiceRealtimeEvent::latencyUpdated(180),
                VoiceRealtimeEvent::audioLevelUpdated(0.4),
                VoiceRealtimeEvent::transportFailed(VoiceRealtimeTransportFailure::connectionLost),
                VoiceRealtimeEvent::failed("network error"),
                VoiceRealtimeEvent::sessionStarted(),
                VoiceRealtimeEvent::sessionEnded()};
    }
};

TEST_F(TranscriptionEventHub, CancelledSessionDropsEveryEventBeforeTouchingAnything) {
    // Each field is set to something an event would otherwise visibly change: the snapshot would
    // be synced to the panel, a session start would clear the retry flag, and the start time would
    // let a final transcript record a latency.
    recognizer->setSnapshot(transcript("你好", ""));
    state().isCurrentSessionCancelled = true;
    state().isRetryingASRConnection = true;
    state().activeVoiceSessionStartedAt = shell.clock.now();
    for (const VoiceRealtimeEvent& event : everyKindOfEvent()) handle(event);
    // Without the pump, an effect posted as a task, such as the milestone of a session start,
    // would not have happened yet and its absence would prove nothing.
    shell.pump();

    EXPECT_TRUE(panel->syncedTranscripts.empty());
    EXPECT_TRUE(panel->appliedEvents.empty());
    EXPECT_TRUE(panel->calls.empty());
    EXPECT_FALSE(state().latestRecoverableASRText);
    EXPECT_FALSE(state().qualityASRLatencyMsForCurrentSession);
    EXPECT_TRUE(state().isRetryingASRConnection);
    EXPECT_TRUE(sessionRouteEvents().empty());
    EXPECT_TRUE(milestoneStatuses().empty());
}

TEST_F(TranscriptionEventHub, EveryEventFirstSyncsTheLiveTranscript) {
    struct Case {
        const char* name;
        std::optional<RealtimeTranscriptSnapshot> recogniserSnapshot;
        std::optional<RealtimeTranscriptSnapshot> expected;
    };
    // The panel receives an optional, so "no transcript" is itself a recorded sync holding
    // nullopt. That differs from an empty list, which would mean that no sync took place.
    const Case cases[] = {
        {"a live transcript", transcript("今天", "天气"), transcript("今天", "天气")},
        {"an empty transcript is none", transcript("", ""), std::nullopt},
        {"no transcript", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        recognizer->setSnapshot(c.recogniserSnapshot);
        for (const VoiceRealtimeEvent& event : everyKindOfEvent()) {
            // Cleared per event, so that the first entry belongs to this event and not to an
            // earlier one. The check looks at that entry alone and leaves open whether the event
            // causes further syncs.
            panel->syncedTranscripts.clear();
            handle(event);
            // Stops the test here because front() on an empty vector is undefined.
            ASSERT_FALSE(panel->syncedTranscripts.empty()) << c.name;
            EXPECT_EQ(panel->syncedTranscripts.front(), c.expected) << c.name;
        }
    }
}

TEST_F(TranscriptionEventHub, RemembersTheTrimmedTextAndMeasuresTheLatencyOnce) {
    struct Case {
        const char* name;
        std::optional<double> sessionStartedSecondsAgo;
        std::optional<int> expected;
    };
    // In the first case 1.2349 s is 1234.9 ms, which truncates to 1234 where rounding would give
    // 1235. In the second, subtracting -3 s puts the start 3 s after now, and the negative elapsed
    // time is raised to 0. Without a start time no latency is stored at all, which is distinct
    // from 0.
    const Case cases[] = {
        {"whole milliseconds, truncated", 1.2349, 1234},
        {"a session start in the future counts as 0", -3.0, 0},
        {"no session start yet", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The latency is stored once per session, so a value left from the previous case would
        // block the new measurement. The start time is cleared too, for the case that expects
        // none.
        state().qualityASRLatencyMsForCurrentSession.reset();
        state().activeVoiceSessionStartedAt.reset();
        if (c.sessionStartedSecondsAgo) {
            state().activeVoiceSessionStartedAt =
                shell.clock.now() - std::chrono::duration_cast<WallTime::duration>(
                                        std::chrono::duration<double>(*c.sessionStartedSecondsAgo));
        }
        // A partial updates the recoverable text, trimmed of spaces and newlines at both ends, but
        // does not count as the moment of recognition: the latency stays empty until the final
        // transcript.
        handle(VoiceRealtimeEvent::partialTranscript("  今天\n", false));
        EXPECT_EQ(state().latestRecoverableASRText, std::optional<std::string>("今天")) << c.name;
        EXPECT_FALSE(state().qualityASRLatencyMsForCurrentSession) << c.name;

        handle(VoiceRealtimeEvent::finalTranscript("\t今天很好。 "));
        EXPECT_EQ(state().latestRecoverableASRText, std::optional<std::string>("今天很好。")) << c.name;
        EXPECT_EQ(state().qualityASRLatencyMsForCurrentSession, c.expected) << c.name;

        // A second final transcript of the session leaves the measurement alone.
        shell.clock.advance(5);
        // The clock has moved on since the first final, so measuring again would give more than
        // 1234 in the first case. The unchanged value shows that the first measurement is kept.
        handle(VoiceRealtimeEvent::finalTranscript("again"));
        EXPECT_EQ(state().qualityASRLatencyMsForCurrentSession, c.expected) << c.name;
    }
}

TEST_F(TranscriptionEventHub, SessionStartedOpensTheSessionsMetricAndRecords) {
    recognizer->setSessionID(std::string("ASR-SESSION-7"));
    // Starts as true so that finding it false afterwards shows the event reset it.
    state().activeVoiceSessionMetricsCaptured = true;
    // Moves now away from the time stored by the fixture, so the session start checked below can
    // only match if it was taken when the event was handled.
    shell.clock.advance(2);

    handle(VoiceRealtimeEvent::sessionStarted());

    // Exactly two calls: this start is not a reconnect, so no overlay is restored before the
    // diagnostics are set.
    EXPECT_EQ(panel->calls,
              (std::vector<std::string>{"setDiagnosticSessionID ASR-SESSION-7", "setDiagnosticInteractionMode voice_input"}));
    EXPECT_EQ(state().activeVoiceSessionStartedAt, shell.clock.now());
    EXPECT_EQ(state().activeVoiceSessionFeatureName, std::optional<std::string>("single_click_rewrite"));
    EXPECT_FALSE(state().activeVoiceSessionMetricsCaptured);
    // The milestone is written by a task of its own.
    shell.pump();
    // Asserted rather than expected because the next check takes the front of the stored
    // milestones, which must not be empty. The milestone is still open, so it has no completion
    // time.
    ASSERT_EQ(milestoneStatuses(), std::vector<std::string>{"asr_running"});
    EXPECT_FALSE(storedMilestones(delegate()).front().completedAt);
    EXPECT_EQ(sessionRouteEvents(), std::vector<std::string>{"voice_session_started"});
    EXPECT_EQ(routes("voice_session_started")[0]["interactionMode"], "voice_input");
    // A dictation shows the start too.
    EXPECT_EQ(panel->appliedEvents, std::vector<VoiceRealtimeEvent>{VoiceRealtimeEvent::sessionStarted()});
}

TEST_F(TranscriptionEventHub, ReconnectRestoresTheCaptureOverlayForTheSessionsMode) {
    using Mode = ContextCaptureInteractionMode;
    struct Case {
        const char* name;
        std::optional<Mode> mode;
        std::string restore;
        std::string interactionMode;
    };
    // The restore call depends on the mode alone. The anchor rectangle set below stays in place
    // for all cases, yet dictation expects the plain overlay, the screen reply the mini one and
    // the held question the one that follows the mouse.
    const Case cases[] = {
        {"dictation", std::nullopt, "showOverlay", "voice_input"},
        {"screen reply", Mode::focusedInputScreenReply, "showMiniOverlay", "focused_input_screen_reply"},
        {"mouse question", Mode::mouseContextQuestion, "showOverlay anchored", "mouse_context_question"},
        {"selected-text question", Mode::selectedTextQuestion, "showOverlay anchored", "selected_text_question"},
        {"quick command", Mode::quickShortcutCommand, "showOverlay anchored", "quick_shortcut_command"},
        {"held question", Mode::heldContextQuestion, "showMouseFollowingOverlay", "held_context_question"},
    };
    recognizer->setSessionID(std::string("ASR-2"));
    state().contextQuestionAnchorRectForCurrentSession = ScreenRect{100, 200, 300, 40};
    for (const Case& c : cases) {
        state().contextCaptureInteractionModeForCurrentSession = c.mode;
        // Handling the start clears this flag, so it has to be raised again for every case; it is
        // what makes the start a reconnect.
        state().isRetryingASRConnection = true;
        panel->calls.clear();
        // The route log keeps growing across cases, so the checks count from here: a reconnect
        // adds two records and the plain start after it a third, hence + 2 and then + 3.
        const std::size_t routesBefore = sessionRouteEvents().size();

        handle(VoiceRealtimeEvent::sessionStarted());
        EXPECT_FALSE(state().isRetryingASRConnection) << c.name;
        EXPECT_EQ(panel->calls,
                  (std::vector<std::string>{c.restore, "setDiagnosticSessionID ASR-2",
                                            "setDiagnosticInteractionMode " + c.interactionMode}))
            << c.name;
        std::vector<nlohmann::json> records = shell.shortcutRecords();
        ASSERT_GE(records.size(), 2u) << c.name;
        // Keeps the two newest records, the reconnect followed by the session start. The size
        // assertion before it matters, since stepping back two from the end of a shorter vector is
        // undefined.
        records.erase(records.begin(), records.end() - 2);
        EXPECT_EQ(sessionRouteEvents().size(), routesBefore + 2) << c.name;
        EXPECT_EQ(records[0]["event"], "asr_reconnected") << c.name;
        EXPECT_EQ(records[1]["event"], "voice_session_started") << c.name;
        for (const nlohmann::json& record : records) EXPECT_EQ(record["interactionMode"], c.interactionMode) << c.name;

        // The next start of a session is no reconnect.
        panel->calls.clear();
        // The flag is now clear, so the same event makes only the two diagnostic calls, with no
        // restore call, and logs no second reconnect.
        handle(VoiceRealtimeEvent::sessionStarted());
        EXPECT_EQ(panel->calls.size(), 2u) << c.name;
        EXPECT_EQ(shell.shortcutRecords().back()["event"], "voice_session_started") << c.name;
        EXPECT_EQ(sessionRouteEvents().size(), routesBefore + 3) << c.name;
    }
}

TEST_F(TranscriptionEventHub, OverlayDiagnosticInteractionModeFollowsTheSession) {
    struct Case {
        const char* name;
        std::optional<ContextCaptureInteractionMode> mode;
        bool screenReply;
        bool quickCommand;
        std::optional<std::string> fallback;
        std::optional<std::string> expected;
    };
    // The rows spell out the precedence: capture mode, screen reply flag, quick command flag,
    // fallback. The first two rows leave lower-ranked flags set on purpose, to show that they
    // lose. With nothing set and no fallback the result is empty, not a default name.
    const Case cases[] = {
        {"the mode wins", ContextCaptureInteractionMode::selectedTextQuestion, true, true, "voice_input",
         "selected_text_question"},
        {"screen reply instruction", std::nullopt, true, true, "voice_input", "focused_input_screen_reply"},
        {"quick command", std::nullopt, false, true, "voice_input", "quick_shortcut_command"},
        {"dictation takes the fallback", std::nullopt, false, false, "voice_input", "voice_input"},
        {"no fallback", std::nullopt, false, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        state().contextCaptureInteractionModeForCurrentSession = c.mode;
        state().isScreenReplyInstructionSession = c.screenReply;
        state().isQuickShortcutCommandSession = c.quickCommand;
        EXPECT_EQ(delegate().currentOverlayDiagnosticInteractionMode(c.fallback), c.expected) << c.name;
    }
}

TEST_F(TranscriptionEventHub, EachEventGoesToTheFlowThatOwnsTheSession) {
    // Filled by position as mode, screen reply, inserted. The screen reply session sets its flag
    // with no mode, and the answered question differs from the selected-text one only in the
    // inserted flag.
    struct Session {
        std::optional<ContextCaptureInteractionMode> mode;
        bool screenReply = false;
        bool inserted = false;
    };
    const Session dictation{};
    const Session heldQuestion{ContextCaptureInteractionMode::heldContextQuestion};
    const Session screenReply{std::nullopt, true};
    const Session selectedTextQuestion{ContextCaptureInteractionMode::selectedTextQuestion};
    const Session answeredQuestion{ContextCaptureInteractionMode::selectedTextQuestion, false, true};
    struct Case {
        const char* name;
        Session session;
        VoiceRealtimeEvent event;
        // Whether the overlay shows the event (the hub's tail) rather than a flow taking it.
        bool shownByTheOverlay;
    };
    // Both failures bypass the overlay's event display even in a dictation. Held questions and
    // screen replies take the events listed here themselves, while a selected-text question takes
    // its final transcript only until something was inserted; after that the event falls through
    // to the overlay.
    const Case cases[] = {
        {"dictation partial", dictation, VoiceRealtimeEvent::partialTranscript("今天", true), true},
        {"dictation latency", dictation, VoiceRealtimeEvent::latencyUpdated(90), true},
        {"dictation audio level", dictation, VoiceRealtimeEvent::audioLevelUpdated(0.3), true},
        {"dictation translation", dictation, VoiceRealtimeEvent::partialTranslation("a", "b"), true},
        {"transport failure", dictation, VoiceRealtimeEvent::transportFailed(VoiceRealtimeTransportFailure::connectionTimedOut), false},
        {"recognition failure", dictation, VoiceRealtimeEvent::failed("boom"), false},
        {"held question partial", heldQuestion, VoiceRealtimeEvent::partialTranscript("这是什么", false), false},
        {"held question final", heldQuestion, VoiceRealtimeEvent::finalTranscript("这是什么"), false},
        {"held question end", heldQuestion, VoiceRealtimeEvent::sessionEnded(), false},
        {"screen reply final", screenReply, VoiceRealtimeEvent::finalTranscript("回复他"), false},
        {"screen reply partial", screenReply, VoiceRealtimeEvent::partialTranscript("回复", false), false},
        {"screen reply start", screenReply, VoiceRealtimeEvent::sessionStarted(), false},
        {"question final, nothing inserted yet", selectedTextQuestion, VoiceRealtimeEvent::finalTranscript("翻译"), false},
        {"question final after an insertion", answeredQuestion, VoiceRealtimeEvent::finalTranscript("翻译"), true},
    };
    for (const Case& c : cases) {
        // All three fields are written for every case, because handling an event can change them:
        // a final text that is handed on, for instance, marks the session as inserted.
        state().contextCaptureInteractionModeForCurrentSession = c.session.mode;
        state().isScreenReplyInstructionSession = c.session.screenReply;
        state().didInsertCurrentSession = c.session.inserted;
        panel->appliedEvents.clear();
        panel->syncedTranscripts.clear();
        handle(c.event);
        // The sync precedes the choice of flow, so it happens once whether a flow or the overlay
        // takes the event.
        EXPECT_EQ(panel->syncedTranscripts.size(), 1u) << c.name;
        // An empty list shows that the overlay was not given the event; which flow took it is not
        // checked here.
        EXPECT_EQ(panel->appliedEvents, c.shownByTheOverlay ? std::vector<VoiceRealtimeEvent>{c.event}
                                                            : std::vector<VoiceRealtimeEvent>{})
            << c.name;
    }
}

TEST_F(TranscriptionEventHub, SessionEndShowsWhatTheSessionCameTo) {
    struct Case {
        const char* name;
        std::optional<std::string> latestText;
        bool inserted;
        bool rewriting;
        std::optional<std::string> preview;
        bool shownByTheOverlay;
        std::vector<std::string> insertedTexts;
    };
    // A missing text and an empty one count the same: the end is shown as an event. With text
    // already inserted, a running rewrite keeps the end silent, a finished one shows its preview,
    // and a missing preview falls back to the event. In the fourth row the panel gets the preview,
    // with its full stop, and not the recognised text.
    const Case cases[] = {
        {"nothing recognised", std::nullopt, false, false, std::nullopt, true, {}},
        {"empty text recognised", "", false, false, std::nullopt, true, {}},
        {"the rewrite still runs", "今天很好", true, true, std::nullopt, false, {}},
        {"the rewrite has finished", "今天很好", true, false, "今天很好。", false, {"今天很好。"}},
        {"inserted without a preview", "今天很好", true, false, std::nullopt, true, {}},
    };
    for (const Case& c : cases) {
        state().latestRecoverableASRText = c.latestText;
        state().didInsertCurrentSession = c.inserted;
        state().isRewritingCurrentSession = c.rewriting;
        state().insertedTextPreview = c.preview;
        panel->appliedEvents.clear();
        panel->insertedTexts.clear();
        handle(VoiceRealtimeEvent::sessionEnded());
        EXPECT_EQ(panel->appliedEvents, c.shownByTheOverlay
                                            ? std::vector<VoiceRealtimeEvent>{VoiceRealtimeEvent::sessionEnded()}
                                            : std::vector<VoiceRealtimeEvent>{})
            << c.name;
        EXPECT_EQ(panel->insertedTexts, c.insertedTexts) << c.name;
    }
}

TEST_F(TranscriptionEventHub, DictationShowsItsFinalTextBeforeHandingItOn) {
    struct Case {
        const char* name;
        std::optional<std::string> selectedText;
        std::optional<std::string> latestText;
        VoiceRealtimeEvent event;
        bool shownByTheOverlay;
    };
    // The middle row's event carries no text, so what is handed on comes from the remembered
    // recogniser text. The end itself is not shown there, unlike an end with nothing recognised.
    const Case cases[] = {
        // A dictation defers: the overlay shows the final transcript, then the final text handling starts.
        {"dictation final", std::nullopt, std::nullopt, VoiceRealtimeEvent::finalTranscript("今天很好"), true},
        {"dictation ended without a final", std::nullopt, "今天很好", VoiceRealtimeEvent::sessionEnded(), false},
        {"selected text does not defer", "budget", std::nullopt, VoiceRealtimeEvent::finalTranscript("翻译成英文"), false},
    };
    for (const Case& c : cases) {
        // The previous case leaves the session marked as inserted, and a session in that state
        // would not hand its text on again.
        state().isCurrentSessionCancelled = false;
        state().didInsertCurrentSession = false;
        state().isRewritingCurrentSession = false;
        state().latestRecoverableASRText = c.latestText;
        state().selectedTextContextForCurrentSession.reset();
        if (c.selectedText) state().selectedTextContextForCurrentSession = SelectedTextContext{*c.selectedText, {}};
        panel->appliedEvents.clear();
        panel->loadingMessages.clear();

        handle(c.event);
        EXPECT_EQ(panel->appliedEvents, c.shownByTheOverlay ? std::vector<VoiceRealtimeEvent>{c.event}
                                                            : std::vector<VoiceRealtimeEvent>{})
            << c.name;
        // Handed on: the final text handling took the session's text.
        EXPECT_TRUE(state().didInsertCurrentSession) << c.name;
        EXPECT_FALSE(panel->loadingMessages.empty()) << c.name;
        // The rewrite it started is not this test's subject: cancelled before it runs, and its log appends (which
        // resume on the shell's io_context) back before the next case.
        delegate().resetCurrentSessionState();
        // The log must be idle before the context is polled, because a finished append resumes
        // there. Asserted, so that a case never starts with the previous one's work still pending.
        ASSERT_TRUE(shell.pumpUntil([&] {
            rewriting.logger->waitUntilIdle();
            shell.context.restart();
            shell.context.poll();
            return shell.context.stopped();
        })) << c.name;
    }
}

TEST_F(TranscriptionEventHub, StablePartialsFeedSpeculativeRewritingOnlyWhenEligible) {
    struct Case {
        const char* name;
        std::optional<ContextCaptureInteractionMode> mode;
        bool fed;
    };
    const Case cases[] = {
        {"dictation", std::nullopt, true},
        {"contextual question", ContextCaptureInteractionMode::selectedTextQuestion, false},
    };
    for (const Case& c : cases) {
        // Shared and captured by value, so the count stays valid for the callback however long the
        // manager keeps it. A new counter and manager per case keep one case's attempts out of the
        // next.
        auto attempts = std::make_shared<std::atomic<int>>(0);
        state().speculativeRewriteManager = std::make_shared<VoiceSpeculativeRewriteManager>(
            [attempts](const std::string&, int, VoiceSpeculativeRewriteManager::AttemptCompletion) {
                ++*attempts;
                // An empty cancel function: the attempt is only counted, and its completion is
                // never called.
                return VoiceSpeculativeRewriteManager::CancelAttempt{};
            },
            shell.mainQueue, shell.clock);
        state().contextCaptureInteractionModeForCurrentSession = c.mode;

        const VoiceRealtimeEvent partial = VoiceRealtimeEvent::partialTranscript("今天下午三点在会议室开会讨论预算", true);
        handle(partial);
        // The partial is shown at once; the manager is fed from a task of its own.
        EXPECT_EQ(panel->appliedEvents.back(), partial) << c.name;
        // Still zero because feeding the manager is posted to the main queue, which runs when the
        // shell is pumped. The contextual question's partial is shown just the same, but leads to
        // no attempt even after the pump.
        EXPECT_EQ(*attempts, 0) << c.name;
        shell.pump();
        // Compares whether there was an attempt, not how many, so the test does not depend on how
        // often the manager tries.
        EXPECT_EQ(*attempts > 0, c.fed) << c.name;
        state().speculativeRewriteManager.reset();
    }
}

TEST_F(TranscriptionEventHub, RecognitionFailureIsRecordedWithItsMessage) {
    struct Case {
        const char* name;
        std::optional<ContextCaptureInteractionMode> mode;
        std::string message;
        std::string interactionMode;
    };
    const Case cases[] = {
        {"dictation, no speech", std::nullopt, std::string(VoiceFinalTextPolicy::noRecognizedSpeechMessage), "voice_input"},
        {"held question, another failure", ContextCaptureInteractionMode::heldContextQuestion, "服务暂时不可用",
         "held_context_question"},
    };
    // The route log keeps error texts only with plain-text diagnostics on.
    VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics, *shell.defaults);
    for (const Case& c : cases) {
        state().contextCaptureInteractionModeForCurrentSession = c.mode;
        panel->appliedEvents.clear();
        handle(VoiceRealtimeEvent::failed(c.message));
        // Takes the newest record, as earlier cases stay in the log.
        const nlohmann::json record = shell.shortcutRecords().back();
        EXPECT_EQ(record["event"], "voice_session_failed") << c.name;
        EXPECT_EQ(record["errorMessage"], c.message) << c.name;
        EXPECT_EQ(record["interactionMode"], c.interactionMode) << c.name;
        // A failure is logged without a route action, and the overlay is not given the event
        // either, in a dictation as in a held question.
        EXPECT_FALSE(record.contains("routeAction")) << c.name;
        EXPECT_TRUE(panel->appliedEvents.empty()) << c.name;
    }
}

TEST_F(TranscriptionEventHub, RecogniserEventsReachTheHubOnTheMainThreadInOrder) {
    beginAndSettle();
    // The recogniser has to be running before it can send; the pump and the clear that follow
    // remove what the start itself caused, so the list below holds the sent events alone.
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
    panel->appliedEvents.clear();

    const std::vector<VoiceRealtimeEvent> events = {
        VoiceRealtimeEvent::sessionStarted(), VoiceRealtimeEvent::partialTranscript("今", false),
        VoiceRealtimeEvent::audioLevelUpdated(0.5), VoiceRealtimeEvent::partialTranscript("今天", true),
        VoiceRealtimeEvent::latencyUpdated(140)};
    // The test's thread plays the main thread, so events sent from the other thread stay queued
    // until the pump below. That is why the two checks right after this can expect nothing without
    // racing.
    recognizer->sendFromRecognizerThread(events);
    // Nothing is handled on the recogniser's thread: the events wait for the main thread.
    EXPECT_TRUE(panel->appliedEvents.empty());
    EXPECT_FALSE(state().latestRecoverableASRText);

    shell.pump();
    // Comparing whole vectors checks the order as well as the content. The remembered text is that
    // of the later partial, and the single start yields a single route record.
    EXPECT_EQ(panel->appliedEvents, events);
    EXPECT_EQ(state().latestRecoverableASRText, std::optional<std::string>("今天"));
    EXPECT_EQ(routes("voice_session_started").size(), 1u);

    // Events of a recogniser that outlives the application reach nothing.
    shell.delegate.reset();
    // The delegate is gone but the recogniser still sends. The pump runs whatever was queued, and
    // the list must stay as it was, so a late event may neither reach the panel nor touch the
    // destroyed delegate.
    recognizer->sendFromRecognizerThread({VoiceRealtimeEvent::partialTranscript("今天很好", true)});
    shell.pump();
    EXPECT_EQ(panel->appliedEvents, events);
}

} // namespace
} // namespace kestrova::testing
