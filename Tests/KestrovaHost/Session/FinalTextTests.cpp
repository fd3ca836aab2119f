// Taking a dictation's final text: once per session, with the loading text of its interaction mode; which sessions
// rewrite partials ahead of time; and the adoption or discard of a speculative rewrite at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FinalTextTestSupport.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaHost/Session/FinalTextDiagnostics.h"

namespace kestrova::testing {
namespace {

using Mode = ContextCaptureInteractionMode;

// The answer is built from the request itself, so a rewrite succeeds with text that still shows
// which transcript was sent.
ChatReply echoWithPeriod(const RecordedChatRequest& request) { return ChatReply::text(request.userPrompt() + "。"); }

// Feeds each event straight to insertFinalTextIfNeeded and then looks twice: at the session's
// marks right after the calls, and at the rewrite server once the task has ended. Every case uses
// its own fixture, so a session taken in one case cannot close the next.
TEST(FinalTextTest, TheFinalTextIsTakenOncePerSession) {
    struct Case {
        std::string name;
        bool cancelled;
        std::vector<VoiceRealtimeEvent> events;
        // Expected value of all three session marks read after the events: inserted, rewriting,
        // and a rewrite start time.
        bool taken;
        // The transcript the one final rewrite request carries, when one is made.
        std::optional<std::string> requested;
    };
    // The transcript is trimmed before it is judged: " 今天开会 " is requested as "今天开会", while "  \n"
    // trims to nothing and so does not use up the session. That is why "后来的话" is still taken after
    // it, whereas "第二句话" is refused after "第一句话".
    const std::vector<Case> cases{
        {"a final transcript", false, {VoiceRealtimeEvent::finalTranscript(" 今天开会 ")}, true, "今天开会"},
        {"a second final transcript is ignored", false,
         {VoiceRealtimeEvent::finalTranscript("第一句话"), VoiceRealtimeEvent::finalTranscript("第二句话")}, true,
         "第一句话"},
        {"an empty final leaves the session open", false,
         {VoiceRealtimeEvent::finalTranscript("  \n"), VoiceRealtimeEvent::finalTranscript("后来的话")}, true,
         "后来的话"},
        {"only an empty final", false, {VoiceRealtimeEvent::finalTranscript("")}, false, std::nullopt},
        {"a partial is no final text", false, {VoiceRealtimeEvent::partialTranscript("还在说", true)}, false,
         std::nullopt},
        {"a cancelled session takes nothing", true, {VoiceRealtimeEvent::finalTranscript("取消之后")}, false,
         std::nullopt},
    };
    for (const Case& test : cases) {
        FinalTextFixture fixture;
        fixture.rewriting.server.setHandler(echoWithPeriod);
        fixture.launch();
        fixture.beginDictation();
        // Set directly on the state, without going through a cancel, so the case shows that this
        // flag alone is enough to turn a final transcript away.
        fixture.state().isCurrentSessionCancelled = test.cancelled;
        for (const VoiceRealtimeEvent& event : test.events) fixture.delegate().insertFinalTextIfNeeded(event);
        // These marks are read before the rewrite task is waited for: they have to be set inside
        // the insertFinalTextIfNeeded call itself. A second final transcript delivered in the same
        // loop can be refused only because the first call has already closed the session.
        EXPECT_EQ(fixture.state().didInsertCurrentSession, test.taken) << test.name;
        EXPECT_EQ(fixture.state().isRewritingCurrentSession, test.taken) << test.name;
        EXPECT_EQ(fixture.state().qualityRewriteStartedAtForCurrentSession.has_value(), test.taken) << test.name;
        // Also asserted for the cases that take nothing, so the wait has to succeed when no
        // rewrite task was started.
        ASSERT_TRUE(fixture.waitForRewriteTask()) << test.name;
        const auto requests = fixture.rewriteRequests();
        // An ASSERT, because the next lines index requests[0]; a missing request must end the test
        // instead of reading past the end.
        ASSERT_EQ(requests.size(), test.requested ? 1u : 0u) << test.name;
        if (test.requested) {
            EXPECT_EQ(requests[0].userPrompt(), *test.requested) << test.name;
        } else {
            // When no text is taken, the panel must not announce work either, or the user would
            // look at a loading message with nothing behind it.
            EXPECT_TRUE(fixture.panel->loadingMessages.empty()) << test.name;
        }
    }
}

// Compares the first panel call made after the final transcript. The text depends on what the
// session is about: refining for plain dictation, processing once there is selected text,
// answering for a mouse-context question even though it has selected text too.
TEST(FinalTextTest, TheLoadingTextFollowsTheInteractionMode) {
    struct Case {
        std::string name;
        std::optional<Mode> mode;
        std::optional<std::string> selectedText;
        bool alreadyLoading;
        bool anchored;
        // The panel's recorded call as one string: the method, the message, and " anchored" when a
        // rectangle was passed along.
        std::string expectedCall;
    };
    const std::string refining = zh(VoiceInterfaceStringKey::statusAiRefining);
    const std::string processing = zh(VoiceInterfaceStringKey::statusAiProcessing);
    const std::string answering = zh(VoiceInterfaceStringKey::statusAiAnswering);
    // A selection of three spaces already moves the text from refining to processing, so selected
    // text is not trimmed the way a transcript is. The last case differs from the first in
    // alreadyLoading alone, and the expected method changes from showLoading to
    // updateLoadingMessage.
    const std::vector<Case> cases{
        {"plain dictation", std::nullopt, std::nullopt, false, false, "showLoading " + refining},
        {"selected text of spaces counts", std::nullopt, "   ", false, false, "showLoading " + processing},
        {"a held question over selected text", Mode::heldContextQuestion, "合同第三条", false, true,
         "showLoading " + processing + " anchored"},
        {"a mouse-context question", Mode::mouseContextQuestion, "合同第三条", false, true,
         "showLoading " + answering + " anchored"},
        {"loading already shown is updated", std::nullopt, std::nullopt, true, false,
         "updateLoadingMessage " + refining},
    };
    for (const Case& test : cases) {
        FinalTextFixture fixture;
        auto held = ChatReply::text("好的");
        // The server keeps this reply back until releaseHeldReplies, so the rewrite is still open
        // while the panel calls are inspected.
        held.hold = true;
        fixture.rewriting.server.setHandler([held](const RecordedChatRequest&) { return held; });
        fixture.launch();
        fixture.beginDictation();
        fixture.state().contextCaptureInteractionModeForCurrentSession = test.mode;
        if (test.selectedText) {
            // The rectangle is left empty, and the case with selected text but no anchor expects a
            // call without " anchored": a selection alone does not place the loading panel.
            fixture.state().selectedTextContextForCurrentSession = SelectedTextContext{*test.selectedText, AXRect{}};
        }
        if (test.anchored) fixture.state().contextQuestionAnchorRectForCurrentSession = ScreenRect{10, 20, 30, 40};
        fixture.panel->presentingLoading = test.alreadyLoading;
        // Drops whatever launch and beginDictation made the panel do, so that front() below is the
        // first call caused by the final transcript.
        fixture.panel->calls.clear();
        fixture.deliverFinal("这是什么意思");
        ASSERT_FALSE(fixture.panel->calls.empty()) << test.name;
        EXPECT_EQ(fixture.panel->calls.front(), test.expectedCall) << test.name;
        // The held reply is let go before the wait; otherwise a rewrite could still be waiting for
        // its answer when the fixture is destroyed at the end of the iteration.
        fixture.rewriting.server.releaseHeldReplies();
        fixture.delegate().resetCurrentSessionState();
        EXPECT_TRUE(fixture.waitForRewriteTask()) << test.name;
    }
}

// A mouse-context question does not start a rewrite when its final text arrives. The spoken words
// are parked in pendingScreenReplyVoiceInstruction, the session is marked as rewriting, and one
// diagnostics event is written. The loop runs it with and without plaintext diagnostics, which may
// change the logged text but not the stored instruction.
TEST(FinalTextTest, AMouseContextQuestionKeepsTheSpokenQuestionUntilTheCaptureArrives) {
    for (const bool plaintext : {true, false}) {
        FinalTextFixture fixture;
        VoiceQualityPrivacySettings::setEnabled(plaintext, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *fixture.shell.defaults);
        fixture.launch();
        fixture.beginDictation();
        fixture.state().contextCaptureInteractionModeForCurrentSession = Mode::mouseContextQuestion;
        fixture.state().contextQuestionCaptureIDForCurrentSession = "capture-7";
        fixture.deliverFinal("这段报错\r\n是什么意思");
        // The parked instruction keeps its CR LF exactly as spoken text delivered it; only the
        // logged copy further down has its line break changed.
        EXPECT_EQ(fixture.state().pendingScreenReplyVoiceInstruction, "这段报错\r\n是什么意思");
        // The session is busy by its flag alone here, with no task handle to go with it. Code that
        // asks whether a session is rewriting has to look at both.
        EXPECT_TRUE(fixture.state().isRewritingCurrentSession);
        EXPECT_FALSE(fixture.state().rewriteTask.has_value()) << "no final rewrite for a mouse-context question";
        // Gives queued work a turn before the requests are counted, so a rewrite that was merely
        // scheduled would have a chance to show up.
        fixture.shell.pump();
        EXPECT_EQ(fixture.rewriting.server.requestCount(), 0u);

        const auto captured = fixture.screenReplyLog.events("context_question_instruction_captured");
        ASSERT_EQ(captured.size(), 1u) << plaintext;
        EXPECT_EQ(captured[0]["captureID"], "capture-7");
        EXPECT_EQ(captured[0]["interactionMode"], "mouse_context_question");
        EXPECT_EQ(captured[0]["contextSource"], "mouse_ocr");
        EXPECT_EQ(captured[0]["appName"], "Text Editor");
        EXPECT_EQ(captured[0]["bundleIdentifier"], "com.example.TextEditor");
        // Four characters before the break, one for CR LF, five after it: 4 + 1 + 5 = 10. Counting
        // code points would give 11.
        EXPECT_EQ(captured[0]["voiceInstructionCharacters"], 10) << "CR LF is one character";
        // A value that does not apply is left out of the record altogether, not written as null or
        // as an empty string.
        EXPECT_FALSE(captured[0].contains("captureMode"));
        if (plaintext) {
            // The logged copy has CR LF turned into a single LF.
            EXPECT_EQ(captured[0]["voiceInstruction"], "这段报错\n是什么意思");
        } else {
            // Without the setting the key itself is missing; the length above is still logged,
            // since it does not reveal the words.
            EXPECT_FALSE(captured[0].contains("voiceInstruction"));
        }
    }
}

// Dictates over a field that already holds a draft and reads the one "decision" record back.
// Lengths and flags are logged under either privacy setting, the two previews only when plaintext
// diagnostics are on.
TEST(FinalTextTest, TheDecisionEventDescribesTheFieldAndTheChosenMode) {
    const std::string draft = "上周的会议纪要已经整理好了";
    for (const bool plaintext : {true, false}) {
        FinalTextFixture fixture;
        fixture.rewriting.server.setHandler(echoWithPeriod);
        VoiceQualityPrivacySettings::setEnabled(plaintext, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *fixture.shell.defaults);
        fixture.launch();
        fixture.beginDictation(draft, true);
        fixture.deliverFinal("请大家查收");
        ASSERT_TRUE(fixture.waitForRewriteTask());
        const auto decisions = fixture.continuousLog.events("decision");
        ASSERT_EQ(decisions.size(), 1u);
        const nlohmann::json& decision = decisions[0];
        EXPECT_EQ(decision["insertionMode"], "replaceFocusedDraft");
        EXPECT_EQ(decision["appName"], "Text Editor");
        // The draft has 13 characters and the transcript, counted below, has 5. Both are counts of
        // characters, not of UTF-8 bytes, which would be 39 and 15.
        EXPECT_EQ(decision["focusedDraftCharacters"], 13);
        EXPECT_EQ(decision["focusedDraftTrusted"], true);
        EXPECT_EQ(decision["newTranscriptCharacters"], 5);
        EXPECT_EQ(decision["hasEditableSelection"], false);
        EXPECT_EQ(decision["draftReadMethod"], "axValue");
        EXPECT_EQ(decision["readbackAvailable"], false);
        // Comparing with plaintext checks both directions at once: the preview must be there with
        // the setting on and must be absent with it off.
        EXPECT_EQ(decision.contains("focusedDraftPreview"), plaintext);
        EXPECT_EQ(decision.contains("newTranscriptPreview"), plaintext);
        if (plaintext) {
            EXPECT_EQ(decision["newTranscriptPreview"], "请大家查收");
        }
        // The record tells what was chosen, not how the text was finally put into the field, and
        // this holds even though the rewrite task has already ended.
        EXPECT_FALSE(decision.contains("actualInsertionMethod"));
    }
}

// Two questions are asked of the same session state: may partials be rewritten ahead of time, and
// must direct input wait for the end of the session. The state is written by hand, without
// beginning a dictation, so each answer follows from the fields set here.
TEST(FinalTextTest, WhichSessionsRewriteAheadAndWhichDeferTheirInsertion) {
    struct Case {
        std::string name;
        bool screenReply;
        bool quickCommand;
        std::optional<Mode> mode;
        std::optional<std::string> selectedText;
        bool eligible;
        bool defers;
    };
    // The answers part in one case: a quick-command flag forbids rewriting ahead but still defers
    // the insertion. Selected text is judged by emptiness, not by content: " " counts as a
    // selection and rules out both, while "" behaves like plain dictation.
    const std::vector<Case> cases{
        {"plain dictation", false, false, std::nullopt, std::nullopt, true, true},
        {"a quick-command flag without a mode", false, true, std::nullopt, std::nullopt, false, true},
        {"a screen-reply instruction", true, false, std::nullopt, std::nullopt, false, false},
        {"selected text, even blank", false, false, std::nullopt, " ", false, false},
        {"an empty selection counts as none", false, false, std::nullopt, "", true, true},
        {"an interaction mode", false, false, Mode::heldContextQuestion, std::nullopt, false, false},
    };
    for (const Case& test : cases) {
        FinalTextFixture fixture;
        AppDelegate& delegate = fixture.launch();
        fixture.state().isScreenReplyInstructionSession = test.screenReply;
        fixture.state().isQuickShortcutCommandSession = test.quickCommand;
        fixture.state().contextCaptureInteractionModeForCurrentSession = test.mode;
        if (test.selectedText) {
            fixture.state().selectedTextContextForCurrentSession = SelectedTextContext{*test.selectedText, AXRect{}};
        }
        EXPECT_EQ(delegate.isEligibleForSpeculativeRewrite(), test.eligible) << test.name;
        EXPECT_EQ(delegate.shouldDeferDirectInputInsertionUntilSessionEnded(), test.defers) << test.name;
        // A session that is not eligible drops an earlier session's rewriter.
        fixture.state().speculativeRewriteManager = std::make_shared<VoiceSpeculativeRewriteManager>(
            [](const std::string&, int, VoiceSpeculativeRewriteManager::AttemptCompletion) {
                return VoiceSpeculativeRewriteManager::CancelAttempt{};
            },
            fixture.shell.mainQueue);
        // Holding the old manager keeps it alive, so a new one cannot be allocated at the same
        // address and make the inequality check below fail by chance.
        const auto earlier = fixture.state().speculativeRewriteManager;
        delegate.setupSpeculativeRewriteManagerIfEligible();
        EXPECT_EQ(fixture.state().speculativeRewriteManager != nullptr, test.eligible) << test.name;
        // For an eligible session this proves a new manager was made and the old one not reused;
        // for the others the null pointer differs from it anyway.
        EXPECT_NE(fixture.state().speculativeRewriteManager, earlier) << test.name;
    }
}

// The set of provider IDs is filled from a source that may throw or be empty, and it must end up
// usable in either case, so "deepseek" is expected as the fallback. The providers are read on
// another thread, which is why the test has to wait for the result.
TEST(FinalTextTest, SpeculativeAttemptsUseTheProvidersThatCanBeRead) {
    struct Case {
        std::string name;
        RewriteProviderOptionsSource providers;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases{
        {"unreadable provider files", [] () -> RewriteModelState { throw std::runtime_error("unreadable"); },
         {"deepseek"}},
        {"no providers", [] { return RewriteModelState{"deepseek", {}}; }, {"deepseek"}},
        {"two providers",
         [] {
             return RewriteModelState{"deepseek",
                                      {{"deepseek", "m1", "DeepSeek"}, {"tokenhub_deepseek_v4_flash", "m2", "Hub"}}};
         },
         {"deepseek", "tokenhub_deepseek_v4_flash"}},
    };
    for (const Case& test : cases) {
        FinalTextFixture fixture;
        // The provider files are read off the main thread.
        const std::thread::id mainThread = std::this_thread::get_id();
        // Shared and atomic because the source may run on another thread and its copies may live
        // longer than this iteration's locals.
        auto readOnMainThread = std::make_shared<std::atomic<bool>>(false);
        // Wraps the case's source and notes the thread it is called on; the flag is set before
        // source() runs, so a throwing source is watched as well.
        RewriteProviderOptionsSource watched = [source = test.providers, mainThread, readOnMainThread] {
            if (std::this_thread::get_id() == mainThread) *readOnMainThread = true;
            return source();
        };
        AppDelegate& delegate = fixture.launch(watched);
        fixture.beginDictation();
        delegate.setupSpeculativeRewriteManagerIfEligible();
        // Waiting for a non-empty set ends in each case, as the unreadable and the empty source
        // are also expected to yield "deepseek".
        ASSERT_TRUE(fixture.shell.pumpUntil([&] { return !fixture.state().speculativeAvailableProviderIDs.empty(); }))
            << test.name;
        EXPECT_EQ(fixture.state().speculativeAvailableProviderIDs, test.expected) << test.name;
        EXPECT_FALSE(*readOnMainThread) << test.name;
    }
}

// A dictation with speculative rewriting: the partials go through the delegate's rewriter to the loopback server
// (as tier "exact" requests), then the final transcript arrives.
struct SpeculativeCase {
    std::string name;
    bool qualityGate = true;
    // Left empty to have no attempt started at all, which is a different outcome from an attempt
    // that failed.
    std::vector<std::string> partials;
    // A legal name: final is special to the language only in places such as a class head or after
    // a virtual function's declarator.
    std::string final;
    // The speculative answer (every "exact" request), or a server error.
    ChatReply speculativeReply;
    // The reason logged for a discard; none when adopted.
    std::optional<std::string> discardReason;
};

// Runs one dictation in two halves: partials until no attempt is in flight, then the final
// transcript. The request count taken between them tells an adoption (no further request) from a
// discard (exactly one more). A failed ASSERT leaves just this function, so the caller's loop goes
// on with the next case.
void runSpeculativeCase(const SpeculativeCase& test) {
    FinalTextFixture fixture;
    fixture.rewriting.writeProviderFile(
        {{"activeProvider", "deepseek"},
         {"providers", {{"deepseek", {{"apiKey", "k-ds"}, {"baseURL", fixture.rewriting.server.baseURL("/v1")}}}}}});
    const ChatReply speculative = test.speculativeReply;
    // Both kinds of rewrite reach the same server and are told apart by the system prompt:
    // "tier=exact" marks the speculative one, and anything else gets the text of the final
    // rewrite.
    fixture.rewriting.server.setHandler([speculative](const RecordedChatRequest& request) {
        if (request.systemPrompt().find("tier=exact") != std::string::npos) return speculative;
        return ChatReply::text("最终改写。");
    });
    fixture.shell.defaults->set(userDefaultsKey(VoiceQualityFeature::rewriteQualityGateV2), test.qualityGate);
    AppDelegate& delegate = fixture.launch([] { return RewriteModelState{"deepseek", {{"deepseek", "m", "D"}}}; });
    fixture.beginDictation();
    // The session has to be under way before the manager is set up, and the pump gives queued work
    // a turn before the first partial is consumed.
    delegate.setupSpeculativeRewriteManagerIfEligible();
    fixture.shell.pump();
    const auto manager = fixture.state().speculativeRewriteManager;
    ASSERT_NE(manager, nullptr) << test.name;
    for (const std::string& partial : test.partials) manager->consumePartial(partial, true);
    // Nothing in flight is also true when no attempt was ever started, so this wait alone does not
    // prove that one ran; the request count checked next does.
    ASSERT_TRUE(fixture.shell.pumpUntil([&] {
        const auto snapshot = manager->diagnosticsSnapshot();
        return snapshot.inFlightCount == 0;
    })) << test.name;
    const std::size_t speculativeRequests = fixture.rewriteRequestCount();
    EXPECT_EQ(speculativeRequests, test.partials.empty() ? 0u : 1u) << test.name;

    fixture.deliverFinal(test.final);
    ASSERT_TRUE(fixture.waitForRewriteTask()) << test.name;
    const auto operations = fixture.analyticsEvents("ai.operation.completed");
    ASSERT_EQ(operations.size(), 1u) << test.name;
    const auto outcomes = fixture.speculativeLog.records();
    // One outcome per session, also when no attempt was started: that case is logged as a discard
    // with its own reason.
    ASSERT_EQ(outcomes.size(), 1u) << test.name;
    if (!test.discardReason) {
        EXPECT_EQ(fixture.rewriteRequestCount(), speculativeRequests) << test.name << ": no second request";
        EXPECT_EQ(operations[0].properties.at("operation"), "speculative_rewrite_reconcile") << test.name;
        EXPECT_EQ(outcomes[0]["event"], "adopt") << test.name;
    } else {
        EXPECT_EQ(fixture.rewriteRequestCount(), speculativeRequests + 1) << test.name;
        EXPECT_EQ(operations[0].properties.at("operation"), "final_rewrite") << test.name;
        EXPECT_EQ(outcomes[0]["event"], "discard") << test.name;
        EXPECT_EQ(outcomes[0]["discardReason"], *test.discardReason) << test.name;
    }
    // Both paths end this way: discarding a speculative answer is neither a failed operation nor a
    // fallback, because the ordinary final rewrite still delivers the text.
    EXPECT_EQ(operations[0].properties.at("success"), "true") << test.name;
    EXPECT_EQ(operations[0].properties.at("fallback_used"), "false") << test.name;
}

TEST(FinalTextTest, AFinishedSpeculativeRewriteIsAdoptedOrDiscardedWithItsReason) {
    const std::string sentence = "今天下午三点我们在三楼会议室开会讨论明年的预算安排";
    // Neighbouring cases differ in one thing. "The final text went elsewhere" has the answer that
    // the first case adopts, but another final transcript. The expansion answer is the
    // 25-character sentence four times with a full stop each, 4 × 26 = 104 characters; the gate
    // rejects it, and the last case adopts the same answer with the gate off, so the gate alone is
    // what turned it down.
    const std::vector<SpeculativeCase> cases{
        {"adopted without a second request", true, {sentence}, sentence,
         ChatReply::text("今天下午三点，我们在三楼会议室开会，讨论明年的预算安排。"), std::nullopt},
        {"no attempt was started", true, {}, sentence, ChatReply::text("不会用到"), "speculativeMissing"},
        {"the attempt failed", true, {sentence}, sentence, ChatReply::error(500, "{}"), "speculativeFailed"},
        {"the final text went elsewhere", true, {sentence}, "完全不同的一句话，和之前说的没有关系",
         ChatReply::text("今天下午三点，我们在三楼会议室开会，讨论明年的预算安排。"), "similarityBelowThreshold"},
        {"the quality gate rejects an expansion", true, {sentence}, sentence,
         ChatReply::text(sentence + "。" + sentence + "。" + sentence + "。" + sentence + "。"),
         "quality_gate_excessive_expansion"},
        {"without the gate the same answer is adopted", false, {sentence}, sentence,
         ChatReply::text(sentence + "。" + sentence + "。" + sentence + "。" + sentence + "。"), std::nullopt},
    };
    for (const SpeculativeCase& test : cases) runSpeculativeCase(test);
}

// The logged reason is "quality_gate_" followed by the decision's own reason, or by "rejected"
// when it carries none. The count of 2 in the second decision does not appear in the name.
TEST(FinalTextTest, AQualityGateRejectionIsNamedByItsReason) {
    struct Case {
        VoiceRewriteQualityGateDecision decision;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{false, std::nullopt, 0, 0}, "quality_gate_rejected"},
        {{false, "missing_protected_literal", 2, 0}, "quality_gate_missing_protected_literal"},
        {{false, "translation_wrong_language", 0, 0}, "quality_gate_translation_wrong_language"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(session::qualityGateDiscardReason(test.decision), test.expected) << test.expected;
    }
}

} // namespace
} // namespace kestrova::testing
