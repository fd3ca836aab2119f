// The gestures that read the screen: the long press that drafts a reply from the chat window in front and types it
// into the chat's composer, and the held question over a dragged rectangle whose recognised text is answered or run
// through the quick command. Simulated desktop and screen capture, scripted text recognition, loopback model.
#include <gtest/gtest.h>

#include "FinalTextTestSupport.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"
#include "KestrovaPlatform/TextRecognition/ScriptedTextRecognizer.h"

namespace kestrova::testing {
namespace {

using Key = VoiceInterfaceStringKey;
using Mode = ContextCaptureInteractionMode;

// The chat application and the test's own process need different ids: the capture is told which
// one is its own, and the reply must target the other.
constexpr std::int32_t chatPID = 501;
constexpr std::int32_t ownPID = 4242;

// Normalised box (bottom-left origin) of a pixel box (top-left origin) in the 1000 x 800 chat window.
NormalizedRect box(double x, double y, double width, double height) {
    // The vertical axis is flipped, so the new origin is the bottom edge of the pixel box, y +
    // height. For box(320, 120, 200, 24) this gives x 0.32, y 1 - 144 / 800 = 0.82, width 0.2 and
    // height 0.03.
    return {x / 1000, 1 - (y + height) / 800, width / 1000, height / 800};
}

RecognizedTextObservation observation(std::string text, NormalizedRect where) {
    return RecognizedTextObservation{{RecognizedTextCandidate{std::move(text), 0.9f}}, where};
}

// A chat application in front, its composer focused, on a screen that can be captured; the recogniser reads what
// the test scripts.
struct ScreenTextFixture : FinalTextFixture {
    std::shared_ptr<SimulatedDisplay> display = std::make_shared<SimulatedDisplay>(
        std::vector<ScreenInfo>{ScreenInfo{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}});
    // Members are initialised in the order they are declared, and this one dereferences display,
    // so it has to stay below it.
    std::shared_ptr<SimulatedScreenCapture> screen = std::make_shared<SimulatedScreenCapture>(desktop, *display, ownPID);
    std::shared_ptr<ScriptedTextRecognizer> recognizer = std::make_shared<ScriptedTextRecognizer>();
    std::shared_ptr<SimulatedMicrophoneAuthorization> microphone =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);
    std::shared_ptr<RecordingWorkspaceURLOpener> opener = std::make_shared<RecordingWorkspaceURLOpener>();
    SimulatedDesktop::ElementID composer = 0;

    ScreenTextFixture() {
        desktop.addApplication({RunningApplication{chatPID, "com.example.chat", "Chat", std::nullopt}});
        SimulatedDesktop::ElementSpec window;
        window.role = "AXWindow";
        // The size must stay 1000 x 800, since box() divides by these numbers to place recognised
        // text within the window.
        window.frame = AXRect{{100, 50}, {1000, 800}};
        window.title = "产品讨论组";
        const auto windowID = desktop.addWindow(chatPID, window);
        SimulatedDesktop::ElementSpec field;
        field.role = "AXTextArea";
        field.frame = AXRect{{400, 650}, {100, 40}};
        field.hasText = true;
        field.valueSettable = true;
        field.selectionSettable = true;
        composer = desktop.addElement(windowID, field);
        // Focus is set within the application, and the application is then brought to the front.
        // The gesture needs both to find the composer; one failure case below takes the second
        // away.
        desktop.setFocusedElement(chatPID, composer);
        desktop.setFrontmostApplication(chatPID);
        recognizer->setObservations({observation("明天几点开会？", box(320, 120, 200, 24))});
        // A copy of the inherited configuration. The new function calls this copy, because calling
        // shell.configure from within itself would recurse.
        auto base = shell.configure;
        shell.configure = [this, base](AppDelegate::Platform& platform) {
            // Runs first, so that the services assigned below it win over whatever the base
            // fixture put in place.
            base(platform);
            platform.display = display;
            platform.screenCapture = screen;
            platform.textRecognizer = recognizer;
            platform.microphoneAuthorization = microphone;
            platform.urlOpener = opener;
        };
        // A default for every request, whatever it asks. Tests that need a failing or held reply
        // replace the handler before launch or before the gesture.
        rewriting.server.setHandler([](const RecordedChatRequest&) { return ChatReply::text("好的，十点见"); });
    }

