// The dictation from the shortcut's first press to text in another application's field, on the simulated desktop
// with loopback recogniser and chat-completion servers: the route log, the diagnostics and the analytics on the
// way, the failures a user meets (the model failing, the connection dropping, Escape, a press while busy), the
// selected-text command, speculative rewriting, the Shift language swap and the gesture routing.
#include <gtest/gtest.h>

#include <algorithm>

#include "DictationTestSupport.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "StoreHolds.h"
#include "Support/FileOpenWatch.h"
#include "KestrovaPlatform/Accessibility/ForwardingAccessibility.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"

namespace kestrova::testing {
namespace {

using Step = LoopbackRecognizerServer::Step;
using Script = LoopbackRecognizerServer::Script;
using Key = VoiceInterfaceStringKey;
const auto& containsInOrder = DictationFixture::containsInOrder;
const auto& joined = DictationFixture::joined;

constexpr const char* spokenText = "嗯我们下午三点开会";
constexpr const char* rewrittenText = "我们下午三点开会。";
constexpr const char* translatedText = "We meet at three this afternoon.";

// A recogniser session: unstable slices while the audio arrives, then `finalText` as the end's final slice.
Script dictationScript(const std::string& finalText, std::vector<std::string> partials = {"嗯我们"}) {
    Script script;
    std::size_t frames = 2;
    for (const auto& partial : partials) {
        script.steps.push_back(
            Step::reply(Step::Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, partial), frames));
        frames += 2;
    }
    script.steps.push_back(
        Step::reply(Step::Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, finalText, true)));
    return script;
}

// The model of most cases: the transcript comes back cleaned up, an inserted text comes back in English.
std::vector<DictationFixture::ModelRule> standardModel() {
    return {{{"Shift 双语切换", rewrittenText}, ChatReply::text(translatedText)},
            {{spokenText}, ChatReply::text(rewrittenText)}};
}

bool hasLiveTranscript(const DictationFixture& f) {
    for (const auto& snapshot : f.panel->syncedTranscripts) {
        if (snapshot) return true;
    }
    return false;
}

class DictationEndToEnd : public ::testing::Test {
protected:
    // One dictation through the keyboard and the loopback recogniser: press, the microphone plays, the first slice
    // comes back, press again; returns once the session's rewrite has ended.
    void dictate(DictationFixture& f, const Script& script) {
        const std::size_t connection = f.rig->server.connectionCount();
        f.rig->server.enqueueScript(script);
        f.rig->play(speech(f));
        f.pressShortcut();
        ASSERT_TRUE(f.waitUntilRecording()) << "the recogniser never ran";
        ASSERT_TRUE(f.waitUntilServerHeardAudio(connection));
        // The first slice is sent after two frames; once four arrived it is on its way back.
        ASSERT_TRUE(f.pumpUntil([&] { return f.rig->server.connection(connection).audioFrames.size() >= 4; }));
        f.pumpUntil([&] { return hasLiveTranscript(f); }, 2);
        f.pressShortcut();
        ASSERT_TRUE(f.waitUntilRewriteEnded()) << "the rewrite never ended";
        // The paste's clipboard restore (1.2 s) and the read-back run on the main queue's time.
        f.advance(2.0);
    }

    std::shared_ptr<const SimulatedAudioSignal> speech(DictationFixture& f) {
        if (!speech_) speech_ = f.speech();
        return speech_;
    }

private:
    std::shared_ptr<const SimulatedAudioSignal> speech_;
};

