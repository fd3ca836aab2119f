// A dictation spoken over selected text: the instruction and the selection go to the model as one command, and the
// answer is shown as a contextual result; failures are reported, never inserted.
#include <gtest/gtest.h>

#include "FinalTextTestSupport.h"

namespace kestrova::testing {
namespace {

// Runs dictations over selected text against a scripted model server and checks how each one ends:
// an answer, a failure, a cancellation, or a result shown by a direct call. A test launches the
// app, calls beginQuestion to write the question into the session state, then delivers a final
// transcript and pumps the event loop until the panel or the rewrite task shows the end. What the
// session did is read back from the state, the recording panel, the diagnostic records and the
// analytics events. Launch comes first in each test, because the steps after it work on the
// running app's state.
struct SelectedTextFixture : FinalTextFixture {
    SelectedTextFixture() : FinalTextFixture("正文") {}

    void beginQuestion(const std::string& selectedText) {
        // The question's fields are written after this call, so nothing it sets up for a new
        // session can overwrite them.
        beginDictation();
        state().contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
        // The selection's own rectangle keeps its default value; the position the tests expect for
        // an answer is the question's anchor set below.
        state().selectedTextContextForCurrentSession = SelectedTextContext{selectedText, AXRect{}};
        state().contextQuestionCaptureIDForCurrentSession = "capture-42";
        state().contextQuestionAnchorRectForCurrentSession = ScreenRect{100, 200, 50, 20};
    }
};

TEST(SelectedTextCommandTest, TheAnswerIsShownAtTheQuestionWithTheStylesTemperature) {
    struct Case {
        VoiceRewriteStyle style;
        double temperature;
    };
    const std::vector<Case> cases{{VoiceRewriteStyle::standard, 0.1},
                                  {VoiceRewriteStyle::socialExpert, 0.35},
                                  {VoiceRewriteStyle::amplifiedSpokesperson, 0.95},
                                  {VoiceRewriteStyle::calm, 0.15}};
    // Two Chinese characters plus 1200 x make 1202 characters, enough to overrun the 1000
    // characters the log preview keeps while the panel must still get them all.
    const std::string longAnswer = "解释" + std::string(1200, 'x');
    for (const Case& test : cases) {
        const std::string name(rawValue(test.style));
        // A fresh fixture for each style starts the request, record and event counts from zero, so
        // the exact sizes below hold on each pass.
        SelectedTextFixture fixture;
        fixture.rewriting.server.enqueue(ChatReply::text(longAnswer));
        // Plain-text diagnostics are switched on before launch, since the records checked below
        // must carry the selection and a preview of the reply.
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *fixture.shell.defaults);
        fixture.launch();
        // Set before the final text is delivered, so the style is in place when the request and
        // its temperature are built.
        fixture.state().selectedRewriteStyle = test.style;
        // The blanks around the selection are deliberate: 1 + 5 + 1 gives the 7 characters the log
        // must count.
        fixture.beginQuestion(" 合同第三条 ");
        fixture.deliverFinal("这条是什么意思");
        // An ASSERT stops the whole test here, so the indexing below never touches an empty list;
        // the remaining styles are then not run.
        ASSERT_TRUE(fixture.shell.pumpUntil([&] { return !fixture.panel->contextualResults.empty(); })) << name;

        const auto requests = fixture.rewriting.server.requests();
        ASSERT_EQ(requests.size(), 1u) << name;
        EXPECT_DOUBLE_EQ(requests[0].body["temperature"].get<double>(), test.temperature) << name;
        // The search text has no surrounding blanks, so this holds whether or not the prompt trims
        // the selection.
        EXPECT_NE(requests[0].userPrompt().find("合同第三条"), std::string::npos) << name;
        EXPECT_NE(requests[0].userPrompt().find("这条是什么意思"), std::string::npos) << name;
        ASSERT_EQ(fixture.panel->contextualResults.size(), 1u) << name;
        EXPECT_EQ(fixture.panel->contextualResults[0].first, longAnswer) << name << ": the whole answer";
        // The stored anchor is optional, and an empty one compares unequal to a rectangle, so this
        // also proves that an anchor was passed.
        EXPECT_EQ(fixture.panel->contextualResults[0].second, (ScreenRect{100, 200, 50, 20})) << name;
        EXPECT_FALSE(fixture.state().selectedTextContextForCurrentSession.has_value()) << name;
        EXPECT_FALSE(fixture.state().contextQuestionCaptureIDForCurrentSession.has_value()) << name;
        EXPECT_FALSE(fixture.state().isRewritingCurrentSession) << name;
        EXPECT_EQ(fixture.editorText(), "正文") << name << ": nothing inserted";

        const auto records = fixture.screenReplyLog.records();
        // One record is written when generation starts and one for its outcome, in that order, and
        // both carry the question's details.
        ASSERT_EQ(records.size(), 2u) << name;
        EXPECT_EQ(records[0]["event"], "context_question_generating") << name;
        EXPECT_EQ(records[1]["event"], "context_question_succeeded") << name;
        for (const nlohmann::json& record : records) {
            EXPECT_EQ(record["captureID"], "capture-42") << name;
            EXPECT_EQ(record["interactionMode"], "held_context_question") << name;
            EXPECT_EQ(record["contextSource"], "selected_text") << name;
            EXPECT_EQ(record["selectedTextCharacters"], 7) << name << ": untrimmed";
            EXPECT_EQ(record["selectedText"], " 合同第三条 ") << name;
            EXPECT_EQ(record["appName"], "Text Editor") << name;
        }
        // Characters are counted, not bytes: in UTF-8 the same answer takes 1206 bytes, as each
        // Chinese character needs three.
        EXPECT_EQ(records[1]["replyCharacters"], 1202) << name;
        // The preview keeps the first 1000 characters, here 2 + 998, then adds the marker on a new
        // line.
        EXPECT_EQ(records[1]["replyPreview"], "解释" + std::string(998, 'x') + "\n...[truncated]") << name;

        const auto operations = fixture.analyticsEvents("ai.operation.completed");
        ASSERT_EQ(operations.size(), 1u) << name;
        EXPECT_EQ(operations[0].properties.at("operation"), "selected_text_command") << name;
        EXPECT_EQ(operations[0].properties.at("success"), "true") << name;
        EXPECT_EQ(operations[0].properties.at("fallback_used"), "false") << name;
    }
}

// Whether the model answers with an error or the selection is blank, the session must end the same
// way: one error status, cleared question state, two records and one failed operation.
TEST(SelectedTextCommandTest, AFailedCommandIsReportedAndClearsTheQuestion) {
    struct Case {
        std::string name;
        std::string selectedText;
        bool modelFails;
        bool plaintext;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"model error with plain-text diagnostics", "合同第三条", true, true, 1},
        {"model error without plain-text diagnostics", "合同第三条", true, false, 1},
        {"blank selected text fails at once", " \n ", false, true, 0},
    };
    for (const Case& test : cases) {
        SelectedTextFixture fixture;
        // A handler answers however many requests arrive, so a repeated attempt would get the
        // error too.
        fixture.rewriting.server.setHandler([](const RecordedChatRequest&) { return ChatReply::error(500, "{}"); });
        VoiceQualityPrivacySettings::setEnabled(test.plaintext, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *fixture.shell.defaults);
        fixture.launch();
        fixture.beginQuestion(test.selectedText);
        fixture.deliverFinal("翻译成英文");
        ASSERT_TRUE(fixture.shell.pumpUntil([&] { return !fixture.panel->statuses.empty(); })) << test.name;

        // Only none versus some is compared; the exact number of requests is not fixed here.
        EXPECT_EQ(fixture.rewriting.server.requestCount() > 0, test.requests > 0) << test.name;
        // This refers into the panel's vector, which a further status could reallocate; nothing
        // below pumps the loop, so it stays valid.
        const auto& status = fixture.panel->statuses.back();
        EXPECT_EQ(status.message, zh(VoiceInterfaceStringKey::statusProcessingFailed)) << test.name;
        EXPECT_TRUE(status.isError) << test.name;
        EXPECT_DOUBLE_EQ(status.autoHideDelay, 1.4) << test.name;
        // The error is shown without an anchor even though the question had one.
        EXPECT_FALSE(status.anchorRect.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().selectedTextContextForCurrentSession.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().contextQuestionCaptureIDForCurrentSession.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().isRewritingCurrentSession) << test.name;
        EXPECT_FALSE(fixture.state().rewriteTask.has_value()) << test.name;
        // The flag goes up although no text was inserted, which marks the session as already
        // served.
        EXPECT_TRUE(fixture.state().didInsertCurrentSession) << test.name << ": no second final text";
        EXPECT_TRUE(fixture.panel->contextualResults.empty()) << test.name;

        const auto records = fixture.screenReplyLog.records();
        ASSERT_EQ(records.size(), 2u) << test.name;
        EXPECT_EQ(records[0]["event"], "context_question_generating") << test.name;
        EXPECT_EQ(records[1]["event"], "context_question_failed") << test.name;
        // The error text may be logged only with plain-text diagnostics on; the blank selection
        // has them on, so it needs an error message even without a request.
        EXPECT_EQ(records[1].contains("errorMessage"), test.plaintext) << test.name;
        const auto operations = fixture.analyticsEvents("ai.operation.completed");
        ASSERT_EQ(operations.size(), 1u) << test.name;
        EXPECT_EQ(operations[0].properties.at("success"), "false") << test.name;
        EXPECT_EQ(operations[0].properties.at("fallback_used"), "false") << test.name;
    }
}