    // Runs the session's tasks: the diagnostics log writes on a thread of its own and the model answers in real
    // time; the insertion's paste steps wait on the main queue's time.
    template <typename Predicate>
    bool runUntil(Predicate done) {
        // At most 400 rounds, each moving simulated time by 0.05 s and sleeping 2 ms: up to 20 s
        // of simulated time and at least 0.8 s of real time. With a condition that stays false,
        // the call spends all of it, and the tests use that to let stray work surface.
        for (int step = 0; step < 400 && !done(); ++step) {
            ScreenReplyDiagnosticsLogger::shared().waitUntilIdle();
            shell.pumpUntil([] { return true; });
            // Checked again before the clock moves, so that a condition just met is not followed
            // by further timers firing.
            if (done()) break;
            shell.advance(0.05);
            // Real time has to pass too, because the model server answers on it and not on the
            // simulated clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    // Escape as the application meets it: on a turn of the loop that runs the session's tasks.
    void pressEscape() {
        boost::asio::post(shell.context, [this] { delegate().cancelCurrentSessionFromEscape(); });
        // The post merely queues the cancellation. Pumping here makes sure it has been run before
        // the test goes on.
        shell.pump();
    }

    // The requests that carry `text` (the application's workflow classification asks the model too).
    std::vector<RecordedChatRequest> requestsAbout(const std::string& text) const {
        std::vector<RecordedChatRequest> found;
        for (RecordedChatRequest& request : rewriteRequests()) {
            // A plain substring search, so the text must stand in the prompt unchanged and in one
            // piece. This is also what makes the long conversation test prove that nothing was
            // clipped.
            if (request.userPrompt().find(text) != std::string::npos) found.push_back(std::move(request));
        }
        return found;
    }

    std::string composerText() const { return desktop.text(composer); }
    std::vector<std::string> screenEvents() {
        // Names come in the order they were logged, and a record without one gives an empty
        // string, so it would still upset an exact comparison.
        std::vector<std::string> names;
        for (const auto& record : screenReplyLog.records()) names.push_back(record.value("event", ""));
        return names;
    }
    // This also holds while the user is still speaking, when both marks are down as well. A caller
    // that needs the real end has to wait for another sign too, such as the typed text or a
    // status.
    bool sessionEnded() { return !state().isRewritingCurrentSession && !state().rewriteTask; }
};

// Capture and instruction run side by side and either can finish first or fail to deliver words.
// Each case gets a fresh fixture and a different order, then all share the same checks: one
// request, one reply typed, one set of log lines.
TEST(ScreenTextTest, EveryArrivalOrderTypesOneReplyIntoTheChatComposer) {
    enum class Order {
        captureFirst,
        instructionFirst,
        releaseWhileIdle,
        startFails,
        transportFailureAfterRelease,
        transportFailureAfterAPartial
    };
    struct Case {
        const char* name;
        Order order;
        // What the recogniser reports, while the next field is what the session should make of it.
        // In the first case the surrounding spaces and the line break are trimmed away.
        std::string spoken;
        std::string instruction;
    };
    const Case cases[] = {
        {"the capture arrives first and waits for the instruction", Order::captureFirst, "  礼貌地答应 \n", "礼貌地答应"},
        {"the instruction arrives first and is parked", Order::instructionFirst, "礼貌地答应", "礼貌地答应"},
        {"a release with the recogniser idle drafts from the screen alone", Order::releaseWhileIdle, "", ""},
        {"a recogniser that cannot start drafts from the screen alone", Order::startFails, "", ""},
        {"a transport failure after the release drafts from the screen alone",
         Order::transportFailureAfterRelease, "", ""},
        {"a transport failure after part of the instruction was heard drafts with that part",
         Order::transportFailureAfterAPartial, "礼貌地", "礼貌地"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenTextFixture f;
        // The log checks further down compare the instruction and the reply as text, so plaintext
        // diagnostics are switched on before launch.
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *f.shell.defaults);
        // Has to be set before the press, since that is what starts the recogniser.
        if (c.order == Order::startFails) f.shell.recognizer->startFailure = "socket closed";
        AppDelegate& delegate = f.launch();
        // The gesture handler is called directly and no loop has run since, so the tasks it starts
        // have not progressed yet. The cases below rely on that to choose which side arrives
        // first.
        delegate.handleShortcutLongPressed();
        EXPECT_EQ(f.state().contextCaptureInteractionModeForCurrentSession, Mode::focusedInputScreenReply);

        switch (c.order) {
        case Order::captureFirst:
            // Waiting for the stored context proves that the capture is complete while no
            // instruction exists yet.
            ASSERT_TRUE(f.runUntil([&] { return f.state().screenReplyCapturedContextForCurrentSession.has_value(); }));
            // Captured while the user still speaks: the busy flag is down, so the single press may stop.
            EXPECT_FALSE(f.state().isRewritingCurrentSession);
            EXPECT_FALSE(f.state().rewriteTask);
            delegate.handleTranscriptionEvent(VoiceRealtimeEvent::finalTranscript(c.spoken));
            break;
        case Order::instructionFirst:
            // Before the capture task has run at all.
            delegate.handleTranscriptionEvent(VoiceRealtimeEvent::finalTranscript(c.spoken));
            // With no capture to join, the instruction is kept in the state until the capture task
            // picks it up.
            EXPECT_EQ(f.state().pendingScreenReplyVoiceInstruction, c.instruction);
            // The user has finished speaking, so the session is busy from here on, unlike in the
            // case above, where the capture alone does not raise the flag.
            EXPECT_TRUE(f.state().isRewritingCurrentSession);
            break;
        // The release follows the press with no turn of the loop between them, so the recogniser
        // has not got going and there is no transcript to wait for.
        case Order::releaseWhileIdle: delegate.handleShortcutLongPressEnded(); break;
        // A failed attempt counts as a start too. Nothing else is sent in this case, so the
        // failure alone has to let the draft go ahead.
        case Order::startFails: ASSERT_TRUE(f.runUntil([&] { return f.shell.recognizer->starts.load() == 1; })); break;
        case Order::transportFailureAfterRelease:
            ASSERT_TRUE(f.runUntil([&] { return f.shell.recognizer->starts.load() == 1; }));
            // The state is set by hand, so that the release finds a running recogniser and asks it
            // to finish. The session then waits for a transcript that the failure below replaces.
            f.shell.recognizer->current = RealtimeTranscriptionState::running;
            delegate.handleShortcutLongPressEnded();
            EXPECT_EQ(f.shell.recognizer->finishes, 1);
            f.shell.recognizer->current = RealtimeTranscriptionState::idle;
            delegate.handleTranscriptionEvent(
                VoiceRealtimeEvent::transportFailed(VoiceRealtimeTransportFailure::connectionTimedOut));
            break;
        case Order::transportFailureAfterAPartial:
            ASSERT_TRUE(f.runUntil([&] { return f.shell.recognizer->starts.load() == 1; }));
            // There is no release here: the connection is lost while the key is still down, and
            // the part heard so far has to serve as the instruction.
            delegate.handleTranscriptionEvent(VoiceRealtimeEvent::partialTranscript(c.spoken, false));
            delegate.handleTranscriptionEvent(
                VoiceRealtimeEvent::transportFailed(VoiceRealtimeTransportFailure::connectionLost));
            break;
        }
        ASSERT_TRUE(f.runUntil([&] { return f.composerText() == "好的，十点见"; })) << f.composerText();
        ASSERT_TRUE(f.runUntil([&] { return f.sessionEnded(); }));

        // A late final transcript of the same session changes nothing.
        delegate.handleTranscriptionEvent(VoiceRealtimeEvent::finalTranscript("再来一次"));
        // Uses up every round, giving the late transcript time to cause a second request or a
        // second insertion before the counts are taken.
        f.runUntil([] { return false; });
        const auto requests = f.requestsAbout("明天几点开会？");
        // Counted by the chat message's text, so the classification request does not disturb the
        // number, while a second draft would make it 2.
        ASSERT_EQ(requests.size(), 1u);
        const RecordedChatRequest& request = requests[0];
        // Searching for an empty string succeeds at position 0, so the check would prove nothing
        // in the cases without an instruction.
        if (!c.instruction.empty()) {
            EXPECT_NE(request.userPrompt().find(c.instruction), std::string::npos);
        }
        EXPECT_EQ(f.composerText(), "好的，十点见");

        const auto& calls = f.panel->calls;
        const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
        // A missing call gives the end iterator, which would pass as "later" in the comparisons
        // below. Each position is therefore confirmed before the order is compared.
        ASSERT_NE(at("showMiniOverlay"), calls.end());
        ASSERT_NE(at("showLoading " + zh(Key::statusAiInputting)), calls.end());
        ASSERT_NE(at("showInsertedText 好的，十点见"), calls.end());
        EXPECT_LT(at("showMiniOverlay"), at("showLoading " + zh(Key::statusAiInputting)));
        EXPECT_LT(at("showLoading " + zh(Key::statusAiInputting)), at("showInsertedText 好的，十点见"));
        // Indexing the first status is sound here because the message is built when the
        // expectation fails, which means the list has an entry.
        EXPECT_TRUE(f.panel->statuses.empty()) << f.panel->statuses[0].message;

        // The full list is compared, so the lines must be the same three in every arrival order,
        // with no repeat from the late transcript.
        EXPECT_EQ(f.screenEvents(), (std::vector<std::string>{"captured", "generating", "succeeded"}));
        const auto succeeded = f.screenReplyLog.events("succeeded");
        EXPECT_EQ(succeeded[0].value("voiceInstruction", ""), c.instruction);
        EXPECT_EQ(succeeded[0].value("replyPreview", ""), "好的，十点见");
        EXPECT_EQ(succeeded[0].value("interactionMode", ""), "focused_input_screen_reply");
        EXPECT_EQ(succeeded[0].value("windowTitle", ""), "产品讨论组");

        // After typing, the state keeps what the reply was made from, so that it can be generated
        // again in another language. That input has to match what the model was given.
        const auto& swap = f.state().postInsertionLanguageSwapState;
        ASSERT_TRUE(swap.has_value());
        const auto* input = std::get_if<PostInsertionLanguageSwapGenerationInput::ScreenReply>(&swap->generationInput.value);
        // The pointer is null when the variant holds another kind of input, so this must stop the
        // test before the fields are read.
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->visibleText, "明天几点开会？");
        EXPECT_EQ(input->structuredMessages, std::vector<std::string>{"对方：明天几点开会？"});
        EXPECT_EQ(input->voiceInstruction, c.instruction);
        EXPECT_EQ(swap->targetApplication->processIdentifier, chatPID);

        const auto completed = f.analyticsEvents("ai.operation.completed");
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].properties.at("feature"), "long_press_reply");
        EXPECT_EQ(completed[0].properties.at("operation"), "screen_reply");
        EXPECT_EQ(completed[0].properties.at("success"), "true");
        EXPECT_FALSE(f.state().isScreenReplyInstructionSession);
        EXPECT_FALSE(f.state().contextCaptureInteractionModeForCurrentSession);
    }
}