TEST_F(DictationEndToEnd, SpokenTextIsRewrittenIntoTheFocusedFieldAndTheClipboardIsTheUsersAgain) {
    DictationFixture f;
    f.answerModel(standardModel());
    f.userCopies("the user's clipboard");
    f.launch();

    ASSERT_NO_FATAL_FAILURE(dictate(f, dictationScript(spokenText)));

    EXPECT_EQ(f.fieldText(), rewrittenText);
    EXPECT_EQ(f.clipboardText(), "the user's clipboard") << "the paste borrowed the clipboard and gave it back";
    EXPECT_FALSE(f.delegate->state().isRewritingCurrentSession);
    EXPECT_FALSE(f.delegate->state().rewriteTask.has_value());

    // The recogniser heard the microphone over a signed connection and was asked to end.
    const auto received = f.rig->server.connection(0);
    EXPECT_TRUE(received.signatureValid);
    EXPECT_FALSE(received.audioFrames.empty());
    EXPECT_EQ(received.texts, (std::vector<std::string>{R"({"type":"end"})"}));

    // The route log: the first press begins, the recogniser starts, the second press finishes.
    const auto events = f.shortcutEvents();
    EXPECT_TRUE(containsInOrder(events, {"single_trigger_received", "single_trigger_routed",
                                         "begin_transcription_requested", "transcription_service_start_requested",
                                         "voice_session_started", "single_trigger_received", "single_trigger_routed"}))
        << joined(events);
    std::vector<std::string> routes;
    for (const auto& record : f.shortcutRecords()) {
        if (record.value("event", "") == "single_trigger_routed") routes.push_back(record.value("routeAction", ""));
    }
    EXPECT_EQ(routes, (std::vector<std::string>{"begin", "finish"}));

    // The insertion decided at the caret and inserted what the model answered.
    const auto continuous = f.continuousRecords();
    EXPECT_TRUE(containsInOrder(DictationFixture::eventNames(continuous), {"decision", "inserted", "post_insert_readback"}))
        << joined(DictationFixture::eventNames(continuous));
    for (const auto& record : continuous) {
        if (record.value("event", "") == "decision") {
            EXPECT_EQ(record.value("insertionMode", ""), "insertAtCursor");
        }
        if (record.value("event", "") == "post_insert_readback") {
            EXPECT_EQ(record.value("readbackMatchesInsertedText", false), true) << record.dump();
        }
    }

    // The analytics milestones: the begin route, the rewrite, the session's completion.
    const auto rewrite = f.aiOperation("final_rewrite");
    ASSERT_TRUE(rewrite.has_value());
    EXPECT_EQ(rewrite->at("success"), "true");
    EXPECT_EQ(rewrite->at("fallback_used"), "false");
    bool beganRoute = false;
    for (const auto& properties : f.analyticsEvents("feature.completed")) {
        if (properties.contains("route_action") && properties.at("route_action") == "begin") beganRoute = true;
    }
    EXPECT_TRUE(beganRoute);
    const auto completed = f.analyticsEvents("voice.session.completed");
    ASSERT_EQ(completed.size(), 1u) << "one metric per session";
    EXPECT_EQ(completed[0].at("success"), "true");
    EXPECT_EQ(completed[0].at("reason"), "session_ended");

    EXPECT_TRUE(hasLiveTranscript(f)) << "the live transcript reached the overlay";
    // The overlay showed the refining state.
    EXPECT_TRUE(containsInOrder(f.panel->calls, {"showOverlay", "showLoading " + zh(Key::statusAiRefining)}))
        << joined(f.panel->calls);
}

TEST_F(DictationEndToEnd, ATrustedDraftInTheFieldIsReplacedByTheContinuousRewrite) {
    DictationFixture f;
    f.answerModel({{{"改成四点", "三点开会"}, ChatReply::text("我们下午四点开会。")},
                   {{spokenText}, ChatReply::text(rewrittenText)}});
    f.launch();

    ASSERT_NO_FATAL_FAILURE(dictate(f, dictationScript(spokenText)));
    ASSERT_EQ(f.fieldText(), rewrittenText);
    ASSERT_TRUE(f.delegate->state().latestTrustedFocusedDraftRecord.has_value())
        << "the insertion remembers what it wrote";

    ASSERT_NO_FATAL_FAILURE(dictate(f, dictationScript("改成四点")));

    EXPECT_EQ(f.fieldText(), "我们下午四点开会。") << "the draft was replaced, not appended to";
    std::vector<std::string> modes;
    for (const auto& record : f.continuousRecords()) {
        if (record.value("event", "") == "decision") modes.push_back(record.value("insertionMode", ""));
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"insertAtCursor", "replaceFocusedDraft"}));
}

// The desktop's accessibility, counting the reads of an element's text ("AXValue") that found it without `written`
// (before it was written there: what the insertion reads afterwards is not counted); the session's snapshot reads
// on a thread of its own.
class TextReadCountingAccessibility final : public ForwardingAccessibility {
public:
    TextReadCountingAccessibility(AccessibilityAPI& inner, std::string written)
        : ForwardingAccessibility(inner), written_(std::move(written)) {}
    int textReads() const { return textReads_.load(); }

    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override {
        std::optional<AccessibilityValue> value = inner_.copyAttributeValue(element, attribute);
        if (attribute == "AXValue") {
            const std::string* text = value ? value->get<std::string>() : nullptr;
            if (!text || text->find(written_) == std::string::npos) ++textReads_;
        }
        return value;
    }

private:
    const std::string written_;
    std::atomic<int> textReads_{0};
};