// Cancels while the model's reply is held back, for both a good and a failing reply, so the result
// arrives in a session that no longer wants it.
TEST(SelectedTextCommandTest, ACancelledSessionShowsNothingAndKeepsItsState) {
    for (const bool modelFails : {false, true}) {
        SelectedTextFixture fixture;
        ChatReply reply = modelFails ? ChatReply::error(500, "{}") : ChatReply::text("答案");
        // Must be set before the handler below copies the reply, or the held flag would not reach
        // the server.
        reply.hold = true;
        fixture.rewriting.server.setHandler([reply](const RecordedChatRequest&) { return reply; });
        fixture.launch();
        fixture.beginQuestion("合同第三条");
        fixture.deliverFinal("这条是什么意思");
        // Waiting for the request places the cancellation after sending and before the answer;
        // without it the session could be cancelled too early.
        ASSERT_TRUE(fixture.waitForRequests(1)) << modelFails;
        fixture.state().isCurrentSessionCancelled = true;
        fixture.rewriting.server.releaseHeldReplies();
        // The panel must stay empty, so it cannot signal the end; the checks below mean something
        // only once the task has finished.
        ASSERT_TRUE(fixture.waitForRewriteTask()) << modelFails;
        EXPECT_TRUE(fixture.panel->contextualResults.empty()) << modelFails;
        EXPECT_TRUE(fixture.panel->statuses.empty()) << modelFails;
        EXPECT_EQ(fixture.state().contextQuestionCaptureIDForCurrentSession, "capture-42") << modelFails;
        EXPECT_TRUE(fixture.state().selectedTextContextForCurrentSession.has_value()) << modelFails;
        // The operation is still reported once, although the user sees nothing.
        EXPECT_EQ(fixture.analyticsEvents("ai.operation.completed").size(), 1u) << modelFails;
    }
}