TEST(ScreenTextTest, AFailedScreenReplyTypesNothingShowsWhyAndFreesTheNextGesture) {
    struct Case {
        const char* name;
        // Applied before launch, on a fixture in which everything would otherwise succeed, so each
        // case has a single cause of failure.
        std::function<void(ScreenTextFixture&)> arrange;
        std::optional<std::string> status; // none: the permission flow, no status of the reply's own
        // Whether a window image was asked for, not whether one came back: the case where taking
        // the image fails still expects true.
        bool windowImageTaken;
        // Stays empty for a failure before the capture is complete, since the first line is
        // written once there is a captured text to draft from.
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"microphone denied: the permission flow, no capture, no recogniser",
         [](ScreenTextFixture& f) { f.microphone->setStatus(CaptureAuthorizationStatus::denied); }, std::nullopt,
         false, {}},
        {"Screen Recording not granted: asked for, then its privacy pane",
         [](ScreenTextFixture& f) { f.screen->setScreenRecordingAccess(false); },
         zh(Key::statusNeedScreenRecordingShort), false, {}},
        {"no text in the window", [](ScreenTextFixture& f) { f.recognizer->setObservations({}); },
         zh(Key::statusNoRecognizedTextShort), true, {}},
        {"the window image cannot be taken", [](ScreenTextFixture& f) { f.screen->setScreenshotsFail(true); },
         zh(Key::statusScreenReplyFailed), true, {}},
        {"no application in front", [](ScreenTextFixture& f) { f.desktop.setFrontmostApplication(std::nullopt); },
         zh(Key::statusScreenReplyFailed), false, {}},
        {"the model fails",
         [](ScreenTextFixture& f) {
             f.rewriting.server.setHandler([](const RecordedChatRequest&) { return ChatReply::error(400, "bad"); });
         },
         zh(Key::statusScreenReplyFailed), true, {"captured", "generating", "failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenTextFixture f;
        c.arrange(f);
        AppDelegate& delegate = f.launch();
        delegate.handleShortcutLongPressed();
        // Released at once, so no case waits for an instruction and the failure arranged above is
        // what ends the session.
        delegate.handleShortcutLongPressEnded();
        ASSERT_TRUE(f.runUntil([&] {
            // The end of the session is not proof enough, as it also holds before the failure has
            // been reported. Where a status is due, the wait lasts until it is shown.
            return f.sessionEnded() && (!c.status || !f.panel->statuses.empty());
        }));
        f.runUntil([] { return false; });

        EXPECT_EQ(f.composerText(), "");
        EXPECT_TRUE(f.panel->insertedTexts.empty());
        std::vector<std::string> statuses;
        for (const auto& status : f.panel->statuses) statuses.push_back(status.message);
        // Comparing whole lists also catches a second status for the same failure, and in the
        // microphone case a status where none is due.
        EXPECT_EQ(statuses, c.status ? std::vector<std::string>{*c.status} : std::vector<std::string>{});
        if (c.status) {
            EXPECT_TRUE(f.panel->statuses[0].isError);
            EXPECT_EQ(f.panel->statuses[0].autoHideDelay, 1.6);
        }
        EXPECT_EQ(!f.screen->windowCaptures().empty(), c.windowImageTaken);
        EXPECT_EQ(f.screenEvents(), c.events);
        EXPECT_FALSE(f.state().isScreenReplyInstructionSession);
        // The refused microphone has to stop the gesture before the recogniser starts; the
        // preparing scene is the sign that the permission flow took over.
        if (!c.status) {
            EXPECT_EQ(f.shell.recognizer->starts.load(), 0);
            EXPECT_NE(std::find(f.panel->calls.begin(), f.panel->calls.end(), "showPreparing"), f.panel->calls.end());
        }
        // An empty optional does not compare equal to a string, so the microphone case passes this
        // by without a separate check.
        if (c.status == zh(Key::statusNeedScreenRecordingShort)) {
            EXPECT_EQ(f.screen->accessRequestCount(), 1);
            ASSERT_FALSE(f.opener->requestedURLs().empty());
            EXPECT_NE(f.opener->requestedURLs()[0].find("Privacy_ScreenCapture"), std::string::npos);
        }
        // Nothing is left busy: the next long press starts a new session.
        f.screen->setScreenRecordingAccess(true);
        // Both permissions are restored, so a refusal of the next press could come only from state
        // left by the failed one. The other arranged faults may stay, as the press is judged
        // before any capture has run.
        f.microphone->setStatus(CaptureAuthorizationStatus::authorized);
        // The first press logged its own routing line, so the search below begins after the lines
        // already present.
        const std::size_t routed = f.shell.shortcutRecords().size();
        delegate.handleShortcutLongPressed();
        EXPECT_TRUE(f.state().isScreenReplyInstructionSession);
        bool routedAgain = false;
        const auto records = f.shell.shortcutRecords();
        for (std::size_t index = routed; index < records.size(); ++index) {
            routedAgain = routedAgain || records[index].value("event", "") == "long_press_routed";
        }
        EXPECT_TRUE(routedAgain);
        // Ends the session just started and lets its tasks wind down before the fixture is
        // destroyed.
        f.pressEscape();
        f.runUntil([] { return false; });
    }
}

TEST(ScreenTextTest, ALongConversationIsSentWholeAndClippedOnlyInTheLog) {
    ScreenTextFixture f;
    VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics, *f.shell.defaults);
    AppDelegate& delegate = f.launch();
    delegate.handleShortcutLongPressed();
    ASSERT_TRUE(f.runUntil([&] { return f.state().screenReplyCapturedContextForCurrentSession.has_value(); }));
    // The capture as a window with a very long conversation would give it.
    ScreenReplyCapturedContext& capture = *f.state().screenReplyCapturedContextForCurrentSession;
    // Changes the stored context in place, after the capture and before the draft reads it. The
    // text is 12999 + 1 = 13000 characters, and the closing Z shows whether the tail survived.
    capture.visibleText = std::string(12999, 'a') + "Z";
    // An empty instruction ends the wait for speech, so the reply is drafted from the replaced
    // text alone.
    delegate.handleTranscriptionEvent(VoiceRealtimeEvent::finalTranscript(""));
    ASSERT_TRUE(f.runUntil([&] { return f.composerText() == "好的，十点见"; }));

    EXPECT_EQ(f.requestsAbout(std::string(12999, 'a') + "Z").size(), 1u);
    const auto generating = f.screenReplyLog.events("generating");
    ASSERT_EQ(generating.size(), 1u);
    // The count describes the text that was sent, 13000, even though the text logged beside it is
    // shorter.
    EXPECT_EQ(generating[0].at("visibleTextCharacters"), 13000);
    // The log keeps the first 12000 characters and adds a marker; the last 1000, with the Z among
    // them, are dropped there and nowhere else.
    EXPECT_EQ(generating[0].at("visibleText"), std::string(12000, 'a') + "\n...[truncated]");
}