// The field read when the dictation began decides the insertion at its end while nothing can have changed it; once
// the user typed into the field meanwhile, the field is read again and the insertion follows what it holds now: the
// draft the rewrite merged with the speech is no longer there, so the speech alone goes in at the caret and the
// user's edit stays. (Other readers of the field, the settings window's workflow among them, read it in both cases
// alike: the cases differ by the one read of the insertion's decision.)
TEST_F(DictationEndToEnd, TheFieldReadAtTheStartDecidesTheInsertionUnlessTheUserChangedTheFieldMeanwhile) {
    struct Case {
        const char* name;
        bool userTypesMeanwhile;
        const char* expectedField;
    };
    const Case cases[] = {
        {"unchanged", false, "Hello world, 我们下午三点开会。"},
        {"typed into meanwhile", true, "Hello world!我们下午三点开会。"},
    };
    // The reads of the field's text from the stop press until the insertion, per case.
    std::vector<int> readsAtTheEnd;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictationFixture f;
        // The merged rewrite answers the draft-and-speech source; the speech alone gets the plain rewrite.
        f.answerModel({{{"已有输入框草稿：\nHello world", spokenText}, ChatReply::text("Hello world, 我们下午三点开会。")},
                       {{spokenText}, ChatReply::text(rewrittenText)}});
        f.setFieldText("Hello world");
        std::unique_ptr<TextReadCountingAccessibility> counting;
        const auto configureShell = f.configure;
        f.configure = [&](AppDelegate::Platform& platform) {
            configureShell(platform);
            const InsertionDesktop desktop = *platform.insertionDesktop;
            counting = std::make_unique<TextReadCountingAccessibility>(desktop.accessibility, "三点开会");
            platform.insertionDesktop.emplace(InsertionDesktop{*counting, desktop.pasteboard, desktop.keyEventPoster,
                                                               desktop.workspace, desktop.selectedTextRetriever,
                                                               desktop.mouseLocation});
        };
        f.launch();

        const std::size_t connection = f.rig->server.connectionCount();
        f.rig->server.enqueueScript(dictationScript(spokenText));
        f.rig->play(speech(f));
        f.pressShortcut();
        ASSERT_TRUE(f.waitUntilRecording());
        ASSERT_TRUE(f.pumpUntil([&] { return f.delegate->state().focusedDraftForCurrentSession.has_value(); }))
            << "the field was never read at the start";
        ASSERT_TRUE(f.waitUntilServerHeardAudio(connection));
        ASSERT_TRUE(f.pumpUntil([&] { return f.rig->server.connection(connection).audioFrames.size() >= 4; }));
        if (c.userTypesMeanwhile) {
            f.tap(0);  // the A key: the user's typing, which the editor shows as a "!"
            f.setFieldText("Hello world!");
        }
        const int readsBeforeTheEnd = counting->textReads();
        f.pressShortcut();

        ASSERT_TRUE(f.waitUntilRewriteEnded());
        readsAtTheEnd.push_back(counting->textReads() - readsBeforeTheEnd);
        f.advance(2.0);

        EXPECT_EQ(f.fieldText(), c.expectedField);
    }
    ASSERT_EQ(readsAtTheEnd.size(), 2u);
    EXPECT_EQ(readsAtTheEnd[1], readsAtTheEnd[0] + 1) << "only the field the user changed is read again";
}

TEST_F(DictationEndToEnd, AModelFailureInsertsTheProtectedFallbackAtTheCaret) {
    DictationFixture f;
    f.model.setHandler([](const RecordedChatRequest&) {
        return ChatReply::error(500, R"({"error":{"message":"upstream failed"}})");
    });
    f.setFieldText("Agenda: ");
    f.launch();

    ASSERT_NO_FATAL_FAILURE(dictate(f, dictationScript(spokenText)));

    const std::string fallback = VoicePersonalDictionaryTextProtector::protect(
        VoiceRewriteFallbackPolicy::fallbackText(spokenText), VoicePersonalDictionary{});
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(f.fieldText(), "Agenda: " + fallback);
    const auto rewrite = f.aiOperation("final_rewrite");
    ASSERT_TRUE(rewrite.has_value());
    EXPECT_EQ(rewrite->at("success"), "false");
    EXPECT_EQ(rewrite->at("fallback_used"), "true");
    bool statusShown = false;
    for (const auto& status : f.panel->statuses) statusShown = statusShown || status.isError;
    EXPECT_FALSE(statusShown) << "the user sees no error for a fallback";
}

TEST_F(DictationEndToEnd, ADroppedConnectionOffersReconnectAndTheReconnectedSessionFinishesTheDictation) {
    DictationFixture f;
    f.answerModel(standardModel());
    f.launch();

    Script dropped;
    dropped.steps.push_back(Step::drop(Step::Trigger::afterAudioFrames, 2));
    f.rig->server.enqueueScript(dropped);
    f.rig->server.enqueueScript(dictationScript(spokenText));
    f.rig->play(f.speech());
    f.pressShortcut();
    ASSERT_TRUE(f.pumpUntil([&] {
        for (const auto& status : f.panel->statuses) {
            if (status.action) return true;
        }
        return false;
    })) << "no Reconnect action was offered: " << joined(f.panel->calls);
    const auto offer = f.panel->statuses.back();
    EXPECT_EQ(offer.actionTitle, zh(Key::statusReconnect));
    EXPECT_EQ(offer.autoHideDelay, 15);
    EXPECT_TRUE(containsInOrder(f.shortcutEvents(), {"voice_session_transport_failed"}));

    f.rig->play(f.speech());
    offer.action();
    // The reconnect flag is consumed by the new session's start.
    ASSERT_TRUE(f.pumpUntil([&] {
        return f.recognizerState() == RealtimeTranscriptionState::running && !f.delegate->state().isRetryingASRConnection;
    })) << "the reconnect did not start a session";
    EXPECT_TRUE(containsInOrder(f.shortcutEvents(), {"asr_reconnect_requested", "asr_reconnected", "voice_session_started"}))
        << joined(f.shortcutEvents());
    ASSERT_TRUE(f.waitUntilServerHeardAudio(1));
    f.pressShortcut();
    ASSERT_TRUE(f.waitUntilRewriteEnded());
    f.advance(2.0);
    EXPECT_EQ(f.fieldText(), rewrittenText);
}

