// The dictation branch of the final rewrite: fallback on a model failure, guard and write-back downgrades with their
// second request, the insertion mode against the focused field, cancellation, and the rewrite style of a request.
// The suite FinalRewriteEndToEndTest checks the text that reaches the editor.
#include <gtest/gtest.h>

#include <regex>

#include "FinalTextTestSupport.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewriteWritebackPolicy.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"

namespace kestrova::testing {
namespace {

// A draft long enough for the output guard to judge (90 characters).
const std::string longDraft =
    "第一季度的销售数据已经汇总完毕，华东区增长百分之十二，华南区持平，华北区下降百分之三，整体略好于预期。"
    "下个月我们需要重点关注渠道库存和回款周期，并且准备新品上市的宣传材料和培训计划安排。";

// Whether the reporter runs is static state that a fixture does not own, so a started reporter
// would carry over into later tests. The tests declare this guard before their fixture: locals are
// destroyed in reverse order, so stop() runs after the fixture is gone, and it also runs when a
// failed ASSERT returns early.
struct CrashReportingGuard {
    ~CrashReportingGuard() { KestrovaCrashReporter::stop(); }
};

TEST(FinalRewriteTest, AModelFailureFallsBackAtTheCaretAndIsReported) {
    CrashReportingGuard crashGuard;
    FinalTextFixture fixture;
    // Every request gets a 500, so a retry cannot rescue the rewrite and the fallback is the only
    // way out.
    fixture.rewriting.server.setHandler(
        [](const RecordedChatRequest&) { return ChatReply::error(500, "{\"error\":\"boom\"}"); });
    // Consent and destination both have to be in place before launch(). The ASSERT after it makes
    // a reporter that did not start fail there, instead of as a missing report further down.
    fixture.shell.defaults->setBool(KestrovaCrashReporter::consentKey, true);
    fixture.shell.environment[KestrovaCrashReporter::destinationEnvironmentKey] = "https://key@crash.example/1";
    fixture.launch();
    ASSERT_TRUE(KestrovaCrashReporter::isStarted());
    // A draft replacement whose rewrite fails is not replaced: no second request follows.
    fixture.beginDictation("已有的草稿", true);
    fixture.deliverFinal("嗯 明天 上午 开会");
    ASSERT_TRUE(fixture.waitForRewriteTask());
    // Only a lower bound is checked, because the number of attempts after a 500 is not what this
    // test pins down.
    const std::size_t requests = fixture.rewriting.server.requestCount();
    EXPECT_GE(requests, 1u);
    // A merged source carries the draft as well, so its prompt can never equal the bare
    // transcript. A prompt that does equal it would be the second request of the downgrade path,
    // which must not follow a failed rewrite.
    for (const auto& request : fixture.rewriting.server.requests()) {
        EXPECT_NE(request.userPrompt(), "嗯 明天 上午 开会") << "no second request with the transcript alone";
    }

    const auto operations = fixture.analyticsEvents("ai.operation.completed");
    // The size is asserted, not just expected, because the next lines index element 0. The same
    // pattern protects the other indexed results in these tests.
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0].properties.at("operation"), "final_rewrite");
    EXPECT_EQ(operations[0].properties.at("success"), "false");
    EXPECT_EQ(operations[0].properties.at("fallback_used"), "true");
    EXPECT_TRUE(operations[0].properties.contains("duration_bucket")) << "duration_ms, bucketed by the queue";
    const auto reports = fixture.shell.crashReporter->delivered();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].tags.at(KestrovaCrashReporter::errorCategoryTag), "final_rewrite_fallback");
    EXPECT_TRUE(fixture.continuousLog.events("continuous_rewrite_downgrade_used_segment_only").empty());
}