TEST(ScreenTextTest, EscapeWhileTheReplyIsDraftedTypesNothing) {
    ScreenTextFixture f;
    f.rewriting.server.setHandler([](const RecordedChatRequest&) {
        ChatReply held = ChatReply::text("好的，十点见");
        // Keeps the draft unfinished until the test releases it, so that Escape falls between
        // request and reply.
        held.hold = true;
        return held;
    });
    AppDelegate& delegate = f.launch();
    delegate.handleShortcutLongPressed();
    delegate.handleShortcutLongPressEnded();
    ASSERT_TRUE(f.waitForRequests(1));
    f.pressEscape();
    // The reply is released after the cancellation, so a session that still listened would type it
    // during the run below.
    f.rewriting.server.releaseHeldReplies();
    f.runUntil([] { return false; });
    EXPECT_EQ(f.composerText(), "");
    EXPECT_TRUE(f.panel->insertedTexts.empty());
    // A cancelled draft ends the log without a line for success or failure.
    EXPECT_EQ(f.screenEvents(), (std::vector<std::string>{"captured", "generating"}));
}

// The held question over a dragged rectangle whose text is recognised.
struct RegionQuestionFixture : ScreenTextFixture {
    // Stands in for the drag and the release: it begins the question as the gesture does, then
    // writes into the state what the user's dragging would have left there. The instruction is
    // handed over directly, without going through the recogniser.
    void holdAndRelease(const std::string& instruction) {
        shell.desktop.setMouseLocation(ScreenPoint{50, 60});
        delegate().beginHeldContextQuestion();
        shell.pumpUntil([&] { return shell.recognizer->starts.load() == 1; }, 5);
        // The release mark, the region and the anchor must all be in the state before the call
        // that resolves the question.
        state().didReleaseHeldContextQuestion = true;
        state().heldContextQuestionManualOCRRegion = ScreenRect{200, 300, 400, 120};
        // Differs on purpose from the pointer at 50, 60, so that the check for x = 70 on the
        // result tells the anchor from the mouse position.
        state().contextQuestionAnchorRectForCurrentSession = ScreenRect{70, 80, 0, 0};
        delegate().resolveHeldContextQuestionAfterRelease(instruction);
    }
};