TEST_F(DictationEndToEnd, WhatWasRecognisedBeforeTheRecognizerClosedIsInsertedNotDropped) {
    DictationFixture f;
    f.answerModel(standardModel());
    f.setFieldText("Note: ");
    f.launch();

    // The recogniser hears the start of a sentence, answers a partial, then ends the connection with its own code
    // while the user is still speaking.
    Script closing;
    closing.steps.push_back(
        Step::reply(Step::Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(1, 0, "the parkin"), 2));
    closing.steps.push_back(Step::close(Step::Trigger::afterAudioFrames, 4008, "client idle", 4));
    f.rig->server.enqueueScript(closing);
    f.rig->play(f.speech());
    f.pressShortcut();
    ASSERT_TRUE(f.pumpUntil([&] { return f.rig->server.connectionCount() == 1 && f.rig->server.connection(0).finished; }))
        << "the recogniser never closed";
    ASSERT_TRUE(f.waitUntilRewriteEnded()) << "the recognised words were never handed on: " << joined(f.panel->calls);
    f.advance(2.0); // the paste and its read-back run on the main queue's time
    // The words went the way of a final text: decided, rewritten as the session's style has it, inserted at the caret.
    EXPECT_EQ(f.fieldText().rfind("Note: ", 0), 0u) << f.fieldText();
    EXPECT_NE(f.fieldText().find("parkin"), std::string::npos) << f.fieldText();
    EXPECT_TRUE(containsInOrder(DictationFixture::eventNames(f.continuousRecords()), {"decision", "inserted"}))
        << joined(DictationFixture::eventNames(f.continuousRecords()));
    EXPECT_TRUE(containsInOrder(f.shortcutEvents(), {"voice_session_transport_failed"})) << joined(f.shortcutEvents());
    for (const auto& status : f.panel->statuses) {
        EXPECT_FALSE(status.action) << "nothing is left to reconnect for: " << status.message;
    }
}

TEST_F(DictationEndToEnd, ASpeculativeRewriteOfAMatchingPartialIsAdoptedWithoutASecondRequest) {
    DictationFixture f;
    const std::string longer = "嗯我们下午三点在三楼的会议室开会讨论预算";
    f.answerModel({{{longer}, ChatReply::text("我们下午三点在三楼的会议室开会，讨论预算。")}});
    f.launch();

    // The stable partial equals what the final will be; the rewrite of it runs while the user still speaks.
    Script script;
    script.steps.push_back(
        Step::reply(Step::Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(2, 0, longer), 2));
    script.steps.push_back(Step::reply(Step::Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, longer, true)));
    f.rig->server.enqueueScript(script);
    f.rig->play(f.speech());
    f.pressShortcut();
    ASSERT_TRUE(f.waitUntilRecording());
    ASSERT_TRUE(f.pumpUntil([&] { return f.modelOperations() == std::vector<std::string>{"speculative_rewrite"}; }))
        << "no speculative request while speaking: " << joined(f.modelOperations());
    ASSERT_TRUE(f.pumpUntil([&] {
        for (const auto& record : f.rewriteRecords()) {
            if (record.value("event", "") == "succeeded") return true;
        }
        return false;
    }));
    f.pressShortcut();
    ASSERT_TRUE(f.waitUntilRewriteEnded());
    f.advance(2.0);

    EXPECT_EQ(f.fieldText(), "我们下午三点在三楼的会议室开会，讨论预算。");
    std::vector<std::string> rewrites; // the translation fetched for a Shift swap after the insertion aside
    for (const auto& operation : f.modelOperations()) {
        if (operation != "post_insert_translation") rewrites.push_back(operation);
    }
    EXPECT_EQ(rewrites, std::vector<std::string>{"speculative_rewrite"}) << "no final request was made";
    const auto adopted = f.aiOperation("speculative_rewrite_reconcile");
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(adopted->at("success"), "true");
    EXPECT_FALSE(f.aiOperation("final_rewrite").has_value());
    EXPECT_TRUE(containsInOrder(DictationFixture::eventNames(f.speculativeRecords()), {"adopt"}))
        << joined(DictationFixture::eventNames(f.speculativeRecords()));
}

