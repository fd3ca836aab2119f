/*
 * Drives the app delegate through the ways a voice session can end: a stop, a lost connection, a
 * failed recognition, a permission prompt and quitting. Most tests launch a RoutingShell, set the
 * session state and the recogniser's state by hand, call one delegate method and read back the
 * panel's calls, the recogniser's counters and the logged records. Buttons are pressed by calling
 * the action stored with a recorded status. Queued work needs a pump or an advance of the shell's
 * clock before its effects can be checked. The screen-reply logger is shared by the whole process,
 * so its records are picked out by capture ID.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <unistd.h>

#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "FinalTextTestSupport.h"
#include "RoutingTestSupport.h"

namespace kestrova {
namespace {

using testing::RoutingShell;
using testing::WatchedTask;
using testing::zh;
using Key = VoiceInterfaceStringKey;
using Mode = ContextCaptureInteractionMode;
using RS = RealtimeTranscriptionState;

// Passed as the failure message, this text is what tells a session without speech from a real
// recognition failure: the same dictation ends with a brief notice for this one and an error for
// "boom".
const std::string noSpeech(VoiceFinalTextPolicy::noRecognizedSpeechMessage);

// Fills in nothing but the application name, which the tests read back through
// sourceApplicationName().
VoiceRewriteContext contextFor(std::optional<std::string> appName) {
    return VoiceRewriteContext(std::nullopt, std::move(appName), std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, false, VoicePersonalDictionary());
}

const RunningApplication notes{7, "com.example.notes", "Notes"};
const ScreenRect questionAnchor{100, 200, 0, 0};

// Returns the records of one capture in file order. A record without a captureID reads as an empty
// one and is passed over.
std::vector<nlohmann::json> screenReplyRecords(const std::string& captureID) {
    ScreenReplyDiagnosticsLogger& logger = ScreenReplyDiagnosticsLogger::shared();
    // The logger writes on its own thread, so the file is complete only once it is idle.
    logger.waitUntilIdle();
    std::vector<nlohmann::json> records;
    std::ifstream stream(logger.fileURL());
    for (std::string line; std::getline(stream, line);) {
        // Parsing an empty line would throw.
        if (line.empty()) continue;
        nlohmann::json record = nlohmann::json::parse(line);
        if (record.value("captureID", "") == captureID) records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::string> statusMessages(const testing::RecordingCaptionPanel& panel) {
    std::vector<std::string> messages;
    for (const auto& status : panel.statuses) messages.push_back(status.message);
    return messages;
}

TEST(StopAndFailureTest, AStopShowsTheLoadingMessageOfItsSessionAndFinishesOnce) {
    // The session function turns a plain dictation into the kind under test, and call is the
    // complete text of the one panel call expected.
    struct Case {
        const char* name;
        std::function<void(VoiceSessionState&)> session;
        std::string call;
    };
    const Case cases[] = {
        {"dictation", [](VoiceSessionState&) {}, "showLoading " + zh(Key::statusAiRefining)},
        {"screen-reply instruction", [](VoiceSessionState& s) { s.isScreenReplyInstructionSession = true; },
         "showLoading " + zh(Key::statusAiInputting) + " anchored"},
        {"mouse question", [](VoiceSessionState& s) { s.contextCaptureInteractionModeForCurrentSession = Mode::mouseContextQuestion; },
         "showLoading " + zh(Key::statusAiAnswering) + " anchored"},
        {"selected text",
         [](VoiceSessionState& s) {
             // The mode and the selection are set together, as a selected-text question has both.
             s.contextCaptureInteractionModeForCurrentSession = Mode::selectedTextQuestion;
             s.selectedTextContextForCurrentSession = SelectedTextContext{"the selection", AXRect{}};
         },
         "showLoading " + zh(Key::statusAiProcessing) + " anchored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        t.shell.recognizer->current = RS::running;
        // Set in every case, dictation included, which shows that a dictation's loading message is
        // not anchored even when an anchor is there.
        t.state().contextQuestionAnchorRectForCurrentSession = questionAnchor;
        // Two seconds is long enough that a question's stop is not ignored as too early, which the
        // next test covers.
        t.state().contextQuestionStartedAt = t.shell.clock.now() - std::chrono::seconds(2);
        c.session(t.state());
        delegate.stopTranscription();
        // Comparing the whole list also rules out a second message or another panel call.
        EXPECT_EQ(t.panel->calls, std::vector<std::string>{c.call});
        EXPECT_EQ(t.shell.recognizer->finishes, 1);
    }
}

TEST(StopAndFailureTest, AStopRightAfterAQuestionBeganIsIgnoredAndLogged) {
    struct Case {
        const char* name;
        Mode mode;
        int elapsedMs;
        bool plaintext;
        bool ignored;
    };
    // A stop 500 ms after the start is ignored and one at 650 ms goes through, so the limit lies
    // between the two. A held question has no such limit: its stop at 100 ms already finishes.
    const Case cases[] = {
        {"mouse question at 0.5 s", Mode::mouseContextQuestion, 500, true, true},
        {"selected-text question at 0.5 s, no plain text", Mode::selectedTextQuestion, 500, false, true},
        {"mouse question at 0.65 s", Mode::mouseContextQuestion, 650, true, false},
        {"held question at 0.1 s is never held back", Mode::heldContextQuestion, 100, true, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        VoiceQualityPrivacySettings::setEnabled(c.plaintext, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *t.shell.defaults);
        // The index separates the cases and the process ID separates runs, since the log file is
        // shared and may still hold records of an earlier run. The first case gets CAPTURE-1-
        // followed by the process ID.
        const std::string captureID = "CAPTURE-" + std::to_string(++index) + "-" + std::to_string(::getpid());
        VoiceSessionState& state = t.state();
        state.contextCaptureInteractionModeForCurrentSession = c.mode;
        state.contextQuestionCaptureIDForCurrentSession = captureID;
        state.targetApplicationForCurrentSession = notes;
        // Taken from the shell's clock, so the elapsed time is exact and the logged message can be
        // compared with its "500ms".
        state.contextQuestionStartedAt = t.shell.clock.now() - std::chrono::milliseconds(c.elapsedMs);
        t.shell.recognizer->current = RS::running;

        delegate.stopTranscription();
        t.shell.pump();

        const std::vector<nlohmann::json> records = screenReplyRecords(captureID);
        // A stop that goes through finishes the recogniser once and leaves no record under this
        // capture ID.
        if (!c.ignored) {
            EXPECT_EQ(t.shell.recognizer->finishes, 1);
            EXPECT_TRUE(records.empty());
            continue;
        }
        EXPECT_EQ(t.shell.recognizer->finishes, 0);
        // An ignored stop leaves the panel untouched, so the user sees the question simply go on.
        EXPECT_TRUE(t.panel->calls.empty());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["event"], "context_question_early_finish_ignored");
        EXPECT_EQ(records[0]["interactionMode"], std::string(rawValue(c.mode)));
        EXPECT_EQ(records[0]["appName"], "Notes");
        EXPECT_EQ(records[0]["bundleIdentifier"], "com.example.notes");
        if (c.plaintext) {
            EXPECT_EQ(records[0]["errorMessage"], "Ignored finish 500ms after context question start.");
        } else {
            // With plain-text diagnostics off the key is left out altogether; the event, mode and
            // application are still recorded.
            EXPECT_FALSE(records[0].contains("errorMessage"));
        }
    }
}

TEST(StopAndFailureTest, ATransportFailureOffersReconnectOnlyWhileTheRecogniserIsIdleWithTheRequestKept) {
    struct Case {
        const char* name;
        RS recognizer;
        bool kept;
        bool offersReconnect;
    };
    // Reconnect needs both conditions. A kept request is not enough while the recogniser is
    // running or finishing, and an idle recogniser has nothing to restart without one.
    const Case cases[] = {
        {"idle with the request kept", RS::idle, true, true},
        {"idle without a request", RS::idle, false, false},
        {"running again", RS::running, true, false},
        {"finishing", RS::finishing, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        // Route lines carry error messages only with plain-text diagnostics on.
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *t.shell.defaults);
        t.shell.recognizer->current = c.recognizer;
        t.shell.recognizer->keepsRetryRequest = c.kept;
        // Set beforehand so that the check below shows the failure clearing it, whether or not
        // reconnect is offered.
        t.state().isRetryingASRConnection = true;

        delegate.handleASRTransportFailure(VoiceRealtimeTransportFailure::connectionLost);

        EXPECT_FALSE(t.state().isRetryingASRConnection);
        ASSERT_EQ(t.panel->statuses.size(), 1u);
        const auto& status = t.panel->statuses[0];
        // The message is the same in all four cases; the button, the error flag and the hide delay
        // tell them apart. With a button the status stays for 15 instead of 2.4, which leaves time
        // to press it.
        EXPECT_EQ(status.message, zh(Key::statusASRConnectionLost));
        if (c.offersReconnect) {
            EXPECT_EQ(status.actionTitle, zh(Key::statusReconnect));
            EXPECT_EQ(status.autoHideDelay, 15);
        } else {
            EXPECT_FALSE(status.actionTitle.has_value());
            EXPECT_TRUE(status.isError);
            EXPECT_EQ(status.autoHideDelay, 2.4);
        }
        const auto records = t.records({"voice_session_transport_failed"});
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["errorMessage"], "connection_lost");
        EXPECT_EQ(records[0]["interactionMode"], "voice_input");
        // No trigger began this session, and the record then leaves the key out.
        EXPECT_FALSE(records[0].contains("triggerKind"));
    }
}

TEST(StopAndFailureTest, FailuresReportedAfterEscapeChangeNothing) {
    RoutingShell t;
    AppDelegate& delegate = t.launch();
    VoiceSessionState& state = t.state();
    // The fields below are what a failure would otherwise use: text for a retry, a start time for
    // the metric and a kept request for reconnect. With all of them present, the silence can come
    // from this flag alone.
    state.isCurrentSessionCancelled = true;
    state.latestRecoverableASRText = "recognised text";
    state.activeVoiceSessionStartedAt = t.shell.clock.now();
    state.activeVoiceSessionFeatureName = "single_click_rewrite";
    t.shell.recognizer->keepsRetryRequest = true;

    delegate.handleASRTransportFailure(VoiceRealtimeTransportFailure::connectionLost);
    delegate.handleTranscriptionFailure("network went away");

    EXPECT_TRUE(t.panel->calls.empty());
    EXPECT_FALSE(state.pendingFailedTranscriptionRetry.has_value());
    // The metric is not marked as captured either, so a cancelled session does not use up its one
    // metric through a late failure.
    EXPECT_FALSE(state.activeVoiceSessionMetricsCaptured);
    EXPECT_TRUE(t.records({"voice_session_transport_failed"}).empty());
}

TEST(StopAndFailureTest, ReconnectRestartsTheKeptRequestAndIsOfferedAgainWhenItsStartFails) {
    // startError is empty when the restart succeeds. keptAfterFailure decides which status follows
    // a failed one: the reconnect offer again, or a plain start error.
    struct Case {
        const char* name;
        std::optional<std::string> startError;
        bool keptAfterFailure;
        std::vector<std::string> statusesAfter;
    };
    const Case cases[] = {
        {"the session starts", std::nullopt, true, {}},
        {"the start fails, the request is still kept", "socket closed", true, {zh(Key::statusASRConnectionLost)}},
        {"the start fails and the request is gone", "socket closed", false, {zh(Key::statusStartFailed)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        // Route lines carry error messages only with plain-text diagnostics on.
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *t.shell.defaults);
        testing::SettableRecognizer& recognizer = *t.shell.recognizer;
        recognizer.keepsRetryRequest = true;
        recognizer.retryFailure = c.startError;
        delegate.handleASRTransportFailure(VoiceRealtimeTransportFailure::connectionLost);
        ASSERT_EQ(t.panel->statuses.size(), 1u);
        ASSERT_TRUE(t.panel->statuses[0].action);
        // Copied out first, because clearing the statuses destroys the stored action.
        const std::function<void()> reconnect = t.panel->statuses[0].action;
        t.panel->statuses.clear();
        // Cleared so that the first call recorded from here on belongs to the press.
        t.panel->calls.clear();

        // The request may be gone by the time the restart fails.
        recognizer.onRetry = [&recognizer, kept = c.keptAfterFailure] { recognizer.keepsRetryRequest = kept; };

        reconnect();

        if (!c.startError) {
            // The restart does not happen inside the press itself, so the queue is pumped until
            // the recogniser has counted it.
            ASSERT_TRUE(t.shell.pumpUntil([&] { return recognizer.retries.load() == 1; }));
            EXPECT_EQ(t.panel->calls, std::vector<std::string>{"showLoading " + zh(Key::statusReconnecting)});
            // Cleared by the new session's start, which the event hub reports.
            EXPECT_TRUE(t.state().isRetryingASRConnection);
            EXPECT_EQ(t.records({"asr_reconnect_requested"}).size(), 1u);
            continue;
        }
        ASSERT_TRUE(t.shell.pumpUntil([&] { return !t.panel->statuses.empty(); }));
        ASSERT_FALSE(t.panel->calls.empty());
        EXPECT_EQ(t.panel->calls[0], "showLoading " + zh(Key::statusReconnecting));
        const auto requested = t.records({"asr_reconnect_requested"});
        ASSERT_EQ(requested.size(), 1u);
        // The request is logged with the failure that led to it; the start's own error goes into
        // the separate record checked at the end.
        EXPECT_EQ(requested[0]["errorMessage"], "connection_lost");
        EXPECT_EQ(statusMessages(*t.panel), c.statusesAfter);
        // The button is offered again only if the request survived the failed start, and the delay
        // follows it: 15 with the button, 2.4 without.
        EXPECT_EQ(static_cast<bool>(t.panel->statuses[0].action), c.keptAfterFailure);
        EXPECT_EQ(t.panel->statuses[0].autoHideDelay, c.keptAfterFailure ? 15 : 2.4);
        // Cleared after a failed start, since no new session will come to clear it.
        EXPECT_FALSE(t.state().isRetryingASRConnection);
        const auto failed = t.records({"asr_reconnect_start_failed"});
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["errorMessage"], "socket closed");
    }
}

TEST(StopAndFailureTest, AReconnectPressedWhenItIsNoLongerPossibleSaysTheServiceIsUnavailable) {
    RoutingShell t;
    AppDelegate& delegate = t.launch();
    t.shell.recognizer->keepsRetryRequest = true;
    delegate.handleASRTransportFailure(VoiceRealtimeTransportFailure::connectionTimedOut);
    ASSERT_EQ(t.panel->statuses.size(), 1u);
    // The action is kept from the moment it was offered; whether reconnecting is still possible
    // has to be checked again when it is pressed.
    const std::function<void()> reconnect = t.panel->statuses[0].action;
    ASSERT_TRUE(reconnect);
    t.panel->statuses.clear();
    // A new dictation began meanwhile.
    t.shell.recognizer->current = RS::running;

    reconnect();
    t.shell.pump();

    ASSERT_EQ(t.panel->statuses.size(), 1u);
    EXPECT_EQ(t.panel->statuses[0].message, zh(Key::statusASRServiceUnavailable));
    EXPECT_TRUE(t.panel->statuses[0].isError);
    EXPECT_EQ(t.panel->statuses[0].autoHideDelay, 2.4);
    EXPECT_FALSE(t.state().isRetryingASRConnection);
    // The press is turned down before anything is logged as requested or the recogniser is asked,
    // so the running dictation is not disturbed.
    EXPECT_TRUE(t.records({"asr_reconnect_requested"}).empty());
    EXPECT_EQ(t.shell.recognizer->retries.load(), 0);
}

TEST(StopAndFailureTest, ARecognitionFailureEndsItsSessionTheWayTheSessionNeeds) {
    // offersRetry expects a kept record and a Retry button. crashCaptured expects one completed
    // event with the reason asr_transcription_failed.
    struct Case {
        const char* name;
        std::function<void(VoiceSessionState&)> session;
        std::string message;
        std::vector<std::string> statuses;
        bool offersRetry;
        bool crashCaptured;
    };
    const auto held = [](VoiceSessionState& s) {
        s.contextCaptureInteractionModeForCurrentSession = Mode::heldContextQuestion;
    };
    const auto screenReply = [](VoiceSessionState& s) { s.isScreenReplyInstructionSession = true; };
    // The whitespace around the text is deliberate: the retry record checked below holds it
    // trimmed.
    const auto withText = [](VoiceSessionState& s) { s.latestRecoverableASRText = "  你好\n"; };
    // A retry is offered for a dictation that has more than whitespace in hand. A real failure
    // without that offer is captured as an event, except for the held question, which ends without
    // one. Sessions without speech are not captured.
    const Case cases[] = {
        // No instruction and nothing selected: the question resolves to nothing to do.
        {"held question without speech resolves it", held, noSpeech, {zh(Key::statusNoInstruction)}, false, false},
        {"held question with another failure ends it", held, "boom", {zh(Key::statusTranscriptionFailed)}, false,
         false},
        // The captured screen holds no text at all: the reply fails without asking the model.
        {"screen reply without speech drafts from the screen",
         [&](VoiceSessionState& s) {
             screenReply(s);
             s.screenReplyCapturedContextForCurrentSession = ScreenReplyCapturedContext{};
         },
         noSpeech, {zh(Key::statusScreenReplyFailed)}, false, false},
        {"dictation without speech", [](VoiceSessionState&) {}, noSpeech, {zh(Key::statusNoSpeech)}, false, false},
        {"dictation failure with text in hand", withText, "boom", {zh(Key::statusTranscriptionFailed)}, true, false},
        {"dictation failure with only whitespace", [](VoiceSessionState& s) { s.latestRecoverableASRText = " \n "; },
         "boom", {zh(Key::statusTranscriptionFailed)}, false, true},
        {"screen-reply failure with text offers no retry",
         [&](VoiceSessionState& s) {
             screenReply(s);
             withText(s);
         },
         "boom", {zh(Key::statusTranscriptionFailed)}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        VoiceSessionState& state = t.state();
        // The watched task stands for a rewrite already under way when the failure arrives, and
        // its flag tells whether the failure cancelled it.
        WatchedTask rewrite;
        state.rewriteTask = rewrite.spawn(t.shell.context);
        state.isRewritingCurrentSession = true;
        state.targetApplicationForCurrentSession = notes;
        c.session(state);
        // Gives the spawned task its turn before the failure comes.
        t.shell.pump();

        delegate.handleTranscriptionFailure(c.message);
        // A held question reads the selection first (its copy probe waits on the main queue's time) and writes its
        // release event on the diagnostics logger's own thread.
        for (int step = 0; step < 100 && t.panel->statuses.empty(); ++step) {
            // The loop runs at most 100 steps of 0.1, which is 10 s on the shell's clock, and ends
            // as soon as a status shows. Each step lets the logger finish before time moves,
            // because the held question depends on both.
            ScreenReplyDiagnosticsLogger::shared().waitUntilIdle();
            t.shell.advance(0.1);
        }
        t.shell.pump();

        EXPECT_EQ(statusMessages(*t.panel), c.statuses);
        EXPECT_FALSE(state.isRewritingCurrentSession);
        EXPECT_FALSE(state.isScreenReplyInstructionSession);
        EXPECT_EQ(state.pendingFailedTranscriptionRetry.has_value(), c.offersRetry);
        // No metric window was opened here, so an event can come only from the separate capture of
        // the failure.
        EXPECT_EQ(t.events("voice.session.completed").size(), c.crashCaptured ? 1u : 0u);
        if (c.offersRetry) {
            const auto& status = t.panel->statuses[0];
            EXPECT_EQ(status.actionTitle, zh(Key::statusRetry));
            EXPECT_EQ(status.autoHideDelay, 10);
            EXPECT_EQ(state.pendingFailedTranscriptionRetry->originalText, "你好");
            // Target and application name are kept with the text, so a later retry does not depend
            // on what the session state holds by then.
            EXPECT_EQ(state.pendingFailedTranscriptionRetry->targetApplication, notes);
            EXPECT_EQ(state.pendingFailedTranscriptionRetry->rewriteContext.sourceApplicationName(), "Notes");
            EXPECT_TRUE(*rewrite.cancelled);
        }
        // The held question and the screen reply get the same message, so the expected status is
        // needed to single out the dictation.
        if (c.message == noSpeech && c.statuses[0] == zh(Key::statusNoSpeech)) {
            // Silence is not treated as an error and its notice goes away after 0.9, where a
            // failure without retry stays for 1.8.
            EXPECT_FALSE(t.panel->statuses[0].isError);
            EXPECT_EQ(t.panel->statuses[0].autoHideDelay, 0.9);
            EXPECT_TRUE(*rewrite.cancelled);
        }
        if (c.crashCaptured) {
            const auto event = t.events("voice.session.completed")[0];
            EXPECT_EQ(event.properties.at("reason"), "asr_transcription_failed");
            EXPECT_EQ(event.properties.at("success"), "false");
            EXPECT_TRUE(t.panel->statuses[0].isError);
            EXPECT_EQ(t.panel->statuses[0].autoHideDelay, 1.8);
        }
    }
}

TEST(StopAndFailureTest, RetryRestoresTheKeptSessionOnceAndRerunsItsTextIntoTheKeptTarget) {
    testing::FinalTextFixture fixture;
    // The reply is the prompt with a full stop added, so the text in the editor shows that it went
    // through the rewrite and was not inserted directly.
    fixture.rewriting.server.setHandler(
        [](const testing::RecordedChatRequest& request) { return testing::ChatReply::text(request.userPrompt() + "。"); });
    AppDelegate& delegate = fixture.launch();
    fixture.beginDictation();
    VoiceSessionState& state = fixture.state();
    state.latestRecoverableASRText = "把这句话发出去";
    delegate.handleTranscriptionFailure("boom");
    ASSERT_EQ(fixture.panel->statuses.size(), 1u);
    // Held past the first press, so that the same action can be pressed a second time below.
    const std::function<void()> retry = fixture.panel->statuses[0].action;
    ASSERT_TRUE(retry);
    // What happened to the session since: the user moved on and cancelled.
    state.latestRecoverableASRText.reset();
    // From here on every value the retry needs is overwritten, so what it restores can come only
    // from its record. The inserted and cancelled flags have to be undone too, or the rerun would
    // count as finished.
    state.targetApplicationForCurrentSession = RunningApplication{9, "com.example.other", "Other"};
    state.rewriteContextForCurrentSession = contextFor("Other");
    state.didInsertCurrentSession = true;
    state.isCurrentSessionCancelled = true;
    fixture.panel->calls.clear();

    retry();
    fixture.shell.pump();

    EXPECT_EQ(state.latestRecoverableASRText, "把这句话发出去");
    // Back to the editor in which the dictation began, not the application the user moved on to.
    EXPECT_EQ(state.targetApplicationForCurrentSession, fixture.editor());
    EXPECT_EQ(state.rewriteContextForCurrentSession->sourceApplicationName(), "Text Editor");
    EXPECT_FALSE(state.pendingFailedTranscriptionRetry.has_value());
    ASSERT_FALSE(fixture.panel->calls.empty());
    EXPECT_EQ(fixture.panel->calls[0], "showLoading " + zh(Key::statusAiRefining));
    ASSERT_TRUE(fixture.waitForRewriteTask());
    const auto requests = fixture.rewriteRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The model is asked with the kept text, without the full stop that its reply adds.
    EXPECT_EQ(requests[0].userPrompt(), "把这句话发出去");
    // Moves the shell's clock on far enough for the insertion to reach the editor.
    fixture.shell.advance(1.5);
    EXPECT_EQ(fixture.editorText(), "把这句话发出去。");

    // The record was consumed: a second press does nothing.
    fixture.panel->calls.clear();
    retry();
    fixture.shell.pump();
    EXPECT_TRUE(fixture.panel->calls.empty());
    EXPECT_EQ(fixture.rewriteRequestCount(), 1u) << "the swap's prefetch translation is not a rewrite";
}

TEST(StopAndFailureTest, EachSessionRecordsOneMetricAndACrashCapturedFailureOneMore) {
    RoutingShell t;
    AppDelegate& delegate = t.launch();
    VoiceSessionState& state = t.state();
    // No metric window yet: nothing.
    delegate.captureVoiceSessionMetric(true, "session_ended");
    // Without a start time there is no session to measure, so the call records nothing.
    EXPECT_TRUE(t.events("voice.session.completed").empty());

    // Opens the metric window two seconds back on the shell's clock.
    state.activeVoiceSessionStartedAt = t.shell.clock.now() - std::chrono::seconds(2);
    state.activeVoiceSessionFeatureName = "single_click_rewrite";
    state.latestRecoverableASRText = "你好世界";
    // Three endings follow for one session, and the first one counts. The later connection loss
    // and the later success change neither the reason nor the success value.
    delegate.handleASRTransportFailure(VoiceRealtimeTransportFailure::serviceUnavailable);
    delegate.handleASRTransportFailure(VoiceRealtimeTransportFailure::connectionLost);
    delegate.captureVoiceSessionMetric(true, "session_ended");
    std::vector<KestrovaAnalytics::Event> events = t.events("voice.session.completed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties.at("feature"), "single_click_rewrite");
    EXPECT_EQ(events[0].properties.at("success"), "false");
    EXPECT_EQ(events[0].properties.at("reason"), "asr_transport_service_unavailable");
    // Duration and text length arrive as buckets of the sent values.
    EXPECT_TRUE(events[0].properties.contains("duration_bucket"));
    EXPECT_TRUE(events[0].properties.contains("text_length_bucket"));

    // Blank text means no retry can be offered, which is the case in which a recognition failure
    // is captured on its own, even though the session's metric is already used up.
    state.latestRecoverableASRText = " ";
    delegate.handleTranscriptionFailure("boom");
    events = t.events("voice.session.completed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].properties.at("reason"), "asr_transcription_failed");
}

TEST(StopAndFailureTest, RouteRecordsLoggedJustBeforeQuittingAreOnDiskWhenQuitReturns) {
    RoutingShell t;
    AppDelegate& delegate = t.launch();
    // Lets the records of the launch reach the file first, so that the count taken next does not
    // move by itself.
    t.shell.pump();
    const std::size_t before = t.shell.shortcutRecords().size();
    // The queue is not pumped between these calls and quit, so writing the two records falls to
    // quit.
    delegate.analytics().logShortcutRoute("single_trigger_routed", {.triggerKind = "single", .routeAction = "begin"});
    delegate.analytics().logShortcutRoute("double_trigger_routed",
                                          {.triggerKind = "double", .routeAction = "beginQuickShortcutCommand"});

    delegate.quit();

    // Read as the file stands: the main queue does not turn again after quit.
    auto readRecords = [&] {
        // Opens the file directly and turns no queue, so it sees exactly what quit left on disk.
        std::vector<nlohmann::json> records;
        std::ifstream stream(t.shell.folder / "Shortcut.jsonl");
        for (std::string line; std::getline(stream, line);) {
            if (!line.empty()) records.push_back(nlohmann::json::parse(line));
        }
        return records;
    };
    auto records = readRecords();
    // Both records are there, after the earlier ones and in the order in which they were logged.
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records[before]["event"], "single_trigger_routed");
    EXPECT_EQ(records[before]["routeAction"], "begin");
    EXPECT_EQ(records[before + 1]["event"], "double_trigger_routed");
    // The tasks that would have built them find nothing left to do.
    t.shell.pump();
    EXPECT_EQ(t.shell.shortcutRecords().size(), before + 2);
}

TEST(StopAndFailureTest, QuittingPutsTheBorrowedClipboardBackAndCancelsEverySessionTask) {
    RoutingShell t;
    ManualMainQueue& queue = t.shell.mainQueue;
    // Built on the shell's own queue, so advancing the shell also moves the paste and the
    // clipboard's return.
    SimulatedDesktop desktop(queue);
    desktop.addApplication({RunningApplication{101, "com.example.TextEditor", "Text Editor", std::nullopt}});
    SimulatedDesktop::ElementSpec window;
    window.role = "AXWindow";
    window.frame = AXRect{{0, 0}, {800, 600}};
    const SimulatedDesktop::ElementID windowID = desktop.addWindow(101, window);
    SimulatedDesktop::ElementSpec field;
    field.role = "AXTextArea";
    field.frame = AXRect{{20, 40}, {760, 500}};
    field.hasText = true;
    field.text = "Hello";
    field.valueSettable = true;
    field.selectionSettable = true;
    desktop.setFocusedElement(101, desktop.addElement(windowID, field));
    desktop.setFrontmostApplication(101);
    // Two representations, so that a restore bringing back the plain text alone would be noticed.
    PasteboardItem copied;
    copied.representations = {{"public.utf8-plain-text", "user text"}, {"public.html", "<b>user</b>"}};
    desktop.userCopies({copied});
    // Has to be set before launch, which is when the platform is put together.
    t.extraConfiguration = [&desktop](AppDelegate::Platform& platform) { platform.insertionDesktop.emplace(desktop.interfaces()); };
    AppDelegate& delegate = t.launch();
    VoiceSessionState& state = t.state();
    // One task for each slot of the session state that quit has to empty.
    WatchedTask begin, capture, rewrite;
    state.beginSessionTask = begin.spawn(t.shell.context);
    state.contextCaptureTask = capture.spawn(t.shell.context);
    state.rewriteTask = rewrite.spawn(t.shell.context);
    t.shell.pump();

    delegate.textInserter().insert(" world", desktop.application(101));
    t.shell.advance(0.3); // pasted; the clipboard would come back 1.2 s after the paste
    // At this point the clipboard must be on loan; if it already held the user's copy, the check
    // after quit would show nothing.
    ASSERT_NE(desktop.pasteboardContents(), std::vector<PasteboardItem>{copied});
    // Recorded just before quitting; it must be in the queue when the process ends.
    delegate.analytics().captureAnalyticsEvent("app.session_started");

    delegate.quit();

    // Only 0.3 s have passed on the shell's clock, so the timed return has not come due and quit
    // itself must have put the contents back.
    EXPECT_EQ(desktop.pasteboardContents(), std::vector<PasteboardItem>{copied});
    EXPECT_TRUE(t.shell.application.terminateWasRequested());
    // Quit empties the slots at once, while the tasks need one more turn of the queue to notice,
    // so their flags are checked after the pump at the end.
    EXPECT_FALSE(state.beginSessionTask || state.contextCaptureTask || state.rewriteTask);
    EXPECT_EQ(t.shell.recognizer->cancels, 1);
    // Read without waiting for the analytics queue: quit already did.
    std::size_t started = 0;
    for (const auto& event : KestrovaAnalytics::readEvents(t.shell.analyticsQueue, t.shell.clock.now())) {
        if (event.name == "app.session_started") ++started;
    }
    EXPECT_EQ(started, 2u); // launch and the one just before quitting
    t.shell.pump();
    EXPECT_TRUE(*begin.cancelled && *capture.cancelled && *rewrite.cancelled);
}

TEST(StopAndFailureTest, APermissionPromptEndsARunningSessionAndAnswersByTheMicrophoneStatus) {
    // answer is what the system prompt will return and is empty where no prompt is expected.
    // opensPane is expected for the status denied earlier, where asking again would bring no
    // prompt.
    struct Case {
        const char* name;
        CaptureAuthorizationStatus status;
        std::optional<bool> answer;
        std::vector<std::string> alerts;
        bool opensPane;
    };
    const Case cases[] = {
        {"already authorised", CaptureAuthorizationStatus::authorized, std::nullopt,
         {zh(Key::notificationMicrophoneGrantedTitle)}, false},
        {"granted at the prompt", CaptureAuthorizationStatus::notDetermined, true,
         {zh(Key::notificationMicrophoneGrantedTitle)}, false},
        {"refused at the prompt", CaptureAuthorizationStatus::notDetermined, false,
         {zh(Key::notificationMicrophoneDeniedTitle)}, false},
        {"denied earlier", CaptureAuthorizationStatus::denied, std::nullopt, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        auto authorization = std::make_shared<SimulatedMicrophoneAuthorization>(c.status);
        authorization->setScriptedAnswer(c.answer);
        auto opener = std::make_shared<RecordingWorkspaceURLOpener>();
        t.extraConfiguration = [&](AppDelegate::Platform& platform) {
            platform.microphoneAuthorization = authorization;
            platform.urlOpener = opener;
        };
        AppDelegate& delegate = t.launch();
        VoiceSessionState& state = t.state();
        // A running recogniser is what makes this an active session; the next test shows that an
        // idle one is left alone.
        t.shell.recognizer->current = RS::running;
        state.latestRecoverableASRText = "half";
        state.targetApplicationForCurrentSession = notes;
        // Left over from an earlier failure: the prompt has to drop this too, not just the current
        // session's fields.
        state.pendingFailedTranscriptionRetry = FailedTranscriptionRetry{"earlier", contextFor("Notes"), notes};
        state.isRetryingASRConnection = true;
        state.qualitySessionIDForCurrentSession = "QUALITY";

        delegate.requestMicrophonePermission();
        // The answer arrives from outside the main queue, so it is awaited first and then pumped.
        // In the other order the alert could still be missing when it is checked.
        authorization->waitUntilAnswersDelivered();
        t.shell.pump();

        // Both flags are set, so text that still comes in for this session is treated as cancelled
        // and already inserted.
        EXPECT_TRUE(state.isCurrentSessionCancelled);
        EXPECT_TRUE(state.didInsertCurrentSession);
        EXPECT_FALSE(state.latestRecoverableASRText || state.targetApplicationForCurrentSession ||
                     state.pendingFailedTranscriptionRetry || state.qualitySessionIDForCurrentSession);
        EXPECT_FALSE(state.isRetryingASRConnection);
        // The recogniser is cancelled, not finished, so the half-recognised text is dropped and
        // not processed further.
        EXPECT_EQ(t.shell.recognizer->cancels, 1);
        EXPECT_EQ(t.panel->resets, 1);
        std::vector<std::string> alerts;
        for (const Alert& alert : t.shell.application.alertsShown()) alerts.push_back(alert.messageText);
        EXPECT_EQ(alerts, c.alerts);
        // A URL is opened in the denied case alone, and that is also the case without an alert.
        EXPECT_EQ(opener->requestedURLs().empty(), !c.opensPane);
    }
}

TEST(StopAndFailureTest, APermissionPromptWithNothingRunningLeavesTheSessionAlone) {
    RoutingShell t;
    AppDelegate& delegate = t.launch();
    t.state().latestRecoverableASRText = "kept";
    // Calls the stopping step by itself, with the recogniser idle, so neither a prompt nor an
    // alert is involved.
    delegate.stopActiveSessionForPermissionPrompt();
    EXPECT_FALSE(t.state().isCurrentSessionCancelled);
    // Recognised text may outlast its session, and with nothing to stop it must not be thrown
    // away.
    EXPECT_EQ(t.state().latestRecoverableASRText, "kept");
    EXPECT_EQ(t.panel->resets, 0);
    EXPECT_EQ(t.shell.recognizer->cancels, 0);
}

} // namespace
} // namespace kestrova