// Loading recognition takes time, so it should begin with the gesture and not when the image is
// ready. The recogniser's list of calls shows both when it was prepared and when it first read
// something.
TEST(ScreenTextTest, TheGesturesThatReadTheScreenStartLoadingTextRecognitionAsTheyBegin) {
    const std::vector<std::string> prepared{"prepare"};
    const std::vector<std::string> preparedThenRead{"prepare", "recognize"};
    {
        SCOPED_TRACE("the long press of a screen reply: the window is read while the user speaks");
        ScreenTextFixture f;
        AppDelegate& delegate = f.launch();
        delegate.handleShortcutLongPressed();
        // Checked before the loop has run, so the preparation must come from the press itself and
        // not from the capture task.
        EXPECT_EQ(f.recognizer->calls(), prepared);
        ASSERT_TRUE(f.runUntil([&] { return f.state().screenReplyCapturedContextForCurrentSession.has_value(); }));
        EXPECT_EQ(f.recognizer->calls(), preparedThenRead);
    }
    {
        SCOPED_TRACE("the held double press: the dragged region is read only after the question is spoken");
        RegionQuestionFixture f;
        f.launch();
        f.shell.desktop.setMouseLocation(ScreenPoint{50, 60});
        f.delegate().beginHeldContextQuestion();
        EXPECT_EQ(f.recognizer->calls(), prepared);
        f.shell.pumpUntil([&] { return f.shell.recognizer->starts.load() == 1; }, 5);
        // The voice session is running by now, yet the region is not read, because the user has
        // neither released nor chosen it.
        EXPECT_EQ(f.recognizer->calls(), prepared);
        // The steps of holdAndRelease are written out here, as the calls have to be checked
        // between them.
        f.state().didReleaseHeldContextQuestion = true;
        f.state().heldContextQuestionManualOCRRegion = ScreenRect{200, 300, 400, 120};
        f.delegate().resolveHeldContextQuestionAfterRelease("这是什么意思");
        // Waits for the second call itself; what becomes of the answer is left to the next test.
        ASSERT_TRUE(f.runUntil([&] { return f.recognizer->calls().size() == 2; }));
        EXPECT_EQ(f.recognizer->calls(), preparedThenRead);
    }
}