TEST_F(DictationEndToEnd, TheProviderFileIsNeverReadOnTheMainThread) {
    DictationFixture f;
    const std::string partial = "嗯我们下午三点在三楼的会议室开会";
    const std::string final = "嗯我们下午三点在三楼的会议室开会讨论预算";
    f.answerModel({{{final}, ChatReply::text("我们下午三点在三楼的会议室开会，讨论预算。")},
                   {{partial}, ChatReply::text("我们下午三点在三楼的会议室开会。")}});
    FileOpenWatch watching({DeepSeekCredentialStore::fileName});
    f.launch();

    // A speculative rewrite of the stable partial, then the final rewrite of the longer final transcript.
    Script script;
    script.steps.push_back(
        Step::reply(Step::Trigger::afterAudioFrames, LoopbackRecognizerServer::sliceReply(2, 0, partial), 2));
    script.steps.push_back(Step::reply(Step::Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, final, true)));
    f.rig->server.enqueueScript(script);
    f.rig->play(f.speech());
    f.pressShortcut();
    ASSERT_TRUE(f.waitUntilRecording());
    ASSERT_TRUE(f.pumpUntil([&] { return f.modelOperations() == std::vector<std::string>{"speculative_rewrite"}; }))
        << joined(f.modelOperations());
    f.pressShortcut();
    ASSERT_TRUE(f.waitUntilRewriteEnded());
    f.advance(2.0);

    EXPECT_EQ(f.fieldText(), "我们下午三点在三楼的会议室开会，讨论预算。");
    const auto operations = f.modelOperations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "final_rewrite"), operations.end()) << joined(operations);
    EXPECT_GE(watching.opens(), 2) << "the speculative provider and the final rewrite's endpoint";
    EXPECT_EQ(watching.opensOnWatchingThread(), 0);
}

// ---- With the settable recogniser: the events arrive when the test delivers them.

// Press: the recogniser is started and reports its session; returns with the recogniser running.
void startRecording(DictationFixture& fixture) {
    fixture.pressShortcut();
    ASSERT_TRUE(fixture.pumpUntil(
        [&] { return fixture.recognizer->starts == 1 && !fixture.delegate->state().beginSessionTask; }));
    fixture.recognizer->current = RealtimeTranscriptionState::running;
    fixture.deliver(VoiceRealtimeEvent::sessionStarted());
}

// Press again while `text` was heard: the recogniser finishes and delivers its final.
void stopWithFinal(DictationFixture& fixture, const std::string& text) {
    fixture.deliver(VoiceRealtimeEvent::partialTranscript(text, false));
    fixture.pressShortcut();
    ASSERT_EQ(fixture.recognizer->finishes, 1) << "the second press did not stop the recogniser";
    fixture.recognizer->current = RealtimeTranscriptionState::idle;
    fixture.deliver(VoiceRealtimeEvent::finalTranscript(text));
}

class SettableDictation : public ::testing::Test {
protected:
    DictationFixture f{DictationFixture::Recognizer::settable};
};

TEST_F(SettableDictation, EscapeDuringTheRewriteInsertsNothingWhileAPressIsIgnoredAsBusy) {
    struct Case {
        const char* name;
        std::function<void(DictationFixture&)> duringRewrite;
        std::string expectedField;
    };
    const std::vector<Case> cases = {
        {"escape", [](DictationFixture& fixture) { fixture.pressEscape(); }, ""},
        {"press", [](DictationFixture& fixture) { fixture.pressShortcut(); }, rewrittenText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationFixture fixture{DictationFixture::Recognizer::settable};
        ChatReply held = ChatReply::text(rewrittenText);
        held.hold = true;
        fixture.answerModel({{{spokenText}, held}});
        fixture.launch();
        ASSERT_NO_FATAL_FAILURE(startRecording(fixture));
        ASSERT_NO_FATAL_FAILURE(stopWithFinal(fixture, spokenText));
        ASSERT_TRUE(fixture.pumpUntil([&] { return fixture.model.requestCount() == 1; }));
        ASSERT_TRUE(fixture.delegate->state().isRewritingCurrentSession);

        c.duringRewrite(fixture);
        fixture.model.releaseHeldReplies();
        fixture.pumpUntil([&] { return fixture.fieldText() == c.expectedField && fixture.delegate->state().rewriteTask == std::nullopt; }, 5);
        fixture.advance(2.0);
        EXPECT_EQ(fixture.fieldText(), c.expectedField);
        const auto events = fixture.shortcutEvents();
        if (std::string(c.name) == "escape") {
            EXPECT_TRUE(fixture.delegate->state().isCurrentSessionCancelled);
            bool cancelledShown = false;
            for (const auto& status : fixture.panel->statuses) {
                cancelledShown = cancelledShown || (status.message == zh(Key::statusCancelled) && !status.isError);
            }
            EXPECT_TRUE(cancelledShown) << joined(fixture.panel->calls);
        } else {
            EXPECT_TRUE(containsInOrder(events, {"single_trigger_ignored_busy"})) << joined(events);
            EXPECT_EQ(fixture.recognizer->starts, 1) << "the busy press started nothing";
        }
    }
}

TEST_F(SettableDictation, SpeechOverSelectedTextIsAnsweredAsAContextualResultAndNothingIsInserted) {
    f.answerModel({{{"把这段翻译成英文", "季度预算已经批准"}, ChatReply::text("The quarterly budget has been approved.")}});
    f.setFieldText("季度预算已经批准");
    f.launch();

    ASSERT_NO_FATAL_FAILURE(startRecording(f));
    // The selected text the session took as context.
    f.delegate->state().selectedTextContextForCurrentSession = SelectedTextContext{"季度预算已经批准", AXRect{{20, 40}, {200, 20}}};
    f.deliver(VoiceRealtimeEvent::finalTranscript("把这段翻译成英文"));
    ASSERT_TRUE(f.pumpUntil([&] { return !f.panel->contextualResults.empty(); }))
        << joined(f.panel->calls);

    EXPECT_EQ(f.panel->contextualResults.back().first, "The quarterly budget has been approved.");
    EXPECT_EQ(f.fieldText(), "季度预算已经批准") << "an answer is shown, never inserted";
    EXPECT_TRUE(containsInOrder(f.panel->calls, {"showLoading " + zh(Key::statusAiProcessing)})) << joined(f.panel->calls);
    const auto command = f.aiOperation("selected_text_command");
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->at("success"), "true");
    EXPECT_EQ(f.modelOperations(), std::vector<std::string>{"selected_text_command"});
    EXPECT_TRUE(containsInOrder(DictationFixture::eventNames(f.screenReplyRecords()),
                                {"context_question_generating", "context_question_succeeded"}));
}