// The field and the session's draft hold the same text, so a changed field cannot be the cause of
// the downgrade. What triggers it is the answer to the merged request, which has lost the draft.
TEST(FinalRewriteTest, AGuardedDraftReplacementIsRewrittenFromTheTranscriptAlone) {
    FinalTextFixture fixture(longDraft);
    const std::string transcript = "另外提醒大家周五前提交报销单";
    fixture.rewriting.server.setHandler([transcript](const RecordedChatRequest& request) {
        // The merged rewrite drops the draft; the transcript alone comes back cleaned.
        if (request.userPrompt() == transcript) return ChatReply::text("另外，提醒大家周五前提交报销单。");
        // This reply goes to the merged request, whose prompt differs from the transcript. It
        // keeps next to nothing of the 90-character draft, so writing it back would wipe out the
        // user's text.
        return ChatReply::text("好的。");
    });
    fixture.launch();
    fixture.beginDictation(longDraft, true);
    fixture.deliverFinal(transcript);
    ASSERT_TRUE(fixture.waitForRewriteTask());

    const auto requests = fixture.rewriteRequests();
    // The count can be exact because rewriteRequests() leaves out the translation prefetch that an
    // insertion starts. The raw requestCount() could be higher.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].userPrompt().find("已有输入框草稿"), std::string::npos) << "first the merged source";
    EXPECT_EQ(requests[1].userPrompt(), transcript);
    const auto downgraded = fixture.continuousLog.events("continuous_rewrite_replace_downgraded");
    ASSERT_EQ(downgraded.size(), 1u);
    // regex_match must cover the whole string, so this fixes the format and not the scores:
    // "draft_similarity=0.041 transcript_similarity=0.125" passes, while two decimals or trailing
    // text would fail.
    EXPECT_TRUE(std::regex_match(downgraded[0]["reason"].get<std::string>(),
                                 std::regex(R"(draft_similarity=\d\.\d{3} transcript_similarity=\d\.\d{3})")))
        << downgraded[0]["reason"];
    EXPECT_EQ(downgraded[0]["appName"], "Text Editor");
    const auto segmentOnly = fixture.continuousLog.events("continuous_rewrite_downgrade_used_segment_only");
    ASSERT_EQ(segmentOnly.size(), 1u);
    EXPECT_EQ(segmentOnly[0]["reason"], "whole_draft_never_appended");
    // Only the first request is an operation of its own.
    EXPECT_EQ(fixture.analyticsEvents("ai.operation.completed").size(), 1u);
}

// The session remembers a draft that is only the first part of what the field holds now, as if the
// user had typed on during the rewrite. The merged answer keeps the draft and the speech, so the
// output guard accepts it and only the write-back comparison can object. Replacing the field would
// lose the added "地点另行通知".
TEST(FinalRewriteTest, ADraftChangedMeanwhileIsNotReplaced) {
    const std::string draft = "会议改到周四下午";
    FinalTextFixture fixture("会议改到周四下午，地点另行通知");
    const std::string transcript = "请大家准时参加";
    fixture.rewriting.server.setHandler([transcript](const RecordedChatRequest& request) {
        if (request.userPrompt() == transcript) return ChatReply::text("请大家准时参加。");
        return ChatReply::text("会议改到周四下午，请大家准时参加。");
    });
    fixture.launch();
    fixture.beginDictation(draft, true);
    fixture.deliverFinal(transcript);
    ASSERT_TRUE(fixture.waitForRewriteTask());

    // The expected reason is taken from the policy itself, so rewording it does not break this
    // test. The ASSERT on the kind comes first because the comparison would mean little if the
    // policy stopped refusing a changed draft.
    const auto expected = VoiceContinuousRewriteWritebackPolicy::decision(draft, "会议改到周四下午，地点另行通知",
                                                                          std::nullopt, false);
    ASSERT_EQ(expected.kind, VoiceContinuousRewriteWritebackPolicy::Decision::Kind::insertAtCursor);
    const auto downgraded = fixture.continuousLog.events("continuous_rewrite_writeback_downgraded");
    ASSERT_EQ(downgraded.size(), 1u);
    EXPECT_EQ(downgraded[0]["reason"], expected.reason);
    // The two downgrades log different events. An empty list here shows that the guard let the
    // answer pass and that the write-back check alone caused the second request.
    EXPECT_TRUE(fixture.continuousLog.events("continuous_rewrite_replace_downgraded").empty());
    const auto requests = fixture.rewriteRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].userPrompt(), transcript);
    EXPECT_EQ(fixture.continuousLog.events("continuous_rewrite_downgrade_used_segment_only").size(), 1u);
}

