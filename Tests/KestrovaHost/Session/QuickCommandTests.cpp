// The double press on selected text, from the keyboard to the contextual result: the loading scenes and the result
// at the pointer of the press, the route lines and the analytics, the fallback when the model fails, Escape while
// the model answers, a press with nothing selected, and a new command right after an answer.
#include <gtest/gtest.h>

#include "DictationTestSupport.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "Support/ThreadWatchingAccessibility.h"

namespace kestrova::testing {
namespace {

using Key = VoiceInterfaceStringKey;
// These bind names to the fixture's static helpers, so a test body can call them without
// qualifying them or holding a fixture.
const auto& containsInOrder = DictationFixture::containsInOrder;
const auto& joined = DictationFixture::joined;

// Nine characters, but 27 bytes in UTF-8. The detection record must report 9, so a byte count
// would show up as a failure.
constexpr const char* selection = "嗯季度预算已经批准";
constexpr const char* translation = "The quarterly budget has been approved.";
const ScreenPoint pressPoint{300, 400};
// The press point as a rectangle without size. Results and statuses must carry exactly this
// anchor, so changing the point above means changing this too.
const ScreenRect pressAnchor{300, 400, 0, 0};

struct QuickCommandFixture : DictationFixture {
    QuickCommandFixture() : DictationFixture(Recognizer::settable) {}