TEST_F(SettableDictation, QuittingRightAfterAPasteGivesTheClipboardBackAtOnce) {
    f.answerModel(standardModel());
    f.userCopies("the user's clipboard");
    f.launch();
    ASSERT_NO_FATAL_FAILURE(startRecording(f));
    ASSERT_NO_FATAL_FAILURE(stopWithFinal(f, spokenText));
    ASSERT_TRUE(f.waitUntilRewriteEnded());
    f.advance(0.3); // pasted; the clipboard's restore is still pending
    ASSERT_EQ(f.fieldText(), rewrittenText);
    ASSERT_EQ(f.clipboardText(), rewrittenText) << "the paste borrows the clipboard";

    f.delegate->quit();
    f.pump();

    EXPECT_EQ(f.clipboardText(), "the user's clipboard") << "no waiting for the restore's delay when quitting";
    EXPECT_TRUE(f.application.terminateWasRequested());
}

// ---- Stores that wait: another process on the knowledge database, a keyring that wants a password.

TEST_F(SettableDictation, ALockedKnowledgeDatabaseAndAnUnansweredKeyringNeverHoldUpTheMainQueue) {
    auto keyring = std::make_shared<UnansweredKeyring>(std::set<std::string>{VoiceQualitySampleKeyStore::service});
    const auto base = f.configure;
    f.configure = [base, keyring](AppDelegate::Platform& platform) {
        base(platform);
        platform.secrets = keyring;
    };
    VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::localQualitySampling, *f.defaults);
    f.answerModel(standardModel());
    f.userCopies("the user's clipboard");
    f.launch();
    ASSERT_TRUE(f.delegate->openedVoiceQualityKnowledgeStore());

    {
        DatabaseWriteLock lock(VoiceQualityKnowledgeStore::defaultDatabaseURL(f.environment));
        ASSERT_TRUE(lock.holds());
        // From here the test's pumping runs only the main thread's work, as the real main loop does.
        f.waitsForStoreQueues = false;
        f.longestTurn = {};
        ASSERT_NO_FATAL_FAILURE(startRecording(f));
        ASSERT_NO_FATAL_FAILURE(stopWithFinal(f, spokenText));
        ASSERT_TRUE(f.waitUntilRewriteEnded());
        f.advance(2.0);

        EXPECT_EQ(f.fieldText(), rewrittenText);
        EXPECT_EQ(f.clipboardText(), "the user's clipboard");
        EXPECT_TRUE(keyring->waitForCalls()) << "the sample asked for its key meanwhile";
        // The milestones wait out the busy timeout and the key waits for the prompt on the stores' own queues: no
        // turn of the main queue comes near either.
        EXPECT_LT(f.longestTurn, std::chrono::milliseconds(VoiceQualityKnowledgeStore::busyTimeoutMilliseconds / 2))
            << std::chrono::duration<double>(f.longestTurn).count() << " s";
    }
    keyring->giveUp();
    f.waitsForStoreQueues = true;
    f.pump();

    // Once the lock is gone the waiting milestones are written, in order, up to the insertion.
    std::vector<std::string> statuses;
    for (const auto& milestone : storedMilestones(*f.delegate)) statuses.push_back(milestone.status);
    EXPECT_TRUE(containsInOrder(statuses, {"start_requested", "inserted"})) << joined(statuses);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "inserted");
    // The sample that needed the key is skipped for this dictation, with one line.
    EXPECT_TRUE(storedQualitySamples(*f.delegate, f.clock.now()).empty());
    const auto errors = f.console->errorLines();
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "[Kestrova Quality] quality_sample_upsert: VoiceQualitySampleStoreError"),
              1)
        << joined(errors);
}