TEST(FinalRewriteTest, TheInsertionModeFollowsTheFocusedField) {
    using M = VoiceContinuousRewriteInsertionMode;
    // `preferred` is the mode the caller asks for and `expected` the one it gets back. The result
    // can go either way: an insertion can become a replacement, and a replacement can fall back to
    // an insertion.
    struct Case {
        std::string name;
        std::string field;
        M preferred;
        std::string transcript;
        std::optional<std::string> expectedDraft;
        M expected;
    };
    // In the first row the field equals the transcript "明天见", so inserting would double it and the
    // mode turns into a replacement. The third row is the edge of that rule: empty equals empty,
    // yet it stays an insertion. In the last row "别的内容" is not the expected "原来的草稿", so the
    // replacement is given up.
    const std::vector<Case> cases{
        {"the field holds exactly the raw transcript", "明天见", M::insertAtCursor, "明天见", std::nullopt,
         M::replaceFocusedDraft},
        {"other text stays", "你好", M::insertAtCursor, "明天见", std::nullopt, M::insertAtCursor},
        {"an empty field and an empty transcript", "", M::insertAtCursor, "", std::nullopt, M::insertAtCursor},
        {"the draft is still there", "原来的草稿", M::replaceFocusedDraft, "新的话", "原来的草稿",
         M::replaceFocusedDraft},
        {"the draft changed", "别的内容", M::replaceFocusedDraft, "新的话", "原来的草稿", M::insertAtCursor},
    };
    for (const Case& test : cases) {
        FinalTextFixture fixture(test.field);
        AppDelegate& delegate = fixture.launch();
        fixture.beginDictation();
        std::optional<M> resolved;
        // The row and the application are passed by value and so live in the coroutine's own
        // frame. The delegate and the result are references and must outlive the task. The result
        // starts empty, which lets the check after pump() tell an unfinished coroutine from a
        // wrong mode.
        auto resolve = [](AppDelegate& target, Case row, std::optional<RunningApplication> application,
                          std::optional<M>& result) -> Task<void> {
            result = co_await target.resolvedInsertionMode(row.preferred, row.transcript, row.expectedDraft,
                                                           application);
        };
        spawnTask(fixture.shell.context, resolve(delegate, test, fixture.editor(), resolved));
        fixture.shell.pump();
        ASSERT_TRUE(resolved.has_value()) << test.name;
        EXPECT_EQ(*resolved, test.expected) << test.name;
    }
}

TEST(FinalRewriteTest, AnAnswerAfterEscapeOrFromAnEarlierSessionIsDropped) {
    // Escape while the model works: the answer still counts in analytics, then the session-cancel check drops it.
    {
        FinalTextFixture fixture("原文");
        auto held = ChatReply::text("改写后的句子。");
        // A held reply stays on the server until releaseHeldReplies(), which fixes the order: the
        // request is out, the session is cancelled, and only then does the answer arrive.
        held.hold = true;
        fixture.rewriting.server.enqueue(held);
        fixture.launch();
        fixture.beginDictation();
        fixture.deliverFinal("改写前的句子");
        // Without this wait the cancellation could come before the request was sent, and the test
        // would no longer cover an answer that arrives too late.
        ASSERT_TRUE(fixture.waitForRequests(1));
        // Only the flag is set, so the request itself runs on and its answer does come back. That
        // is why one completed operation is still expected below.
        // EscapeWhileTheModelWorksInsertsNothing goes through the delegate's own cancel call
        // instead.
        fixture.state().isCurrentSessionCancelled = true;
        fixture.rewriting.server.releaseHeldReplies();
        ASSERT_TRUE(fixture.waitForRewriteTask());
        EXPECT_EQ(fixture.analyticsEvents("ai.operation.completed").size(), 1u);
        EXPECT_EQ(fixture.editorText(), "原文") << "nothing handed off";
    }
    // A new session cancels the earlier session's task: its request is abandoned and it records nothing.
    {
        FinalTextFixture fixture("原文");
        auto held = ChatReply::text("第一次的回答。");
        held.hold = true;
        fixture.rewriting.server.enqueue(held);
        fixture.rewriting.server.enqueue(ChatReply::text("第二次的回答。"));
        fixture.launch();
        fixture.beginDictation();
        fixture.deliverFinal("第一次说的话");
        ASSERT_TRUE(fixture.waitForRequests(1));
        // The state has one slot for the rewrite task, and the second session takes it over. The
        // copied handle lets the test wait for the first task after that.
        std::optional<TaskHandle> first = fixture.state().rewriteTask;
        fixture.delegate().resetCurrentSessionState();
        fixture.beginDictation();
        fixture.deliverFinal("第二次说的话");
        ASSERT_TRUE(fixture.waitForRewriteTask());
        ASSERT_TRUE(first.has_value());
        // The first task must have ended before the events are counted, or an operation it
        // recorded late would go unnoticed.
        ASSERT_TRUE(fixture.shell.pumpUntil([&] { return first->isFinished(); }));
        EXPECT_TRUE(fixture.rewriting.server.waitForAbandonedRequests(1));
        // The held answer is released only after the server has seen the request abandoned, and
        // the pump then runs whatever that might still set off before the analytics are read.
        fixture.rewriting.server.releaseHeldReplies();
        fixture.shell.pump();
        const auto operations = fixture.analyticsEvents("ai.operation.completed");
        ASSERT_EQ(operations.size(), 1u) << "only the second session's rewrite";
        EXPECT_EQ(fixture.continuousLog.events("decision").size(), 2u);
        EXPECT_TRUE(fixture.state().didInsertCurrentSession);
    }
}