// An instruction turns the recognised text into a question about it, and an empty one hands the
// text to the configured quick command. The cases cover both routes with success and failure, and
// two commands whose failures read differently.
TEST(ScreenTextTest, RecognisedTextInARectangleIsAnsweredOrRunThroughTheQuickCommand) {
    struct Case {
        const char* name;
        std::string instruction;
        // Has an effect in the cases without an instruction; with one, the question route is taken
        // whatever is configured here.
        VoiceShortcutQuickCommand command;
        bool modelFails;
        Mode mode;
        std::string loading;
        std::optional<std::string> result;
        std::optional<std::string> status;
        std::vector<std::string> events;
        std::string operation;
    };
    const Case cases[] = {
        {"an instruction: the answer about the recognised text", "这是什么意思", VoiceShortcutQuickCommand::quickTranslate,
         false, Mode::mouseContextQuestion, zh(Key::statusAiAnswering), "模型的回答", std::nullopt,
         {"mouse_context_generating", "mouse_context_succeeded"}, "mouse_context_command"},
        {"no instruction: the quick command", "", VoiceShortcutQuickCommand::quickTranslate, false,
         Mode::quickShortcutCommand, zh(Key::statusAiProcessing), "模型的回答", std::nullopt,
         {"quick_shortcut_mouse_ocr_generating", "quick_shortcut_mouse_ocr_succeeded"}, "quick_shortcut_mouse_ocr"},
        {"the answer fails", "这是什么意思", VoiceShortcutQuickCommand::quickTranslate, true, Mode::mouseContextQuestion,
         zh(Key::statusAiAnswering), std::nullopt, zh(Key::statusMouseAnswerFailed),
         {"mouse_context_generating", "mouse_context_failed"}, "mouse_context_command"},
        {"the translation fails", "", VoiceShortcutQuickCommand::quickTranslate, true, Mode::quickShortcutCommand,
         zh(Key::statusAiProcessing), std::nullopt, zh(Key::statusQuickTranslateFailed),
         {"quick_shortcut_mouse_ocr_generating", "quick_shortcut_mouse_ocr_failed"}, "quick_shortcut_mouse_ocr"},
        {"the tidy-up fails", "", VoiceShortcutQuickCommand::organizeText, true, Mode::quickShortcutCommand,
         zh(Key::statusAiProcessing), std::nullopt, zh(Key::statusProcessingFailed),
         {"quick_shortcut_mouse_ocr_generating", "quick_shortcut_mouse_ocr_failed"}, "quick_shortcut_mouse_ocr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionQuestionFixture f;
        // The rectangle's text, as a region capture recognises it.
        f.recognizer->setObservations(
            {RecognizedTextObservation{{RecognizedTextCandidate{"Quarterly revenue grew", 0.9f}}, {0.1, 0.4, 0.8, 0.2}}});
        // The flag is copied into the handler, which the server calls later, so it does not depend
        // on the loop's variable.
        f.rewriting.server.setHandler([fails = c.modelFails](const RecordedChatRequest&) {
            return fails ? ChatReply::error(400, "bad") : ChatReply::text("模型的回答");
        });
        AppDelegate& delegate = f.launch();
        // Set in the state after launch, so that the case's command is the one in force when the
        // question is resolved.
        f.state().voiceShortcutQuickCommand = c.command;
        f.holdAndRelease(c.instruction);
        ASSERT_TRUE(f.runUntil([&] { return !f.panel->contextualResults.empty() || !f.panel->statuses.empty(); }));
        // The first result or status ends the wait above. Running on shows whether a second one
        // follows, which the exact counts below would catch.
        f.runUntil([] { return false; });
        (void)delegate;
        EXPECT_NE(std::find(f.panel->calls.begin(), f.panel->calls.end(),
                            "setDiagnosticInteractionMode " + std::string(rawValue(c.mode))),
                  f.panel->calls.end());

        EXPECT_NE(std::find(f.panel->calls.begin(), f.panel->calls.end(), "showLoading " + c.loading + " anchored"),
                  f.panel->calls.end());
        if (c.result) {
            ASSERT_EQ(f.panel->contextualResults.size(), 1u);
            EXPECT_EQ(f.panel->contextualResults[0].first, *c.result);
            ASSERT_TRUE(f.panel->contextualResults[0].second.has_value());
            EXPECT_EQ(f.panel->contextualResults[0].second->x, 70);
            EXPECT_TRUE(f.panel->statuses.empty());
        } else {
            EXPECT_TRUE(f.panel->contextualResults.empty());
            ASSERT_EQ(f.panel->statuses.size(), 1u);
            // The message depends on the route and the command: the same model error reads
            // differently for an answer, a translation and a tidy-up.
            EXPECT_EQ(f.panel->statuses[0].message, *c.status);
            EXPECT_TRUE(f.panel->statuses[0].isError);
            EXPECT_EQ(f.panel->statuses[0].autoHideDelay, 1.6);
        }
        const auto requests = f.requestsAbout("Quarterly revenue grew");
        ASSERT_FALSE(requests.empty());
        // A failing case must have asked the model at least once, with no exact number required; a
        // successful one has to do with a single request.
        if (!c.modelFails) {
            EXPECT_EQ(requests.size(), 1u);
        }

        std::vector<std::string> events;
        for (const std::string& name : f.screenEvents()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It keeps the lines of the two routes and drops other lines of the log.
            if (name.rfind("mouse_context_", 0) == 0 || name.rfind("quick_shortcut_mouse_ocr_", 0) == 0) {
                events.push_back(name);
            }
        }
        EXPECT_EQ(events, c.events);
        const auto first = f.screenReplyLog.events(c.events[0]);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].value("captureMode", ""), "mouseRegion");
        EXPECT_FALSE(first[0].contains("visibleText")); // plain-text diagnostics are off
        // The length of "Quarterly revenue grew": 9 + 7 + 4 letters and two spaces. It is logged
        // even though the text itself is withheld.
        EXPECT_EQ(first[0].at("visibleTextCharacters"), 22);

        const auto completed = f.analyticsEvents("ai.operation.completed");
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].properties.at("operation"), c.operation);
        EXPECT_EQ(completed[0].properties.at("success"), c.modelFails ? "false" : "true");
        // Stays false on failure too: unlike the quick command on selected text, this route shows
        // an error and does not put a cleaned copy of the source in place of the answer.
        EXPECT_EQ(completed[0].properties.at("fallback_used"), "false");
        // Either ending leaves the session free for the next gesture.
        EXPECT_FALSE(f.state().isRewritingCurrentSession);
        EXPECT_FALSE(f.state().rewriteTask);
        EXPECT_FALSE(f.state().contextCaptureInteractionModeForCurrentSession);
    }
}

} // namespace
} // namespace kestrova::testing