// Calls showContextualResult directly, without a transcript or a model, to check the choice of
// anchor and what the call clears, cancels or keeps.
TEST(SelectedTextCommandTest, AContextualResultIsAnchoredAtTheGivenRectElseTheQuestionElseTheMouse) {
    struct Case {
        std::string name;
        std::optional<ScreenRect> given;
        std::optional<ScreenRect> question;
        ScreenRect expected;
    };
    const std::vector<Case> cases{
        {"the given anchor", ScreenRect{1, 2, 3, 4}, ScreenRect{5, 6, 7, 8}, ScreenRect{1, 2, 3, 4}},
        {"the question's anchor", std::nullopt, ScreenRect{5, 6, 7, 8}, ScreenRect{5, 6, 7, 8}},
        {"the mouse point", std::nullopt, std::nullopt, ScreenRect{300, 400, 0, 0}},
    };
    for (const Case& test : cases) {
        SelectedTextFixture fixture;
        AppDelegate& delegate = fixture.launch();
        // The mouse is placed in each case, so the first two also show that either anchor wins
        // over it.
        fixture.desktop.setMouseLocation(ScreenPoint{300, 400});
        fixture.beginQuestion("合同第三条");
        // Replaces the anchor beginQuestion stored; in the last case it leaves none.
        fixture.state().contextQuestionAnchorRectForCurrentSession = test.question;
        fixture.state().isRewritingCurrentSession = true;
        // An hour's sleep cannot run out during the test, so a finished task must have been
        // cancelled. The lambda captures nothing and takes its delay by value, so the coroutine
        // does not depend on the lambda's lifetime.
        auto pending = [](double seconds) -> Task<void> { co_await sleepFor(seconds); };
        fixture.state().rewriteTask = spawnTask(fixture.shell.context, pending(3600));
        fixture.state().contextCaptureTask = spawnTask(fixture.shell.context, pending(3600));
        fixture.state().isQuickShortcutCommandSession = true;
        fixture.state().heldContextQuestionManualOCRRegion = ScreenRect{0, 0, 40, 40};
        fixture.state().pendingScreenReplyVoiceInstruction = "回复";
        fixture.shell.pump();
        // The handles are copied now because the call empties both optionals, and their tasks
        // could not be reached through the state afterwards.
        const TaskHandle rewrite = *fixture.state().rewriteTask;
        const TaskHandle capture = *fixture.state().contextCaptureTask;

        delegate.showContextualResult("答案", test.given);
        // Gives the loop a turn, so the cancelled capture task can finish before it is checked.
        fixture.shell.pump();
        ASSERT_EQ(fixture.panel->contextualResults.size(), 1u) << test.name;
        EXPECT_EQ(fixture.panel->contextualResults[0].second, test.expected) << test.name;
        // The rewrite task is normally the caller: it is let go, not cancelled; the capture task is cancelled.
        EXPECT_FALSE(rewrite.isFinished()) << test.name << ": the rewrite task is not cancelled";
        EXPECT_TRUE(capture.isFinished()) << test.name << ": the capture task is cancelled";
        EXPECT_FALSE(fixture.state().rewriteTask.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().contextCaptureTask.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().isQuickShortcutCommandSession) << test.name;
        EXPECT_FALSE(fixture.state().heldContextQuestionManualOCRRegion.has_value()) << test.name;
        EXPECT_EQ(fixture.state().pendingScreenReplyVoiceInstruction, "回复") << test.name << ": kept";
        EXPECT_EQ(fixture.panel->sessionLanguages.back(), fixture.state().selectedOutputLanguage) << test.name;
        // The session has let go of this task, so the test ends the hour-long sleep itself.
        rewrite.cancel();
        EXPECT_FALSE(fixture.state().contextCaptureInteractionModeForCurrentSession.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().contextQuestionAnchorRectForCurrentSession.has_value()) << test.name;
        EXPECT_FALSE(fixture.state().isRewritingCurrentSession) << test.name;
    }
}

} // namespace
} // namespace kestrova::testing