// Stands in for the settings window and counts refreshes. It reports itself as not visible, so the
// one refresh expected below has to come even while the window is closed.
class CountingSettingsWindow final : public SettingsWindowControlling {
public:
    bool isWindowVisible() const override { return false; }
    void showWindow() override {}
    void refreshState() override { ++refreshes; }
    int refreshes = 0;
};

TEST(FinalRewriteTest, TheRewriteStyleComesFromTheWorkflowOfTheApplication) {
    struct Case {
        std::string name;
        std::optional<std::string> appName;
        std::optional<VoiceRewriteStyle> storedStyle;
        VoiceRewriteStyle selected;
        std::string expectedAppName;
    };
    const std::string unknown = zh(VoiceInterfaceStringKey::unknownApp);
    // The second row has no literal expectation, since a workflow may bring a built-in style that
    // differs from the selected one. The third row leaves out the application's name, and the
    // recognition must then show the localized name for an unknown application.
    const std::vector<Case> cases{
        {"a stored workflow style wins", "Text Editor", VoiceRewriteStyle::calm, VoiceRewriteStyle::socialExpert,
         "Text Editor"},
        {"without a stored style, the built-in or selected one", "Text Editor", std::nullopt,
         VoiceRewriteStyle::amplifiedSpokesperson, "Text Editor"},
        {"an application without a name", std::nullopt, VoiceRewriteStyle::socialExpert, VoiceRewriteStyle::standard,
         unknown},
    };
    for (const Case& test : cases) {
        CrashReportingGuard crashGuard;
        FinalTextFixture fixture;
        fixture.shell.defaults->setBool(KestrovaCrashReporter::consentKey, true);
        fixture.shell.environment[KestrovaCrashReporter::destinationEnvironmentKey] = "https://key@crash.example/1";
        AppDelegate& delegate = fixture.launch();
        auto settings = std::make_shared<CountingSettingsWindow>();
        delegate.settingsWindowController = settings;
        fixture.state().selectedRewriteStyle = test.selected;
        const VoiceRewriteContext context(std::nullopt, test.appName, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, false, VoicePersonalDictionary{});
        // The workflow is resolved here to learn the identifier under which the delegate will look
        // up the style. A style saved under any other identifier would not be found.
        const VoiceAppWorkflow workflow = VoiceAppWorkflowPolicy::resolvedWorkflow(context);
        if (test.storedStyle) delegate.workflowRewriteStyleStore().save(*test.storedStyle, workflow.identifier);
        const VoiceRewriteStyle expected =
            delegate.workflowRewriteStyleStore().style(workflow.identifier, test.selected);
        // The expected value comes from the same store the delegate uses, so both could agree on a
        // wrong style. This check ties the first row to its literal: calm has to win over the
        // selected socialExpert.
        if (test.storedStyle) {
            EXPECT_EQ(expected, *test.storedStyle) << test.name;
        }

        // This call does more than return a style: the recognition, the settings refresh, the
        // crash scope and the analytics event checked below all come from it. It is made once per
        // row because the refresh and the event are counted.
        EXPECT_EQ(delegate.rewriteStyle(context), expected) << test.name;
        ASSERT_TRUE(fixture.state().recentWorkflowRecognition.has_value()) << test.name;
        EXPECT_EQ(*fixture.state().recentWorkflowRecognition,
                  (RecentWorkflowRecognition{test.expectedAppName, workflow.title, expected}))
            << test.name;
        EXPECT_EQ(settings->refreshes, 1) << test.name;
        EXPECT_EQ(fixture.shell.crashReporter->scope().at("rewrite_style"), std::string(rawValue(expected)))
            << test.name;
        const auto resolved = fixture.analyticsEvents("feature.completed");
        ASSERT_EQ(resolved.size(), 1u) << test.name;
        EXPECT_EQ(resolved[0].properties.at("feature"), "rewrite_style_resolved") << test.name;
        EXPECT_EQ(resolved[0].properties.at("workflow"), workflow.identifier) << test.name;
        EXPECT_EQ(resolved[0].properties.at("rewrite_style"), std::string(rawValue(expected))) << test.name;
    }
}