// ---- The Shift language swap after an insertion.

TEST_F(SettableDictation, ShiftAfterAnInsertionSwapsLanguagesWithinItsWindowAndOnlyOverOurOwnText) {
    struct Case {
        const char* name;
        // What happens between the insertion and the Shift tap.
        std::function<void(DictationFixture&)> meanwhile;
        double shiftAfterSeconds;
        std::string expectedField;
        std::string expectedSkip; // route action of "output_language_toggle_skipped", or empty
        std::string expectedLogReason; // reason of "post_insert_language_swap_skipped", or empty
    };
    const std::vector<Case> cases = {
        {"within the window", [](DictationFixture&) {}, 1.0, translatedText, "", ""},
        {"after the window", [](DictationFixture&) {}, 5.5, rewrittenText, "expired", ""},
        {"typing seen by the monitor", [](DictationFixture& fixture) { fixture.tap(0); }, 1.0, rewrittenText,
         "no_post_insert_candidate", ""},
        {"field changed without input",
         [](DictationFixture& fixture) { fixture.setFieldText("我们明天再说"); }, 1.0, "我们明天再说", "",
         "draft_user_modified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationFixture fixture{DictationFixture::Recognizer::settable};
        fixture.answerModel(standardModel());
        fixture.launch();

        ASSERT_NO_FATAL_FAILURE(startRecording(fixture));
        ASSERT_NO_FATAL_FAILURE(stopWithFinal(fixture, spokenText));
        fixture.deliver(VoiceRealtimeEvent::sessionEnded());
        ASSERT_TRUE(fixture.waitUntilRewriteEnded());
        fixture.advance(0.3); // the paste's key events
        ASSERT_EQ(fixture.fieldText(), rewrittenText);
        // The translation is fetched ahead of any tap.
        ASSERT_TRUE(fixture.pumpUntil([&] { return fixture.model.requestCount() == 2; }))
            << joined(fixture.modelOperations());
        ASSERT_TRUE(fixture.pumpUntil([&] {
            return containsInOrder(DictationFixture::eventNames(fixture.continuousRecords()),
                                   {"post_insert_language_prewarm_ready"});
        })) << joined(DictationFixture::eventNames(fixture.continuousRecords()));

        c.meanwhile(fixture);
        fixture.advance(c.shiftAfterSeconds);
        fixture.tapShift();
        fixture.pumpUntil([&] { return !fixture.delegate->state().rewriteTask; }, 5);
        fixture.advance(1.0);

        EXPECT_EQ(fixture.fieldText(), c.expectedField);
        EXPECT_EQ(fixture.model.requestCount(), 2u) << "the swap used the prefetched translation";
        const auto skipped = fixture.routeRecord("output_language_toggle_skipped");
        EXPECT_EQ(skipped ? skipped->value("routeAction", "") : "", c.expectedSkip);
        std::string logReason;
        for (const auto& record : fixture.continuousRecords()) {
            if (record.value("event", "") == "post_insert_language_swap_skipped") logReason = record.value("reason", "");
        }
        EXPECT_EQ(logReason, c.expectedLogReason);
        const bool swapped = c.expectedField == translatedText;
        EXPECT_EQ(fixture.defaults->stringForKey("selectedOutputLanguage"),
                  std::optional<std::string>(swapped ? "english" : "simplifiedChinese"))
            << "a successful swap becomes the chosen output language";
        EXPECT_EQ(fixture.routeRecord("output_language_toggled_after_insertion_succeeded").has_value(), swapped);
    }
}

// A Shift tap while the finished text is still being written is kept and carried out once the text is in the field.
// Disabled: here the handed-over swap writes the translation but its read-back never reports, so the swap stays
// busy; to be fixed before this runs.
TEST_F(SettableDictation, ShiftDuringTheRewriteSwapsTheTextOnceItLands) {
    DictationFixture fixture{DictationFixture::Recognizer::settable};
    ChatReply held = ChatReply::text(rewrittenText);
    held.hold = true;
    fixture.answerModel({{{"Shift 双语切换", rewrittenText}, ChatReply::text(translatedText)}, {{spokenText}, held}});
    fixture.launch();
    ASSERT_NO_FATAL_FAILURE(startRecording(fixture));
    ASSERT_NO_FATAL_FAILURE(stopWithFinal(fixture, spokenText));
    fixture.deliver(VoiceRealtimeEvent::sessionEnded());
    ASSERT_TRUE(fixture.pumpUntil([&] { return fixture.model.requestCount() == 1; }));

    fixture.tapShift();
    ASSERT_TRUE(fixture.routeRecord("output_language_toggle_queued").has_value());
    EXPECT_EQ(fixture.delegate->state().pendingOutputLanguageToggleTarget, VoiceOutputLanguage::english);

    fixture.model.releaseHeldReplies();
    // The rewrite's answer arrives over the loopback socket; the paste, the swap's ready time and its read-back then
    // follow on the main queue's time.
    ASSERT_TRUE(fixture.pumpUntil([&] { return fixture.model.requestCount() >= 2; }, 10));
    for (int step = 0; step < 40; ++step) {
        fixture.advance(0.1);
        fixture.pumpUntil([&] { return fixture.fieldText() == translatedText; }, 0.05);
        if (fixture.fieldText() == translatedText && !fixture.delegate->state().rewriteTask) break;
    }
    EXPECT_EQ(fixture.fieldText(), translatedText);
    EXPECT_TRUE(fixture.routeRecord("output_language_toggled_after_insertion_succeeded").has_value());
    EXPECT_EQ(fixture.defaults->stringForKey("selectedOutputLanguage"), std::optional<std::string>("english"));
    EXPECT_FALSE(fixture.delegate->state().pendingOutputLanguageToggleTarget.has_value());
    EXPECT_FALSE(fixture.delegate->state().isRewritingCurrentSession);
}

// ---- Gesture routing.

TEST_F(SettableDictation, ASinglePressRoutesByTheRecognizersState) {
    struct Case {
        RealtimeTranscriptionState state;
        std::string routeAction;
        int starts;
        int finishes;
    };
    const std::vector<Case> cases = {
        {RealtimeTranscriptionState::idle, "begin", 1, 0},
        {RealtimeTranscriptionState::running, "finish", 0, 1},
        {RealtimeTranscriptionState::finishing, "ignore", 0, 0},
    };
    for (const auto& c : cases) {
        const std::string name(transcriptionStateName(c.state));
        SCOPED_TRACE(name);
        DictationFixture fixture{DictationFixture::Recognizer::settable};
        fixture.launch();
        fixture.recognizer->current = c.state;
        fixture.pressShortcut();
        fixture.pumpUntil([&] { return !fixture.delegate->state().beginSessionTask; }, 5);

        const auto routed = fixture.routeRecord("single_trigger_routed");
        ASSERT_TRUE(routed.has_value()) << joined(fixture.shortcutEvents());
        EXPECT_EQ(routed->value("routeAction", ""), c.routeAction);
        EXPECT_EQ(routed->value("transcriptionState", ""), name);
        EXPECT_EQ(fixture.recognizer->starts, c.starts);
        EXPECT_EQ(fixture.recognizer->finishes, c.finishes);
        if (c.routeAction == "finish") {
            EXPECT_EQ(fixture.panel->loadingMessages, std::vector<std::string>{zh(Key::statusAiRefining)});
        }
    }
}

TEST_F(SettableDictation, EscapeResetsARunningSessionAndDoesNothingWhenNothingRuns) {
    f.launch();
    f.pressEscape();
    EXPECT_TRUE(f.panel->statuses.empty()) << "nothing ran, nothing to cancel";
    EXPECT_EQ(f.recognizer->cancels, 0);

    ASSERT_NO_FATAL_FAILURE(startRecording(f));
    f.deliver(VoiceRealtimeEvent::partialTranscript(spokenText, false));
    f.pressEscape();

    const auto& state = f.delegate->state();
    EXPECT_EQ(f.recognizer->cancels, 1);
    EXPECT_TRUE(state.isCurrentSessionCancelled);
    EXPECT_TRUE(state.didInsertCurrentSession) << "the session takes no final text any more";
    EXPECT_FALSE(state.latestRecoverableASRText.has_value());
    EXPECT_FALSE(state.targetApplicationForCurrentSession.has_value());
    EXPECT_FALSE(state.outputLanguageForCurrentSession.has_value());
    ASSERT_FALSE(f.panel->statuses.empty());
    EXPECT_EQ(f.panel->statuses.back().message, zh(Key::statusCancelled));
    EXPECT_FALSE(f.panel->statuses.back().isError);
    EXPECT_DOUBLE_EQ(f.panel->statuses.back().autoHideDelay, 0.8);

    // A late final of the abandoned session changes nothing.
    f.recognizer->current = RealtimeTranscriptionState::idle;
    const auto applied = f.panel->appliedEvents.size();
    f.deliver(VoiceRealtimeEvent::finalTranscript(spokenText));
    f.advance(1.0);
    EXPECT_EQ(f.panel->appliedEvents.size(), applied);
    EXPECT_EQ(f.model.requestCount(), 0u);
    EXPECT_EQ(f.fieldText(), "");
}

} // namespace
} // namespace kestrova::testing