    void selectInEditor(const std::string& text) {
        insertion.setText(editorField, text);
        // Selects the whole text. The range is counted in UTF-16 units, hence the conversion: the
        // nine-character selection has length 9, while its byte length of 27 would reach past the
        // end of the field.
        insertion.setSelection(editorField, AXRange{0, static_cast<std::int64_t>(text::toUTF16(text).size())});
    }
    void selectNothing() {
        // The field is emptied as well, so there is no text around the caret that a read could
        // pick up instead of a selection.
        insertion.setText(editorField, "");
        insertion.setSelection(editorField, AXRange{0, 0});
    }
    // Two short presses within the double-press window, the pointer where the test put it.
    void doublePress() {
        desktop.pressKey(shortcutKey);
        // The first press is held 0.05 s and the gap lasts 0.08 s, so the second press begins 0.13
        // s after the first. Lengthening either step risks turning the gesture into two single
        // presses or a long one.
        advance(0.05);
        desktop.releaseKey(shortcutKey);
        advance(0.08);
        desktop.pressKey(shortcutKey);
        advance(0.05);
        desktop.releaseKey(shortcutKey);
        advance(0.4);
    }
    // Counts over the whole shortcut log, launch included. A record without an event name reads as
    // the empty string and so matches no named event.
    std::size_t routeCount(const std::string& event) {
        std::size_t count = 0;
        for (const nlohmann::json& record : shortcutRecords()) count += record.value("event", "") == event ? 1 : 0;
        return count;
    }
    std::size_t requestedCommands() { return routeCount("begin_quick_shortcut_command_requested"); }
    // The count is a running total, since the panel's results are not cleared between commands: a
    // test waiting for its second answer passes 2, not 1.
    bool waitForResult(std::size_t count = 1) {
        return pumpUntil([&] { return panel->contextualResults.size() >= count; });
    }
};

// Follows one command from press to answer, then repeats the gesture in the same fixture, which
// fails if the first command left the session busy.
TEST(QuickCommandTest, ASelectionIsTranslatedAndShownAtThePressPointWithItsRouteAndAnalytics) {
    QuickCommandFixture f;
    f.answerModel({{{selection}, ChatReply::text(translation)}});
    f.selectInEditor(selection);
    f.launch();
    // The pointer has to be in place before the press, because the anchor expected below is where
    // the pointer stood when the keys went down.
    f.desktop.setMouseLocation(pressPoint);

    f.doublePress();
    ASSERT_TRUE(f.waitForResult()) << joined(f.panel->calls);

    EXPECT_EQ(f.panel->contextualResults.back().first, translation);
    EXPECT_EQ(f.panel->contextualResults.back().second, pressAnchor);
    EXPECT_TRUE(containsInOrder(f.panel->calls, {"showLoading " + zh(Key::statusReadingSelection) + " anchored",
                                                  "setDiagnosticInteractionMode quick_shortcut_command",
                                                  "showLoading " + zh(Key::statusAiProcessing) + " anchored",
                                                  "showContextualResult " + std::string(translation)}))
        << joined(f.panel->calls);
    EXPECT_EQ(f.fieldText(), selection) << "nothing is typed";
    EXPECT_EQ(f.recognizer->starts, 0) << "nothing is recorded";

    EXPECT_TRUE(containsInOrder(f.shortcutEvents(), {"double_trigger_routed", "begin_quick_shortcut_command_requested",
                                                     "quick_shortcut_selected_text_detection_finished",
                                                     "quick_shortcut_selected_text_found"}))
        << joined(f.shortcutEvents());
    const auto detection = f.routeRecord("quick_shortcut_selected_text_detection_finished");
    ASSERT_TRUE(detection.has_value());
    EXPECT_EQ((*detection)["routeAction"], "beginQuickShortcutCommand");
    EXPECT_EQ((*detection)["selectedTextDetectionFound"], true);
    EXPECT_EQ((*detection)["selectedTextCharacters"], 9);
    // The source and the duration depend on the run, so their presence is checked and not their
    // values.
    EXPECT_TRUE(detection->contains("selectedTextDetectionSource"));
    EXPECT_TRUE(detection->contains("selectedTextDetectionDurationMs"));

    const auto operation = f.aiOperation("quick_shortcut_command");
    ASSERT_TRUE(operation.has_value());
    EXPECT_EQ(operation->at("feature"), "double_click_quick_command");
    EXPECT_EQ(operation->at("success"), "true");
    EXPECT_EQ(operation->at("fallback_used"), "false");
    EXPECT_EQ(operation->at("rewrite_style"), "standard");

    const VoiceSessionState& state = f.delegate->state();
    // These four are what a running command holds in the state. All must be down again before the
    // second double press below can be taken as a new command.
    EXPECT_FALSE(state.rewriteTask.has_value());
    EXPECT_FALSE(state.isRewritingCurrentSession);
    EXPECT_FALSE(state.isQuickShortcutCommandSession);
    EXPECT_FALSE(state.contextCaptureInteractionModeForCurrentSession.has_value());

    // No busy state is left behind: a double press right after the answer starts a new command.
    f.doublePress();
    ASSERT_TRUE(f.waitForResult(2)) << joined(f.shortcutEvents());
    // One request for each double press. With no busy line logged, the second gesture is known to
    // have been accepted and not merely answered by leftovers of the first.
    EXPECT_EQ(f.requestedCommands(), 2u);
    EXPECT_EQ(f.routeCount("double_trigger_ignored_busy"), 0u);
}


// Where the desktop's calls wait on the application, the command reads the field's context and the selection off the
// main thread, and answers as in the call.
TEST(QuickCommandTest, TheFieldIsReadOffTheMainThreadWhereTheDesktopsCallsWait) {
    QuickCommandFixture f;
    auto watching = std::make_shared<ThreadWatchingAccessibility>(f.insertion.accessibility());
    // The initialiser copies the fixture's present configuration before the assignment replaces
    // it. Calling f.configure inside the body would make the function call itself without end. The
    // simulated platform is set up first, so that the watched desktop then replaces its insertion
    // desktop.
    f.configure = [&f, watching, simulated = f.configure](AppDelegate::Platform& platform) {
        simulated(platform);
        platform.insertionDesktop.emplace(withWaitingAccessibility(f.insertion.interfaces(), *watching));
    };
    f.answerModel({{{selection}, ChatReply::text(translation)}});
    f.selectInEditor(selection);
    f.launch();
    f.desktop.setMouseLocation(pressPoint);
    // Clears what launch may have counted, so the numbers below belong to the double press alone.
    watching->reset();

    f.doublePress();
    ASSERT_TRUE(f.waitForResult()) << joined(f.panel->calls);
    EXPECT_EQ(f.panel->contextualResults.back().first, translation);
    EXPECT_EQ(watching->mainThreadCalls, 0);
    // Guards the check above: zero calls on the main thread would also hold if the wrapper had not
    // been used at all.
    EXPECT_GT(watching->otherThreadCalls, 0);
}
TEST(QuickCommandTest, AModelFailureShowsTheCleanedSelectionAndRecordsTheFailure) {
    QuickCommandFixture f;
    // The same error answers every request, so a repeated attempt by the client cannot succeed
    // either.
    f.model.setHandler([](const RecordedChatRequest&) { return ChatReply::error(500, "{}"); });
    f.selectInEditor(selection);
    f.launch();
    f.desktop.setMouseLocation(pressPoint);

    f.doublePress();
    ASSERT_TRUE(f.waitForResult()) << joined(f.panel->calls);

    // The expected text comes from the policy itself, so the test pins which rule supplies the
    // fallback and not the wording that rule yields.
    EXPECT_EQ(f.panel->contextualResults.back().first, VoiceRewriteFallbackPolicy::fallbackText(selection));
    EXPECT_EQ(f.panel->contextualResults.back().second, pressAnchor);
    EXPECT_TRUE(f.panel->statuses.empty()) << "the fallback is shown instead of an error";
    const auto operation = f.aiOperation("quick_shortcut_command");
    ASSERT_TRUE(operation.has_value());
    // The user sees a text, yet the operation still counts as failed; the fallback flag is what
    // tells this ending from an error without any result.
    EXPECT_EQ(operation->at("success"), "false");
    EXPECT_EQ(operation->at("fallback_used"), "true");
    EXPECT_FALSE(f.delegate->state().rewriteTask.has_value());
}

TEST(QuickCommandTest, EscapeWhileTheModelAnswersShowsCancelledAndNoResult) {
    QuickCommandFixture f;
    ChatReply held = ChatReply::text(translation);
    // A held reply stays with the server until released, which keeps the command in flight for as
    // long as the test needs.
    held.hold = true;
    f.answerModel({{{selection}, held}});
    f.selectInEditor(selection);
    f.launch();

    f.doublePress();
    // Escape must land after the request has gone out. Pressed earlier, it would test a cancelled
    // selection read and not a cancelled model call.
    ASSERT_TRUE(f.pumpUntil([&] { return f.model.requestCount() == 1; })) << joined(f.panel->calls);
    ASSERT_TRUE(f.delegate->state().rewriteTask.has_value());
    f.pressEscape();
    // The answer is let go after the cancellation, so that a late reply would have its chance to
    // appear. The extra second of advance further down serves the same end.
    f.model.releaseHeldReplies();
    f.pumpUntil([&] { return !f.analyticsEvents("ai.operation.completed").empty(); }, 5);
    f.advance(1.0);

    EXPECT_TRUE(f.panel->contextualResults.empty()) << joined(f.panel->calls);
    ASSERT_FALSE(f.panel->statuses.empty());
    EXPECT_EQ(f.panel->statuses.back().message, zh(Key::statusCancelled));
    EXPECT_FALSE(f.panel->statuses.back().isError);
    EXPECT_DOUBLE_EQ(f.panel->statuses.back().autoHideDelay, 0.8);
    EXPECT_TRUE(f.delegate->state().isCurrentSessionCancelled);
}

TEST(QuickCommandTest, NothingSelectedShowsANeutralStatusAtThePressPointAndSendsNothing) {
    QuickCommandFixture f;
    f.selectNothing();
    f.launch();
    f.desktop.setMouseLocation(pressPoint);

    f.doublePress();
    // The selection read waits out its copy probe on the main queue's time.
    for (int step = 0; step < 100 && f.panel->statuses.empty(); ++step) f.advance(0.1);
    // The loop above gives up after 100 steps of 0.1 s, that is 10 s, so this is where a status
    // that did not come is reported.
    ASSERT_FALSE(f.panel->statuses.empty()) << joined(f.panel->calls);

    const auto& status = f.panel->statuses.back();
    EXPECT_EQ(status.message, zh(Key::statusNoSelectedText));
    EXPECT_FALSE(status.isError);
    EXPECT_DOUBLE_EQ(status.autoHideDelay, 1.0);
    EXPECT_EQ(status.anchorRect, pressAnchor);
    // Without a selection the command has to stop before the model is asked.
    EXPECT_EQ(f.model.requestCount(), 0u);
    EXPECT_FALSE(f.delegate->state().isQuickShortcutCommandSession);
    EXPECT_FALSE(f.delegate->state().contextCaptureInteractionModeForCurrentSession.has_value());
    const auto notFound = f.routeRecord("quick_shortcut_selected_text_not_found");
    ASSERT_TRUE(notFound.has_value()) << joined(f.shortcutEvents());
    EXPECT_EQ((*notFound)["errorMessage"], "selected_text_required");
    EXPECT_EQ((*notFound)["interactionMode"], "quick_shortcut_command");
    EXPECT_EQ((*notFound)["selectedTextDetectionFound"], false);
    // The count is left out, not written as 0, when no text was found.
    EXPECT_FALSE(notFound->contains("selectedTextCharacters"));
    EXPECT_EQ((*notFound)["selectedTextShouldFallbackToMouseContext"], false);
    EXPECT_FALSE(f.routeRecord("quick_shortcut_selected_text_found").has_value());
}

} // namespace
} // namespace kestrova::testing