// ---- End to end: needs the final insertion flow (see the top of this file).

TEST(FinalRewriteEndToEndTest, TheFinishedTextReachesTheEditorOnce) {
    FinalTextFixture fixture;
    fixture.rewriting.server.setHandler([](const RecordedChatRequest&) { return ChatReply::text("明天上午十点开会。"); });
    fixture.launch();
    fixture.beginDictation();
    fixture.deliverFinal("明天上午十点开会");
    // The same final transcript arrives again with no pump in between, so the first rewrite has
    // not been waited for yet. If both deliveries were inserted, the field would hold the sentence
    // twice.
    fixture.deliverFinal("明天上午十点开会");
    ASSERT_TRUE(fixture.waitForRewriteTask());
    fixture.shell.advance(1);
    EXPECT_EQ(fixture.editorText(), "明天上午十点开会。");
}

TEST(FinalRewriteEndToEndTest, AModelFailureInsertsTheProtectedFallbackAtTheCaret) {
    FinalTextFixture fixture;
    fixture.rewriting.server.setHandler([](const RecordedChatRequest&) { return ChatReply::error(500, "{}"); });
    fixture.launch();
    fixture.beginDictation();
    fixture.deliverFinal("嗯 明天 上午 开会");
    ASSERT_TRUE(fixture.waitForRewriteTask());
    fixture.shell.advance(1);
    // The field starts empty, so its whole content must be the fallback. Taking the text from the
    // policy checks that the fallback is what gets inserted, not how it cleans up the transcript.
    EXPECT_EQ(fixture.editorText(), VoiceRewriteFallbackPolicy::fallbackText("嗯 明天 上午 开会"));
}

// Both sessions write into the same field, so anything the first one handed off would show up next
// to the second answer. The held reply is released last, when the second rewrite has already
// finished.
TEST(FinalRewriteEndToEndTest, AStaleTaskFromAnEarlierSessionHandsNothingOff) {
    FinalTextFixture fixture;
    auto held = ChatReply::text("第一次的回答。");
    held.hold = true;
    fixture.rewriting.server.enqueue(held);
    fixture.rewriting.server.enqueue(ChatReply::text("第二次的回答。"));
    fixture.launch();
    fixture.beginDictation();
    fixture.deliverFinal("第一次说的话");
    ASSERT_TRUE(fixture.waitForRequests(1));
    fixture.delegate().resetCurrentSessionState();
    fixture.beginDictation();
    fixture.deliverFinal("第二次说的话");
    ASSERT_TRUE(fixture.waitForRewriteTask());
    fixture.rewriting.server.releaseHeldReplies();
    fixture.shell.advance(1);
    EXPECT_EQ(fixture.editorText(), "第二次的回答。");
}

