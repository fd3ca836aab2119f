/*
 * Checks what the delegate does with the shortcut key's gestures, with Escape, with a keyboard
 * monitor that cannot start, and with typing that changes a draft. Some tests press keys on a
 * simulated desktop and move the shell's clock, so the gesture timing is covered too; others call
 * the delegate's handlers directly, after writing the recogniser state and the session fields that
 * the handler decides by. Results are read from the route log, the analytics events, the recording
 * panel, the recogniser's counters and the session state. Every test launches a shell of its own,
 * and launch comes before the session state is touched.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"

#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/Keyboard/HotKeyCenter.h"
#include "RoutingTestSupport.h"

namespace kestrova {
namespace {

using testing::RoutingShell;
using testing::WatchedTask;
using testing::routeLine;
using testing::zh;
using Key = VoiceInterfaceStringKey;
using RS = RealtimeTranscriptionState;

// The tests that press this key set no shortcut first, so they rely on it being the one in force
// after launch.
constexpr KeyCode rightOption = 61;
constexpr KeyCode escapeKey = 53;
constexpr KeyCode keyA = 0;
constexpr KeyCode keyK = 40;

// The filter for routeLines. An event missing from this list is invisible to the comparisons
// below, and a check that nothing was routed would pass in spite of it, so a new route event has
// to be added here.
const std::vector<std::string> routeEvents{
    "single_trigger_received", "single_trigger_routed", "single_trigger_ignored_busy", "double_trigger_received",
    "double_trigger_routed",   "double_trigger_ignored_busy", "triple_trigger_received", "triple_trigger_routed",
    "triple_trigger_ignored_busy", "double_hold_received", "double_hold_routed", "double_hold_ignored_busy",
    "long_press_received",     "long_press_routed", "long_press_ignored_busy", "long_press_end_received",
    "double_hold_end_received", "feature_not_available"};

// For tests that need a rewrite context to fill a field or an argument but do not depend on what
// is in it.
VoiceRewriteContext emptyContext() {
    return VoiceRewriteContext(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, false, VoicePersonalDictionary());
}

// Turns each record into one line, such as "single_trigger_routed single begin", in the order of
// the records, so a test can compare event, trigger and action as well as their sequence.
std::vector<std::string> routeLines(RoutingShell& t) {
    std::vector<std::string> lines;
    for (const nlohmann::json& record : t.records(routeEvents)) lines.push_back(testing::routeLine(record));
    return lines;
}

// "feature trigger_kind route_action" of each "feature.completed" event.
std::vector<std::string> completedFeatures(RoutingShell& t) {
    std::vector<std::string> features;
    for (const KestrovaAnalytics::Event& event : t.events("feature.completed")) {
        // All three properties are required: at() throws when one is missing, which fails the test
        // instead of comparing an empty word.
        features.push_back(event.properties.at("feature") + " " + event.properties.at("trigger_kind") + " " +
                           event.properties.at("route_action"));
    }
    return features;
}

// Follows the clock from the press: released at 0.05 s, still silent at 0.15 s, routed by 0.21 s.
// The press has to be held back because it could turn out to be the first half of a double press,
// and the feature is counted only once the press is routed.
TEST(GestureRoutingTest, ASinglePressWhileIdleBeginsWhenTheSecondPressWindowHasPassedAndCountsTheFeature) {
    RoutingShell t;
    t.launch();
    t.shell.desktop.pressKey(rightOption);
    t.shell.advance(0.05);
    t.shell.desktop.releaseKey(rightOption);
    t.shell.advance(0.1);
    EXPECT_TRUE(routeLines(t).empty()) << "the press waits for a possible second one";
    t.shell.advance(0.06);
    EXPECT_EQ(routeLines(t), (std::vector<std::string>{"single_trigger_received single",
                                                       "single_trigger_routed single begin"}));
    EXPECT_EQ(completedFeatures(t), (std::vector<std::string>{"single_click_rewrite single begin"}));
}

// With the recogniser running there is nothing to gain by waiting for a second press, so the stop
// must follow at the release. The clock is not moved after it; the pump merely runs what is
// already queued.
TEST(GestureRoutingTest, APressWhileDictatingStopsAtItsReleaseWithoutWaiting) {
    RoutingShell t;
    t.launch();
    t.shell.recognizer->current = RS::running;
    t.shell.desktop.pressKey(rightOption);
    t.shell.advance(0.05);
    t.shell.desktop.releaseKey(rightOption);
    t.shell.pump();
    EXPECT_EQ(t.shell.recognizer->finishes, 1);
    EXPECT_EQ(t.panel->calls, (std::vector<std::string>{"showLoading " + zh(Key::statusAiRefining)}));
    EXPECT_EQ(routeLines(t), (std::vector<std::string>{"single_trigger_received single",
                                                       "single_trigger_routed single finish"}));
    // Stopping a dictation is not counted as a feature; the press that began it was.
    EXPECT_TRUE(completedFeatures(t).empty());
}

// Calls each gesture's handler with a given recogniser state and at most one reason to be busy.
// Each gesture leaves a "received" line first, then either a "routed" line with the action or an
// "ignored_busy" line, so a refused gesture can still be told from one that never arrived.
TEST(GestureRoutingTest, EachGestureIsRoutedByTheRecogniserStateAndRefusedWhileBusy) {
    // The three ways to be busy are separate fields of the session state, and they do not block
    // the same gestures: a pending start refuses a double press, a double hold or a long press may
    // be refused by others, and a single press passes a pending start.
    enum class Busy { none, rewriteTask, rewriting, beginTask };
    struct Case {
        const char* name;
        void (AppDelegate::*handler)();
        RS recognizer;
        Busy busy;
        std::vector<std::string> lines;
        std::vector<std::string> features;
        // How often the recogniser was asked to finish: one for the single press while running,
        // zero in the other cases.
        int finishes;
    };
    const std::string single = "single_trigger_received single";
    const std::string dbl = "double_trigger_received double";
    const std::string triple = "triple_trigger_received triple";
    const std::string hold = "double_hold_received double_hold";
    const std::string longPress = "long_press_received long";
    // Some pairs are easy to confuse. While the recogniser runs, a double press is routed as
    // "ignore" but a long press is refused as busy. A triple press is routed as "ignore" even when
    // idle. A begun quick command yields no completed feature here, unlike a begun rewrite,
    // context question or screen reply.
    const Case cases[] = {
        {"single idle", &AppDelegate::handleShortcutTriggered, RS::idle, Busy::none,
         {single, "single_trigger_routed single begin"}, {"single_click_rewrite single begin"}, 0},
        {"single running", &AppDelegate::handleShortcutTriggered, RS::running, Busy::none,
         {single, "single_trigger_routed single finish"}, {}, 1},
        {"single finishing", &AppDelegate::handleShortcutTriggered, RS::finishing, Busy::none,
         {single, "single_trigger_routed single ignore"}, {}, 0},
        {"single while a rewrite task runs", &AppDelegate::handleShortcutTriggered, RS::running, Busy::rewriteTask,
         {single, "single_trigger_ignored_busy single"}, {}, 0},
        {"single while rewriting", &AppDelegate::handleShortcutTriggered, RS::idle, Busy::rewriting,
         {single, "single_trigger_ignored_busy single"}, {}, 0},
        {"single is not blocked by a pending start", &AppDelegate::handleShortcutTriggered, RS::idle, Busy::beginTask,
         {single, "single_trigger_routed single begin"}, {"single_click_rewrite single begin"}, 0},
        {"double idle", &AppDelegate::handleShortcutDoubleTriggered, RS::idle, Busy::none,
         {dbl, "double_trigger_routed double beginQuickCommand"}, {}, 0},
        {"double running", &AppDelegate::handleShortcutDoubleTriggered, RS::running, Busy::none,
         {dbl, "double_trigger_routed double ignore"}, {}, 0},
        {"double during a pending start", &AppDelegate::handleShortcutDoubleTriggered, RS::idle, Busy::beginTask,
         {dbl, "double_trigger_ignored_busy double"}, {}, 0},
        {"triple idle", &AppDelegate::handleShortcutTripleTriggered, RS::idle, Busy::none,
         {triple, "triple_trigger_routed triple ignore"}, {}, 0},
        {"triple running", &AppDelegate::handleShortcutTripleTriggered, RS::running, Busy::none,
         {triple, "triple_trigger_routed triple ignore"}, {}, 0},
        {"triple while rewriting", &AppDelegate::handleShortcutTripleTriggered, RS::idle, Busy::rewriting,
         {triple, "triple_trigger_ignored_busy triple"}, {}, 0},
        {"double hold idle", &AppDelegate::handleShortcutDoubleLongPressed, RS::idle, Busy::none,
         {hold, "double_hold_routed double_hold beginContextQuestion"},
         {"double_hold_context_qa double_hold beginContextQuestion"}, 0},
        {"double hold finishing", &AppDelegate::handleShortcutDoubleLongPressed, RS::finishing, Busy::none,
         {hold, "double_hold_routed double_hold ignore"}, {}, 0},
        {"double hold while a rewrite task runs", &AppDelegate::handleShortcutDoubleLongPressed, RS::idle,
         Busy::rewriteTask, {hold, "double_hold_ignored_busy double_hold"}, {}, 0},
        {"long idle", &AppDelegate::handleShortcutLongPressed, RS::idle, Busy::none,
         {longPress, "long_press_routed long beginScreenReply"}, {"long_press_reply long beginScreenReply"}, 0},
        {"long running", &AppDelegate::handleShortcutLongPressed, RS::running, Busy::none,
         {longPress, "long_press_ignored_busy long"}, {}, 0},
        {"long during a pending start", &AppDelegate::handleShortcutLongPressed, RS::idle, Busy::beginTask,
         {longPress, "long_press_ignored_busy long"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        t.shell.recognizer->current = c.recognizer;
        // An empty handle is enough: the optional now holds a value, which marks the session as
        // busy without any work being started.
        if (c.busy == Busy::rewriteTask) t.state().rewriteTask = TaskHandle{};
        if (c.busy == Busy::rewriting) t.state().isRewritingCurrentSession = true;
        if (c.busy == Busy::beginTask) t.state().beginSessionTask = TaskHandle{};
        (delegate.*c.handler)();
        EXPECT_EQ(routeLines(t), c.lines);
        EXPECT_EQ(completedFeatures(t), c.features);
        EXPECT_EQ(t.shell.recognizer->finishes, c.finishes);
    }
}

// A release acts only if the session is of the kind its own press starts: a screen reply for the
// long press, a held question for the double hold. For another session it leaves no trace, not
// even a "received" line.
TEST(GestureRoutingTest, AReleaseActsOnlyForTheSessionItsPressStarted) {
    struct Case {
        const char* name;
        void (AppDelegate::*handler)();
        // Puts the session into the state that the matching press would have left behind, without
        // performing that press.
        std::function<void(VoiceSessionState&)> session;
        RS recognizer;
        std::vector<std::string> lines;
        int finishes;
        std::vector<std::string> statuses;
    };
    const auto screenReply = [](VoiceSessionState& state) { state.isScreenReplyInstructionSession = true; };
    // The held question comes with and without recognised text. The second form is used after
    // recognition has ended and leads to the "no instruction" status.
    const auto heldQuestion = [](VoiceSessionState& state) {
        state.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
        state.latestRecoverableASRText = "what is this";
    };
    const auto heldQuestionWithoutSpeech = [](VoiceSessionState& state) {
        state.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
    };
    // For a matching session the recogniser state decides what follows: running is asked to finish
    // once, finishing is left alone, and idle goes straight on to resolving the reply or question.
    // The event line is the same in all three, so the finish count and the statuses are what tell
    // them apart.
    const Case cases[] = {
        {"long release outside a screen reply", &AppDelegate::handleShortcutLongPressEnded,
         [](VoiceSessionState&) {}, RS::running, {}, 0, {}},
        {"long release while the instruction is recognised", &AppDelegate::handleShortcutLongPressEnded, screenReply,
         RS::running, {"long_press_end_received long_end"}, 1, {}},
        // The empty instruction waits for the capture, under the typing scene.
        {"long release with nothing recognised generates the reply", &AppDelegate::handleShortcutLongPressEnded,
         screenReply, RS::idle, {"long_press_end_received long_end"}, 0, {}},
        {"long release while finishing", &AppDelegate::handleShortcutLongPressEnded, screenReply, RS::finishing,
         {"long_press_end_received long_end"}, 0, {}},
        {"double hold release outside a held question", &AppDelegate::handleShortcutDoubleLongPressEnded,
         screenReply, RS::running, {}, 0, {}},
        {"double hold release while the question is recognised", &AppDelegate::handleShortcutDoubleLongPressEnded,
         heldQuestion, RS::running, {"double_hold_end_received double_hold_end"}, 1, {}},
        {"double hold release after recognition resolves the question",
         &AppDelegate::handleShortcutDoubleLongPressEnded, heldQuestionWithoutSpeech, RS::idle,
         {"double_hold_end_received double_hold_end"}, 0, {zh(Key::statusNoInstruction)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        c.session(t.state());
        t.shell.recognizer->current = c.recognizer;
        (delegate.*c.handler)();
        // A resolved question shows its status once its context has been read and its release event written (the
        // diagnostics logger writes on a thread of its own).
        for (int step = 0; step < 100 && t.panel->statuses.size() < c.statuses.size(); ++step) {
            ScreenReplyDiagnosticsLogger::shared().waitUntilIdle();
            t.shell.advance(0.1);
        }
        EXPECT_EQ(routeLines(t), c.lines);
        EXPECT_EQ(t.shell.recognizer->finishes, c.finishes);
        std::vector<std::string> statuses;
        for (const auto& status : t.panel->statuses) statuses.push_back(status.message);
        EXPECT_EQ(statuses, c.statuses);
    }
}

// With no drag made, the release anchors the answer at the pointer's position: a rectangle of zero
// size at (420, 310). No region for text recognition is stored.
TEST(GestureRoutingTest, ReleasingTheHeldQuestionWhileItIsRecognisedAnchorsItAtThePointer) {
    RoutingShell t;
    AppDelegate& delegate = t.launch();
    t.state().contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
    t.shell.recognizer->current = RS::running;
    t.shell.desktop.setMouseLocation({420, 310});
    delegate.handleShortcutDoubleLongPressEnded();
    EXPECT_TRUE(t.state().didReleaseHeldContextQuestion);
    ASSERT_TRUE(t.state().contextQuestionAnchorRectForCurrentSession.has_value());
    const ScreenRect anchor = *t.state().contextQuestionAnchorRectForCurrentSession;
    EXPECT_EQ(anchor.x, 420);
    EXPECT_EQ(anchor.y, 310);
    EXPECT_EQ(anchor.width, 0);
    EXPECT_EQ(anchor.height, 0);
    EXPECT_FALSE(t.state().heldContextQuestionManualOCRRegion.has_value());
}

// Releases the held question twice, first after a drag and then without one, to show that the
// second release clears what the first one stored and hides the highlight.
TEST(GestureRoutingTest, ReleasingTheHeldQuestionAfterADragStoresTheRectangleAndHighlightsIt) {
    RoutingShell t;
    auto display = std::make_shared<SimulatedDisplay>();
    // Must be set before launch, which is when the platform is put together; the test keeps its
    // own pointer to the display so that it can drag on it afterwards.
    t.extraConfiguration = [display](AppDelegate::Platform& platform) { platform.display = display; };
    AppDelegate& delegate = t.launch();
    t.state().contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
    t.shell.recognizer->current = RS::running;
    // The handler is called without a preceding press, so the drag controller has to be started by
    // hand. Its callback may stay empty because the region is read from the session state.
    delegate.ocrRegionDragController().start([](std::optional<ScreenRect>) {});
    // Dragged up and to the left on purpose: the stored rectangle must start at the smaller
    // corner, x = 300 and y = 380, with the positive size 500 - 300 = 200 by 500 - 380 = 120.
    display->drag({500, 500}, {300, 380});
    delegate.handleShortcutDoubleLongPressEnded();

    const ScreenRect dragged{300, 380, 200, 120};
    EXPECT_EQ(t.state().heldContextQuestionManualOCRRegion, dragged);
    // Taken once and looked at again after the second release, when the same panel has to be off
    // the screen.
    const auto& highlight = delegate.ocrRegionOverlay().panel();
    ASSERT_TRUE(highlight);
    EXPECT_TRUE(highlight->isOnScreen());
    EXPECT_EQ(highlight->frame(), dragged);
    EXPECT_TRUE(delegate.ocrRegionDragController().panels().empty()) << "the drag panels are gone";
    // The release has already stopped the controller and taken its rectangle, so another stop has
    // nothing left to hand over.
    EXPECT_EQ(delegate.ocrRegionDragController().stop(), std::nullopt);

    // Released again without a drag, the highlight goes.
    t.state().contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
    // Started anew but with no drag, so this release has no rectangle to store.
    delegate.ocrRegionDragController().start([](std::optional<ScreenRect>) {});
    delegate.handleShortcutDoubleLongPressEnded();
    EXPECT_FALSE(t.state().heldContextQuestionManualOCRRegion.has_value());
    EXPECT_FALSE(highlight->isOnScreen());
}

// Puts one kind of work in progress per case, fills the session with leftovers, and calls the
// Escape handler. If anything at all was running, the whole session is cleared, whichever kind it
// was; if nothing was, the leftovers and the learning observation must survive untouched.
TEST(GestureRoutingTest, EscapeCancelsWhateverRunsAndDoesNothingWhenNothingRuns) {
    enum class Running { nothing, recognition, rewriteTask, rewriting, beginTask, contextCapture };
    struct Case {
        const char* name;
        Running running;
        bool cancels;
    };
    const Case cases[] = {
        {"nothing runs", Running::nothing, false},
        {"dictation", Running::recognition, true},
        {"rewrite task", Running::rewriteTask, true},
        {"rewrite flag", Running::rewriting, true},
        {"session start", Running::beginTask, true},
        {"contextual capture", Running::contextCapture, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        VoiceSessionState& state = t.state();
        // Records in its cancelled flag whether the task it spawned was cancelled; without a spawn
        // the flag stays false.
        WatchedTask task;
        switch (c.running) {
        case Running::nothing: break;
        case Running::recognition: t.shell.recognizer->current = RS::running; break;
        case Running::rewriteTask: state.rewriteTask = task.spawn(t.shell.context); break;
        case Running::rewriting: state.isRewritingCurrentSession = true; break;
        case Running::beginTask: state.beginSessionTask = task.spawn(t.shell.context); break;
        case Running::contextCapture: state.contextCaptureTask = task.spawn(t.shell.context); break;
        }
        // Gives the spawned task a turn before Escape arrives.
        t.shell.pump();
        // The chosen language and the session's language differ on purpose. After the cancel the
        // panel must be told "english", which shows that it goes back to the user's choice and not
        // to the session's override.
        state.selectedOutputLanguage = VoiceOutputLanguage::english;
        state.outputLanguageForCurrentSession = VoiceOutputLanguage::simplifiedChinese;
        state.latestRecoverableASRText = "half a sentence";
        state.pendingFailedTranscriptionRetry = FailedTranscriptionRetry{"earlier", emptyContext(), std::nullopt};
        state.targetApplicationForCurrentSession = RunningApplication{7, "com.example.notes", "Notes"};
        state.isRetryingASRConnection = true;
        state.activeDictionaryLearningTasks = 2;
        // The monitor watches only with the user's consent.
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::localLearningObservation,
                                                *t.shell.defaults);
        // Starts an observation, so that a cancel has one to drop and the case with nothing
        // running has one to keep.
        delegate.dictionaryLearningMonitor().observePossibleEdit("a", "a", "a", emptyContext(), std::nullopt);

        delegate.cancelCurrentSessionFromEscape();
        t.shell.pump();

        if (!c.cancels) {
            EXPECT_TRUE(t.panel->calls.empty());
            EXPECT_EQ(t.shell.recognizer->cancels, 0);
            EXPECT_FALSE(state.isCurrentSessionCancelled);
            EXPECT_TRUE(state.latestRecoverableASRText.has_value());
            EXPECT_TRUE(delegate.dictionaryLearningMonitor().observation().has_value());
            continue;
        }
        // The recogniser is told to cancel in each of these cases, also when it was idle and only
        // a task or a flag was active.
        EXPECT_EQ(t.shell.recognizer->cancels, 1);
        // True just for the cases that spawned a task; with recognition or the rewriting flag
        // there was none to cancel.
        EXPECT_EQ(*task.cancelled, c.running == Running::rewriteTask || c.running == Running::beginTask ||
                                       c.running == Running::contextCapture);
        EXPECT_FALSE(state.rewriteTask || state.beginSessionTask || state.contextCaptureTask);
        EXPECT_TRUE(state.isCurrentSessionCancelled);
        // Marked as inserted although no text was. Together with the cancelled flag this closes
        // the session, so a final transcript that comes in late is not taken.
        EXPECT_TRUE(state.didInsertCurrentSession);
        EXPECT_FALSE(state.isRetryingASRConnection);
        EXPECT_FALSE(state.isRewritingCurrentSession);
        EXPECT_FALSE(state.latestRecoverableASRText || state.pendingFailedTranscriptionRetry ||
                     state.outputLanguageForCurrentSession || state.targetApplicationForCurrentSession);
        EXPECT_FALSE(delegate.dictionaryLearningMonitor().observation().has_value());
        EXPECT_EQ(state.activeDictionaryLearningTasks, 0);
        // Exactly two panel calls: the language is put back first, and the cancelled status,
        // checked below, is the other one.
        ASSERT_EQ(t.panel->calls.size(), 2u);
        EXPECT_EQ(t.panel->calls[0], "setSessionOutputLanguage english");
        ASSERT_EQ(t.panel->statuses.size(), 1u);
        EXPECT_EQ(t.panel->statuses[0].message, zh(Key::statusCancelled));
        EXPECT_FALSE(t.panel->statuses[0].isError);
        // A short notice that hides itself and is not shown as an error, in contrast to the
        // monitor's messages further down, which are errors and stay for 1.8.
        EXPECT_EQ(t.panel->statuses[0].autoHideDelay, 0.8);
        EXPECT_FALSE(t.panel->statuses[0].anchorRect.has_value());
    }
}

// The same cancel reached through the keyboard: the key event has to travel through the running
// monitor to the delegate. The test above calls the handler directly and would not notice if that
// connection were lost.
TEST(GestureRoutingTest, TheEscapeKeyDuringDictationCancelsIt) {
    RoutingShell t;
    t.launch();
    t.shell.recognizer->current = RS::running;
    t.shell.desktop.pressKey(escapeKey);
    t.shell.advance(0.05);
    t.shell.desktop.releaseKey(escapeKey);
    t.shell.advance(0.05);
    EXPECT_EQ(t.shell.recognizer->cancels, 1);
    ASSERT_EQ(t.panel->statuses.size(), 1u);
    EXPECT_EQ(t.panel->statuses[0].message, zh(Key::statusCancelled));
}

// The monitor is started again under changed conditions, and the panel has to name the cause:
// missing permission to listen, or a key combination that another application already holds.
TEST(GestureRoutingTest, AMonitorThatCannotStartFullySaysWhichPermissionOrConflictIsToBlame) {
    struct Case {
        const char* name;
        bool listenAccess;
        bool combinationTaken;
        // None when the monitor starts fully, in which case the panel must stay silent.
        std::optional<Key> status;
    };
    const Case cases[] = {
        {"everything granted", true, false, std::nullopt},
        {"input monitoring missing", false, false, Key::statusNeedInputMonitoring},
        {"combination held by another application", true, true, Key::statusShortcutInUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        // These conditions are set after launch and take effect through the explicit
        // startShortcutMonitor call below.
        t.shell.desktop.setListenEventAccessGranted(c.listenAccess);
        // Reserves the same key and modifier as the shortcut set on the next line; a different
        // pair would not produce the conflict.
        if (c.combinationTaken) t.shell.desktop.reserveHotKeyForOtherApplication(keyK, carbonmodifiers::command);
        t.state().voiceShortcut = VoiceShortcut::keyCombo(keyK, {VoiceShortcutModifier::command});
        delegate.startShortcutMonitor();
        if (!c.status) {
            EXPECT_TRUE(t.panel->statuses.empty());
            continue;
        }
        ASSERT_EQ(t.panel->statuses.size(), 1u);
        EXPECT_EQ(t.panel->statuses[0].message, zh(*c.status));
        EXPECT_TRUE(t.panel->statuses[0].isError);
        EXPECT_EQ(t.panel->statuses[0].autoHideDelay, 1.8);
        EXPECT_FALSE(t.panel->statuses[0].anchorRect.has_value());
    }
}

// The shell is built without a keyboard, so launch leaves the monitor null. Starting it anyway
// must neither crash nor stay silent, but log that the shortcut is not available.
TEST(GestureRoutingTest, WithoutAKeyboardTheShortcutSaysItIsNotAvailable) {
    RoutingShell t(false);
    AppDelegate& delegate = t.launch();
    EXPECT_EQ(delegate.shortcutMonitor(), nullptr);
    delegate.startShortcutMonitor();
    EXPECT_EQ(routeLines(t), (std::vector<std::string>{"feature_not_available voice shortcut"}));
}

// While the monitor is suspended, a press does not become a gesture. Its one effect is to bring
// the welcome window forward, and that only if the window is already visible; a hidden one must
// not be opened by it.
TEST(GestureRoutingTest, APressWhileSuspendedBringsAVisibleWelcomeWindowForward) {
    class Welcome final : public WelcomeWindowControlling {
    public:
        explicit Welcome(bool visible) : visible_(visible) {}
        bool isWindowVisible() const override { return visible_; }
        // Counts the calls, so the test can tell one present from none or from several.
        void present() override { ++presented; }
        int presented = 0;

    private:
        bool visible_;
    };
    for (const bool visible : {true, false}) {
        SCOPED_TRACE(visible ? "visible" : "hidden");
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        auto welcome = std::make_shared<Welcome>(visible);
        delegate.welcomeWindowController = welcome;
        ASSERT_NE(delegate.shortcutMonitor(), nullptr);
        delegate.shortcutMonitor()->setSuspended(true);
        t.shell.desktop.pressKey(rightOption);
        t.shell.advance(0.05);
        t.shell.desktop.releaseKey(rightOption);
        // Longer than the wait after which the first test sees a single press routed, so a press
        // that slipped through the suspension would be in the log by now.
        t.shell.advance(0.3);
        EXPECT_EQ(welcome->presented, visible ? 1 : 0);
        EXPECT_TRUE(routeLines(t).empty()) << "no gesture while suspended";
    }
}

// Goes through the keyboard and the monitor to show that typing reaches the delegate. It asks
// merely for growth above 4; that one call adds exactly one is checked in the next test.
TEST(GestureRoutingTest, TypingInAnotherApplicationCountsAsADraftMutation) {
    RoutingShell t;
    t.launch();
    t.state().draftMutationGeneration = 4;
    t.shell.desktop.typeKey(keyA);
    t.shell.pump();
    EXPECT_GT(t.state().draftMutationGeneration, 4u);
}

// A change in the focused field makes a prepared language swap worthless, since the text it would
// replace may be gone. The swap state, its prefetch and a waiting toggle are therefore dropped and
// the generation moves on, unless the change falls within the time in which our own typing is to
// be ignored.
TEST(GestureRoutingTest, ADraftMutationInvalidatesTheDraftAndAPendingSwapUnlessWeAreTypingOurselves) {
    struct Case {
        const char* name;
        bool suppressed;
        bool swapInFlight;
    };
    const Case cases[] = {
        {"our own input", true, true},
        {"user input, no swap in flight", false, false},
        {"user input during a swap", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingShell t;
        AppDelegate& delegate = t.launch();
        VoiceSessionState& state = t.state();
        WatchedTask prefetch;
        WatchedTask swap;
        // The request ID and the source generation match the prefetch set below, so the two belong
        // to the same insertion.
        PostInsertionLanguageSwapState candidate{.sourceGeneration = "REQUEST",
                                                 .requestID = "REQUEST",
                                                 .generationInput = PostInsertionLanguageSwapGenerationInput::rewrite("x"),
                                                 .rewriteContext = emptyContext()};
        // This field is what makes a swap count as in flight; the task and the flag set further
        // down complete the picture.
        if (c.swapInFlight) candidate.inFlightTargetLanguage = VoiceOutputLanguage::english;
        state.postInsertionLanguageSwapState = candidate;
        // The prefetch owns a spawned task, so the test can see that it is cancelled and not just
        // forgotten when its entry is removed.
        state.postInsertionLanguageSwapPrefetch =
            PostInsertionLanguageSwapPrefetch{"REQUEST", VoiceOutputLanguage::english, prefetch.spawn(t.shell.context),
                                              nullptr};
        state.pendingOutputLanguageToggleTarget = VoiceOutputLanguage::english;
        state.pendingOutputLanguageToggleRequestedAt = t.shell.clock.now();
        if (c.swapInFlight) {
            state.rewriteTask = swap.spawn(t.shell.context);
            state.isRewritingCurrentSession = true;
        }
        state.draftMutationGeneration = 4;
        // One second ahead on the shell's clock, which this test does not advance, so the
        // suppression still holds when the handler runs.
        if (c.suppressed) state.draftMutationInvalidationSuppressedUntil = t.shell.clock.now() + std::chrono::seconds(1);
        t.shell.pump();

        delegate.handlePotentialDraftMutation();
        t.shell.pump();

        if (c.suppressed) {
            // Under suppression nothing may change: the generation stays at 4, the prefetch goes
            // on, and the swap's rewrite task is kept.
            EXPECT_EQ(state.draftMutationGeneration, 4u);
            EXPECT_TRUE(state.postInsertionLanguageSwapState.has_value());
            EXPECT_FALSE(*prefetch.cancelled);
            EXPECT_TRUE(state.rewriteTask.has_value());
            continue;
        }
        // One call raises the generation by exactly one, from 4 to 5.
        EXPECT_EQ(state.draftMutationGeneration, 5u);
        EXPECT_FALSE(state.postInsertionLanguageSwapState || state.postInsertionLanguageSwapPrefetch ||
                     state.pendingOutputLanguageToggleTarget || state.pendingOutputLanguageToggleRequestedAt);
        EXPECT_TRUE(*prefetch.cancelled);
        // Without a swap in flight no task was spawned, so the flag stays false; the two checks
        // below then confirm that the handler did not create any rewriting state.
        EXPECT_EQ(*swap.cancelled, c.swapInFlight);
        EXPECT_FALSE(state.rewriteTask.has_value());
        EXPECT_FALSE(state.isRewritingCurrentSession);
        // The panel is reset once when a running swap is broken off. Without one the swap had
        // nothing on show, and the panel is left as it is.
        EXPECT_EQ(t.panel->resets, c.swapInFlight ? 1 : 0);
    }
}

} // namespace
} // namespace kestrova