// A short letter with no undo in its field: the model answered only the new sentence, which would have replaced it.
TEST(FinalRewriteEndToEndTest, AShortDraftTheAnswerLeftOutStaysAndTheSpeechGoesInAtTheCaret) {
    const std::string letter = "Dear Sam,\nThanks for the update.\nBest regards,\nAlex";
    const std::string transcript = "please send the signed contract by friday";
    const std::string sentence = "Please send the signed contract by Friday.";
    FinalTextFixture fixture(letter);
    // The speech is inserted at the caret, so the expected text, the letter directly followed by
    // the sentence, depends on the caret standing after "Alex".
    fixture.placeCaretAtEnd();
    // Each request gets the same sentence. For the merged source that answer has lost the letter
    // and is refused; for the transcript alone it is the right rewrite and goes in at the caret.
    fixture.rewriting.server.setHandler([sentence](const RecordedChatRequest&) { return ChatReply::text(sentence); });
    fixture.launch();
    fixture.beginDictation(letter, true);
    // beginDictation() does not set the output language, so it is chosen here, before
    // deliverFinal() starts the rewrite.
    fixture.state().outputLanguageForCurrentSession = VoiceOutputLanguage::english;
    fixture.deliverFinal(transcript);
    ASSERT_TRUE(fixture.waitForRewriteTask());
    fixture.shell.advance(1);
    EXPECT_EQ(fixture.editorText(), letter + sentence);
    EXPECT_EQ(fixture.continuousLog.events("continuous_rewrite_replace_downgraded").size(), 1u);
}

// A continuous rewrite joins the draft and the new speech with a blank line (as the rewrite service's fallback of
// such a source does); a one-line entry gets them joined by a space instead.
TEST(FinalRewriteEndToEndTest, AOneLineFieldNeverGetsTheLineBreaksOfAJoin) {
    const std::string draft = "Invoice 4471 is due on Friday";
    const std::string transcript = "please pay it by Monday";
    // The answer keeps the draft word for word, so it is accepted as a replacement of the whole
    // field and the join itself is what gets tested. In the one-line entry the two line breaks
    // between "Friday" and "Please" must become a single space.
    const std::string merged = draft + "\n\nPlease pay it by Monday.";
    struct Case {
        const char* name;
        bool singleLine;
        std::string expected;
    };
    // Both rows get the same answer, and beginDictation() names AXTextArea in the session context
    // for both. Only the field on the simulated desktop differs, so the different results must
    // come from there.
    const Case cases[] = {
        {"one-line entry", true, draft + " Please pay it by Monday."},
        {"multi-line text area", false, merged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinalTextFixture fixture(draft, c.singleLine);
        fixture.placeCaretAtEnd();
        fixture.rewriting.server.setHandler([merged](const RecordedChatRequest&) { return ChatReply::text(merged); });
        fixture.launch();
        fixture.beginDictation(draft, true);
        fixture.state().outputLanguageForCurrentSession = VoiceOutputLanguage::english;
        fixture.deliverFinal(transcript);
        ASSERT_TRUE(fixture.waitForRewriteTask());
        fixture.shell.advance(1);
        EXPECT_EQ(fixture.editorText(), c.expected);
    }
}

TEST(FinalRewriteEndToEndTest, EscapeWhileTheModelWorksInsertsNothing) {
    FinalTextFixture fixture;
    auto held = ChatReply::text("改写后的句子。");
    held.hold = true;
    fixture.rewriting.server.enqueue(held);
    fixture.launch();
    fixture.beginDictation();
    fixture.deliverFinal("改写前的句子");
    ASSERT_TRUE(fixture.waitForRequests(1));
    // Cancels while the reply is still held, so the answer meets a session that has already ended.
    // The wait that follows also succeeds when no rewrite task is left in the state.
    fixture.delegate().cancelCurrentSessionFromEscape();
    fixture.rewriting.server.releaseHeldReplies();
    ASSERT_TRUE(fixture.waitForRewriteTask());
    fixture.shell.advance(1);
    EXPECT_EQ(fixture.editorText(), "");
}

} // namespace
} // namespace kestrova::testing
