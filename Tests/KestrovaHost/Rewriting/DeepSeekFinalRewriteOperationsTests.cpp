/*
 * Drives the DeepSeek rewrite service against loopback chat-completion servers and checks the
 * returned text, the requests received and the diagnostics records. A test fills a harness, queues
 * replies or installs a handler, builds the service from the harness, runs the coroutine to its
 * end and then reads back what the servers recorded. RaceHarness adds a second endpoint and a
 * provider file naming both; ProviderFileHarness builds on it with a service that loads that file
 * again whenever its loader is called. Harness fields have to be set before the service is
 * requested. Where a call sends two requests, events[2] is the first record of the second one.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "CancellingRun.h"
#include "RewriteServiceTestSupport.h"
#include "Support/FileOpenWatch.h"

#include <cerrno>
#include <set>
#include <system_error>

namespace kestrova {
namespace {

using namespace kestrova::testing;
using Case = DeepSeekFinalRewriteError::Case;

// Takes style before language, the reverse of rewrite(), so that tests can vary the style alone.
// Failures leave as exceptions, which lets callers wrap it in EXPECT_THROW. A caller that wants
// the report keeps its own shared_ptr, because the one passed here is moved into the call.
std::string run(const std::shared_ptr<DeepSeekFinalRewriteService>& service, const std::string& transcript,
                VoiceRewriteStyle style = VoiceRewriteStyle::standard,
                VoiceOutputLanguage language = VoiceOutputLanguage::simplifiedChinese,
                std::shared_ptr<DeepSeekFinalRewriteService::CallReport> report = nullptr) {
    // An asio awaitable is lazy: rewrite() only creates the coroutine here, and nothing is sent
    // until runAwaitable drives it.
    return runAwaitable(service->rewrite(transcript, language, style, plainContext(), std::move(report)));
}

// Whitespace alone counts as an empty transcript. The call fails with emptyRewrite before any
// request goes out, so an empty recording costs no model call.
TEST(DeepSeekFinalRewriteServiceRewrite, BlankTranscriptSendsNothing) {
    RewriteHarness harness;
    const auto error = rewriteErrorOf(failureOf(
        harness.service()->rewrite(" \n\t ", VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard,
                                   plainContext())));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::emptyRewrite);
    EXPECT_EQ(harness.server.requestCount(), 0u);
}

// An answer that keeps the filler 嗯 is refused for quality, and the model is asked once more with
// a note added to the system prompt. If the second answer keeps it too, the call still succeeds:
// it returns the locally cleaned transcript, 今天开会, and marks the report.
TEST(DeepSeekFinalRewriteServiceRewrite, EchoedFillerGetsTheCleanupRetryThenTheProtectedFallback) {
    struct Row {
        const char* name;
        VoiceRewriteStyle style;
        // Expected temperatures of the two requests. The first follows the style, while the retry
        // is 0.1 in all three rows, so amplifiedSpokesperson drops from 0.95 to 0.1 and standard
        // stays where it was.
        double first, retry;
        std::string secondAnswer;
        std::string expected;
        bool fallbackUsed;
    };
    const Row rows[] = {
        {"retry cleans", VoiceRewriteStyle::amplifiedSpokesperson, 0.95, 0.1, "今天开会。", "今天开会。", false},
        {"refused again gives the fallback", VoiceRewriteStyle::calm, 0.15, 0.1, "嗯今天开会", "今天开会", true},
        {"standard", VoiceRewriteStyle::standard, 0.1, 0.1, "今天开会。", "今天开会。", false},
    };
    for (const auto& row : rows) {
        // A fresh harness for each row keeps the request counts, queued replies and events of one
        // row out of the next.
        RewriteHarness harness;
        harness.server.enqueue(ChatReply::text("嗯今天开会"));
        harness.server.enqueue(ChatReply::text(row.secondAnswer));
        auto report = std::make_shared<DeepSeekFinalRewriteService::CallReport>();
        // The transcript is padded with spaces and a newline on purpose; the user prompt checked
        // further down must hold the trimmed text.
        EXPECT_EQ(run(harness.service(), "  嗯今天开会\n", row.style, VoiceOutputLanguage::simplifiedChinese, report),
                  row.expected)
            << row.name;
        EXPECT_EQ(report->fallbackUsed, row.fallbackUsed) << row.name;

        const auto requests = harness.server.requests();
        // Has to be an ASSERT, since requests[1] is read below. A failure leaves the whole test,
        // so later rows do not run either.
        ASSERT_EQ(requests.size(), 2u) << row.name;
        EXPECT_EQ(requests[0].body["temperature"], row.first) << row.name;
        EXPECT_EQ(requests[1].body["temperature"], row.retry) << row.name;
        EXPECT_EQ(requests[1].systemPrompt(),
                  requests[0].systemPrompt() + DeepSeekFinalRewriteService::cleanupRetryNote)
            << row.name;
        EXPECT_EQ(requests[1].userPrompt(), "嗯今天开会") << row.name;
        const auto events = harness.events();
        // Two requests leave four records, two for each, which is why the retry's operation name
        // is looked up at index 2.
        ASSERT_EQ(events.size(), 4u) << row.name;
        EXPECT_EQ(events[2]["operation"], "final_rewrite_cleanup_retry") << row.name;
    }
    // Pins the length of both notes in bytes, not characters. Rewording a note so that its length
    // changes means updating the number here as well.
    EXPECT_EQ(std::string(DeepSeekFinalRewriteService::cleanupRetryNote).size(), 281u);
    EXPECT_EQ(std::string(DeepSeekFinalRewriteService::organizeRetryNote).size(), 203u);
}

// A Chinese answer to a request for English does not get the cleanup retry. The service cleans the
// transcript locally, which gives Chinese text, and spends its second request on translating that.
// The total is therefore two requests, and the result still counts as a fallback.
TEST(DeepSeekFinalRewriteServiceRewrite, WrongLanguageAnswerIsReplacedByATranslationOfTheFallback) {
    RewriteHarness harness;
    harness.server.enqueue(ChatReply::text("今天开会了"));       // refused: English was asked for
    harness.server.enqueue(ChatReply::text("We meet today."));    // the translation
    auto report = std::make_shared<DeepSeekFinalRewriteService::CallReport>();
    EXPECT_EQ(run(harness.service(), "嗯今天开会", VoiceRewriteStyle::standard, VoiceOutputLanguage::english, report),
              "We meet today.");
    EXPECT_TRUE(report->fallbackUsed) << "a translation of the fallback, not the model's rewrite";
    const auto requests = harness.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].systemPrompt(), "TRANSLATE to english");
    EXPECT_EQ(requests[1].userPrompt(), "今天开会") << "the locally cleaned transcript, not the refused answer";
    EXPECT_EQ(harness.events()[2]["operation"], "post_insert_translation");
}

// Only quality refusals lead to a retry or the fallback. A 401 reaches the caller with its status
// and body intact after a single request, even though the transcript could have been cleaned
// locally.
TEST(DeepSeekFinalRewriteServiceRewrite, OtherFailuresAreThrownUnchanged) {
    RewriteHarness harness;
    harness.server.enqueue(ChatReply::error(401, "no"));
    const auto error = rewriteErrorOf(failureOf(
        harness.service()->rewrite("嗯今天开会", VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard,
                                   plainContext())));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DeepSeekFinalRewriteError::httpError(401, "no"));
    EXPECT_EQ(harness.server.requestCount(), 1u);
}

// Two DeepSeek endpoints on two loopback servers; the service's own loader names the first.
struct RaceHarness : RewriteHarness {
    // Stands for the tokenhub provider; the inherited server stands for deepseek.
    LoopbackChatCompletionServer other;
    // The file has to be written before it is loaded. The configuration is then a snapshot that
    // names the deepseek endpoint: rewriting the file later leaves it unchanged, but can still
    // take the second racer away, as one row of the candidates test does.
    RaceHarness() {
        raceEnabled = true;
        writeProviderFile({{"activeProvider", "deepseek"},
                           {"providers",
                            {{"deepseek", {{"apiKey", "k-ds"}, {"baseURL", server.baseURL("/v1")}}},
                             {"tokenhub_deepseek_v4_flash", {{"apiKey", "k-hub"}, {"baseURL", other.baseURL("/v1")}}}}}});
        configuration = DeepSeekCredentialStore::loadConfiguration(std::string("deepseek"), providerFile, std::nullopt);
    }
};

// The first server holds its reply, so the race can only be won by the second. The result must
// arrive while the slow reply is still held, which shows that the service does not wait for the
// loser.
TEST(DeepSeekFinalRewriteServiceRace, FirstGoodAnswerWinsAndTheOtherRequestIsCancelled) {
    RaceHarness harness;
    auto held = ChatReply::text("慢的回答");
    held.hold = true;
    harness.server.enqueue(held);
    harness.other.enqueue(ChatReply::text("快的回答"));

    EXPECT_EQ(run(harness.service(), "嗯今天开会"), "快的回答");
    // Checked before the held reply is released. After a release the slow request could end
    // normally, and its end would no longer prove a cancellation.
    EXPECT_TRUE(harness.server.waitForAbandonedRequests(1)) << "the loser's connection is closed";
    harness.server.releaseHeldReplies();
    EXPECT_EQ(harness.server.requestCount(), 1u);
    EXPECT_EQ(harness.other.requestCount(), 1u);
    EXPECT_EQ(harness.other.requests()[0].header("Authorization"), "Bearer k-hub");
    // Both racers get the same messages; the endpoint and the key are what differ.
    EXPECT_EQ(harness.other.requests()[0].body["messages"], harness.server.requests()[0].body["messages"]);
}

// A race needs the switch on, no control plane, one of the two DeepSeek providers as the service's
// own, and the other one stored in the provider file. The rows after the first take away one
// condition at a time, except the last, which starts from the other provider and still races.
TEST(DeepSeekFinalRewriteServiceRace, CandidatesDecideWhetherARaceRuns) {
    struct Row {
        const char* name;
        std::function<void(RaceHarness&)> setUp;
        // Upper limits for harness.server and harness.other. They follow the servers, not the
        // service's own provider: in the last row the service's own endpoint is harness.other.
        std::size_t firstRequests, otherRequests;
    };
    const Row rows[] = {
        {"race", [](RaceHarness&) {}, 1, 1},
        {"switched off", [](RaceHarness& h) { h.raceEnabled = false; }, 1, 0},
        {"other provider id", [](RaceHarness& h) {
             h.configuration = directConfiguration(h.server.baseURL("/v1"), "custom");
         }, 1, 0},
        {"control plane configured", [](RaceHarness& h) {
             h.controlPlane = KestrovaControlPlaneConfiguration{*URL::parse("http://127.0.0.1:9")};
         }, 1, 0},
        {"other provider not stored", [](RaceHarness& h) {
             h.writeProviderFile({{"providers", {{"deepseek", {{"apiKey", "k-ds"},
                                                               {"baseURL", h.server.baseURL("/v1")}}}}}});
         }, 1, 0},
        {"active tokenhub races deepseek", [](RaceHarness& h) {
             h.configuration = DeepSeekCredentialStore::loadConfiguration(std::string("tokenhub_deepseek_v4_flash"),
                                                                          h.providerFile, std::nullopt);
         }, 1, 1},
    };
    for (const auto& row : rows) {
        RaceHarness harness;
        // Runs before harness.service() is called, so that the service is built from the changed
        // fields.
        row.setUp(harness);
        // A handler answers however many requests arrive. A queue would need a known number, and a
        // cancelled loser may never reach its server.
        harness.server.setHandler([](const RecordedChatRequest&) { return ChatReply::text("好的"); });
        harness.other.setHandler([](const RecordedChatRequest&) { return ChatReply::text("好的"); });
        EXPECT_EQ(run(harness.service(), "嗯今天开会"), "好的") << row.name;
        // The loser may be cancelled before its request arrives; the winner's server saw exactly one.
        EXPECT_LE(harness.server.requestCount(), row.firstRequests) << row.name;
        EXPECT_LE(harness.other.requestCount(), row.otherRequests) << row.name;
        // The limits above would also hold with no requests at all, so this requires at least one.
        EXPECT_GE(harness.server.requestCount() + harness.other.requestCount(), 1u) << row.name;
        // Without a race nothing can be cancelled, so the limit of one becomes an exact count.
        if (row.otherRequests == 0) {
            EXPECT_EQ(harness.server.requestCount(), 1u) << row.name;
        }
    }
}

// The racers fail in different ways: one with a 500, the other with an echoed filler. The quality
// refusal takes precedence, because an HTTP error would be thrown at once and the cleanup retry
// would never happen.
TEST(DeepSeekFinalRewriteServiceRace, AQualityRejectionOfOneRacerStillLeadsToTheCleanupRetry) {
    RaceHarness harness;
    // Replies leave each server's queue in order, so the 500 serves the race and the later 今天开会。
    // serves the retry. This is why the first server ends with two requests.
    harness.server.enqueue(ChatReply::error(500, "down"));
    harness.other.enqueue(ChatReply::text("嗯今天开会"));
    harness.server.enqueue(ChatReply::text("今天开会。")); // the retry goes to the service's own endpoint
    EXPECT_EQ(run(harness.service(), "嗯今天开会"), "今天开会。");
    ASSERT_EQ(harness.server.requestCount(), 2u);
    EXPECT_EQ(harness.server.requests()[1].systemPrompt(),
              harness.server.requests()[0].systemPrompt() + DeepSeekFinalRewriteService::cleanupRetryNote);
}

// The request goes to the provider named in the call, although the service's own configuration
// points at deepseek. The tier passed in appears in the system prompt, and the temperature still
// follows the style, 0.35 for socialExpert.
TEST(DeepSeekFinalRewriteServiceSpeculative, AsksTheNamedProviderWithTheForcedTier) {
    RaceHarness harness;
    harness.other.enqueue(ChatReply::text("今天开会。"));
    EXPECT_EQ(runAwaitable(harness.service()->speculativeRewrite(
                  " 嗯今天开会 ", "tokenhub_deepseek_v4_flash", VoiceRewritePromptTier::exact,
                  VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::socialExpert, plainContext())),
              "今天开会。");
    ASSERT_EQ(harness.other.requestCount(), 1u);
    EXPECT_EQ(harness.other.requests()[0].systemPrompt(), "SYSTEM tier=exact lang=simplifiedChinese");
    EXPECT_EQ(harness.other.requests()[0].body["temperature"], 0.35);
    EXPECT_EQ(harness.events()[0]["operation"], "speculative_rewrite");

    // This provider is not in the harness's file. The call must throw instead of quietly using the
    // service's own endpoint.
    EXPECT_THROW(runAwaitable(harness.service()->speculativeRewrite(
                     "嗯今天开会", "tokenhub_kimi", VoiceRewritePromptTier::exact,
                     VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard, plainContext())),
                 DeepSeekCredentialStoreError);
}

// A refused translation, a 500 or a 408 earns one strict retry; a 401 earns none. There is no
// local fallback here, so a second refusal is thrown.
TEST(DeepSeekFinalRewriteServiceTranslation, StrictRetryRules) {
    struct Row {
        const char* name;
        std::vector<ChatReply> replies;
        std::size_t requests;
        // Exactly one of text and error is set in each row, and both are compared, so a row fails
        // if the call returns where it should throw or the reverse.
        std::optional<std::string> text;
        std::optional<DeepSeekFinalRewriteError> error;
    };
    const Row rows[] = {
        {"accepted at once", {ChatReply::text("We meet.")}, 1, "We meet.", std::nullopt},
        {"refused then accepted", {ChatReply::text("我们开会"), ChatReply::text("We meet.")}, 2, "We meet.",
         std::nullopt},
        {"refused twice", {ChatReply::text("我们开会"), ChatReply::text("REFUSE")}, 2, std::nullopt,
         DeepSeekFinalRewriteError::translationQualityRejected("refused_6")},
        {"server error then strict", {ChatReply::error(500, "x"), ChatReply::text("We meet.")}, 2, "We meet.",
         std::nullopt},
        {"timeout-like 408 then strict", {ChatReply::error(408, "x"), ChatReply::text("We meet.")}, 2, "We meet.",
         std::nullopt},
        {"401 is not retried", {ChatReply::error(401, "x")}, 1, std::nullopt,
         DeepSeekFinalRewriteError::httpError(401, "x")},
    };
    for (const auto& row : rows) {
        RewriteHarness harness;
        for (const auto& reply : row.replies) harness.server.enqueue(reply);
        std::optional<std::string> text;
        // Stays null when the call returns normally, and rewriteErrorOf then has to give an empty
        // optional to match the row.
        std::exception_ptr failure;
        try {
            text = runAwaitable(harness.service()->translateInsertedOutput(" 我们开会 ", VoiceOutputLanguage::english,
                                                                          plainContext()));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(text, row.text) << row.name;
        EXPECT_EQ(rewriteErrorOf(failure), row.error) << row.name;
        ASSERT_EQ(harness.server.requestCount(), row.requests) << row.name;
        const auto requests = harness.server.requests();
        EXPECT_EQ(requests[0].body["temperature"], 0.05) << row.name;
        if (row.requests == 2) {
            EXPECT_EQ(requests[1].systemPrompt(), "STRICT to english") << row.name;
            const auto events = harness.events();
            // The set collapses equal ids: four records with one shared id leave a single element,
            // while an id for each request would leave two.
            std::set<std::string> ids;
            for (const auto& event : events) ids.insert(event["requestID"].get<std::string>());
            EXPECT_EQ(ids.size(), 1u) << row.name << ": both requests share one operation id";
            EXPECT_EQ(events[2]["operation"], "post_insert_translation_retry") << row.name;
        }
    }
}

// Cancellation must not be treated like the 500 or 408 above, which lead to a strict retry. The
// call ends with an exception, and the server sees no second request.
TEST(DeepSeekFinalRewriteServiceTranslation, CancelledFirstRequestEndsWithoutAStrictRetry) {
    RewriteHarness harness;
    auto held = ChatReply::text("We meet.");
    // Holding the reply keeps the translation from finishing before the cancellation is sent.
    held.hold = true;
    harness.server.enqueue(held);
    // Polls the server's count every 5 ms and cancels once one request has arrived, so the
    // cancellation hits a request in flight and not one still to be sent. Polling also stops if
    // the call ends early, so a failure cannot hang the test.
    const auto outcome = runCancellingAfter(
        harness.service()->translateInsertedOutput("我们开会", VoiceOutputLanguage::english, plainContext()),
        harness.server, 1);
    ASSERT_TRUE(outcome);
    // The exception must not be a DeepSeekFinalRewriteError, so that callers can tell a
    // cancellation from a failed translation.
    EXPECT_FALSE(rewriteErrorOf(outcome));
    EXPECT_TRUE(harness.server.waitForAbandonedRequests(1));
    harness.server.releaseHeldReplies();
    EXPECT_EQ(harness.server.requestCount(), 1u);
}

// Organising repeats a request only when the answer was refused for quality. Unlike translation it
// does not retry a server error, here a 503, and unlike rewrite() it has no local fallback: a
// second refusal is thrown.
TEST(DeepSeekFinalRewriteServiceQuickCommand, OrganiseRetriesOnlyQualityRejections) {
    struct Row {
        const char* name;
        std::string source;
        std::vector<ChatReply> replies;
        // Decides the output language only when the text itself does not. The source 好 A appears
        // twice, giving English under an English interface and Chinese under a Chinese one.
        bool englishInterface;
        std::size_t requests;
        std::optional<std::string> text;
        std::string language;
    };
    const Row rows[] = {
        {"echo is retried", "嗯今天开会", {ChatReply::text("嗯今天开会"), ChatReply::text("今天开会。")}, false, 2,
         "今天开会。", "simplifiedChinese"},
        {"any rejection is retried once; a second is thrown", "嗯今天开会",
         {ChatReply::text("BAD 开会"), ChatReply::text("BAD 今天")}, false, 2, std::nullopt, "simplifiedChinese"},
        {"transport error is thrown", "嗯今天开会", {ChatReply::error(503, "x")}, false, 1, std::nullopt,
         "simplifiedChinese"},
        {"undecided text in an English interface", "好 A", {ChatReply::text("Good A.")}, true, 1, "Good A.",
         "english"},
        {"undecided text in a Chinese interface", "好 A", {ChatReply::text("好的 A。")}, false, 1, "好的 A。",
         "simplifiedChinese"},
    };
    for (const auto& row : rows) {
        RewriteHarness harness;
        // Saved before the service is called, in the harness's own defaults, so the interface
        // language of the machine running the tests plays no part.
        VoiceInterfaceLocaleStore::save(row.englishInterface ? VoiceInterfaceLanguage::english
                                                             : VoiceInterfaceLanguage::simplifiedChinese,
                                        *harness.defaults);
        for (const auto& reply : row.replies) harness.server.enqueue(reply);
        std::optional<std::string> text;
        // A throw leaves text empty, which is what the rows without an expected text compare
        // against.
        try {
            text = runAwaitable(harness.service()->handleQuickShortcutCommand(
                row.source, VoiceShortcutQuickCommand::organizeText, plainContext()));
        } catch (...) {
        }
        EXPECT_EQ(text, row.text) << row.name;
        ASSERT_EQ(harness.server.requestCount(), row.requests) << row.name;
        const auto requests = harness.server.requests();
        EXPECT_EQ(requests[0].body["temperature"], 0.1) << row.name;
        const auto events = harness.events();
        EXPECT_EQ(events[0]["outputLanguage"], row.language) << row.name;
        // The log carries a count of graphemes, not bytes: 好 A counts as 3, though it takes 5
        // bytes in UTF-8.
        EXPECT_EQ(events[0]["selectedTextCharacters"], text::graphemeCount(row.source)) << row.name;
        if (row.requests == 2) {
            // The retry lowers the temperature from 0.1 to 0.05 and adds its note to the unchanged
            // system prompt.
            EXPECT_EQ(requests[1].body["temperature"], 0.05) << row.name;
            EXPECT_EQ(requests[1].systemPrompt(), requests[0].systemPrompt() +
                                                      DeepSeekFinalRewriteService::organizeRetryNote)
                << row.name;
            EXPECT_EQ(events[2]["operation"], "quick_organize_text_retry") << row.name;
        }
    }
}

// An answer that merely repeats the source gets one more request with a different prompt. The
// comparison ignores surrounding quotation marks and letter case, so “API” and api both count as
// repeats of API. The second answer is returned whatever it is, since some terms have no
// translation: the second row ends with api.
TEST(DeepSeekFinalRewriteServiceQuickCommand, TranslateRetriesOnceWhenTheAnswerRepeatsTheSource) {
    struct Row {
        const char* name;
        std::vector<std::string> answers;
        std::size_t requests;
        std::string expected;
    };
    const Row rows[] = {
        {"quoted repeat", {"“API”", "应用程序接口"}, 2, "应用程序接口"},
        {"lower-case repeat", {"api", "api"}, 2, "api"},
        {"real translation", {"接口"}, 1, "接口"},
    };
    for (const auto& row : rows) {
        RewriteHarness harness;
        for (const auto& answer : row.answers) harness.server.enqueue(ChatReply::text(answer));
        EXPECT_EQ(runAwaitable(harness.service()->handleQuickShortcutCommand(
                      "API", VoiceShortcutQuickCommand::quickTranslate, plainContext())),
                  row.expected)
            << row.name;
        ASSERT_EQ(harness.server.requestCount(), row.requests) << row.name;
        const auto requests = harness.server.requests();
        EXPECT_EQ(requests[0].systemPrompt(), "quick-translate primary") << row.name;
        if (row.requests == 2) {
            EXPECT_EQ(requests[1].systemPrompt(), "quick-translate identity") << row.name;
        }
        EXPECT_EQ(harness.events()[0]["operation"], "quick_shortcut_command") << row.name;
    }
}

// Classification bypasses what the rewrite calls add: no retry, no configured temperature, no
// diagnostics records and, on a direct endpoint, no operation header. The three calls share one
// harness, so the request count at the end covers all of them.
TEST(DeepSeekFinalRewriteServiceClassification, SendsOnePlainRequestAndReadsTheAnswer) {
    RewriteHarness harness;
    // The fixed temperature of 0.9 is there to be ignored; the request must still carry 0.
    harness.configuration = directConfiguration(harness.server.baseURL("/v1"), "deepseek",
                                                {.timeoutSeconds = 8, .fixedTemperature = 0.9});
    // The JSON is wrapped in a label and a code fence, so the reader has to find the object inside
    // the text. The confidence of 1.7 is out of range and is cut to 1.0, not refused.
    harness.server.enqueue(ChatReply::text("结果：```json\n{\"workflow\":\"work-chat\",\"confidence\":1.7}\n```"));
    const auto result = runAwaitable(harness.service()->classifyApplicationWorkflow(plainContext()));
    EXPECT_EQ(result, (AppWorkflowClassification{"work-chat", 1.0, std::nullopt, {}}));
    const auto request = harness.server.requests().at(0);
    EXPECT_EQ(request.body["temperature"], 0) << "the fixed temperature is not applied";
    EXPECT_EQ(request.systemPrompt(), AppWorkflowClassificationPrompt::systemPrompt());
    EXPECT_EQ(request.userPrompt(), AppWorkflowClassificationPrompt::appWorkflowClassificationUserPrompt(plainContext()));
    EXPECT_EQ(request.header("X-Kestrova-Operation"), std::nullopt);
    EXPECT_TRUE(harness.events().empty()) << "no diagnostics records";

    harness.server.enqueue(ChatReply::error(401, R"({"error":"bad key"})"));
    const auto error = rewriteErrorOf(failureOf(harness.service()->classifyApplicationWorkflow(plainContext())));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DeepSeekFinalRewriteError::httpError(401, R"({"error":"bad key"})"));

    // Well-formed JSON with a confidence in range, so the workflow name is what gets the answer
    // refused as an invalid response.
    harness.server.enqueue(ChatReply::text(R"({"workflow":"coding","confidence":0.9})"));
    const auto unknown = rewriteErrorOf(failureOf(harness.service()->classifyApplicationWorkflow(plainContext())));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->errorCase(), Case::invalidResponse);
    EXPECT_EQ(harness.server.requestCount(), 3u) << "nothing retried";
}

// With a gateway configuration the same call adds identifying headers. This also covers the lower
// end of the confidence range, where -0.2 becomes 0.0, and signals that are present in the answer.
TEST(DeepSeekFinalRewriteServiceClassification, GatewayConfigurationCarriesFreshIdentifiers) {
    RewriteHarness harness;
    harness.configuration = DeepSeekFinalRewriteConfiguration(
        "kestrova_gateway", DeepSeekCredentials("cp-token"), *URL::parse(harness.server.baseURL("/v1/ai")),
        "deepseek-v4-flash", 12, 2048, DeepSeekThinkingMode::disabled, std::nullopt);
    harness.server.enqueue(ChatReply::text(R"({"workflow":"social","confidence":-0.2,"signals":["评论"]})"));
    const auto result = runAwaitable(harness.service()->classifyApplicationWorkflow(plainContext()));
    EXPECT_EQ(result.confidence, 0.0);
    EXPECT_EQ(result.signals, std::vector<std::string>{"评论"});
    const auto request = harness.server.requests().at(0);
    EXPECT_EQ(request.header("X-Kestrova-Operation"), "unknown");
    // header() gives an empty optional for a missing header, so presence is checked before the two
    // ids are compared.
    EXPECT_TRUE(request.header("X-Kestrova-Request-ID") && request.header("X-Kestrova-Operation-ID"));
    EXPECT_NE(request.header("X-Kestrova-Request-ID"), request.header("X-Kestrova-Operation-ID"));
    EXPECT_EQ(request.header("X-Kestrova-App-Build"), "45");
}

// The service's own loader reads the provider file, as the application's does.
struct ProviderFileHarness : RaceHarness {
    // Builds a service whose loader reads the provider file and environment at the moment it is
    // called, in place of the snapshot in configuration. The lambdas capture this, so the harness
    // must outlive the service.
    std::shared_ptr<DeepSeekFinalRewriteService> readingService() {
        auto tokenProvider = std::make_shared<KestrovaControlPlaneTokenProvider>(controlPlane, secrets);
        auto loader = [this] { return DeepSeekCredentialStore::loadConfiguration(environment, providerFile, std::nullopt); };
        // The lambda returns a copy of the environment as it is when called, so entries added to
        // the map after construction are still seen.
        DeepSeekFinalRewriteService::Settings settings{defaults, [this] { return environment; }, nlohmann::json::object(),
                                                       providerFile, std::nullopt};
        return std::make_shared<DeepSeekFinalRewriteService>(session, raceEnabled,
                                                             std::make_shared<KestrovaAIGatewayClient>(tokenProvider),
                                                             loader, standInPolicies(&policyBudget), *logger, settings);
    }
};

// Reading the file on the calling thread would block that thread on disk access. The test takes
// one service through a rewrite, a speculative rewrite and a classification, and compares the
// thread of each open with its own.
TEST(DeepSeekFinalRewriteServiceProviderFile, IsNeverReadOnTheCallersThread) {
    ProviderFileHarness harness;
    harness.server.setHandler([](const RecordedChatRequest&) { return ChatReply::text("好的"); });
    harness.other.setHandler([](const RecordedChatRequest&) { return ChatReply::text("好的"); });
    // Created after the harness, whose constructor itself writes and loads the file on this
    // thread; those accesses must not be counted.
    FileOpenWatch watching({DeepSeekCredentialStore::fileName});

    auto service = harness.readingService();
    EXPECT_EQ(run(service, "嗯今天开会"), "好的");
    EXPECT_EQ(runAwaitable(service->speculativeRewrite("嗯今天开会", "tokenhub_deepseek_v4_flash",
                                                       VoiceRewritePromptTier::exact,
                                                       VoiceOutputLanguage::simplifiedChinese,
                                                       VoiceRewriteStyle::standard, plainContext())),
              "好的");
    // Classification needs a JSON answer. Changing the first server is enough, because the file
    // names deepseek as active and classification does not race.
    harness.server.setHandler([](const RecordedChatRequest&) {
        return ChatReply::text(R"({"workflow":"work-chat","confidence":0.8})");
    });
    EXPECT_EQ(runAwaitable(service->classifyApplicationWorkflow(plainContext())).workflowIdentifier, "work-chat");

    // Gives the zero below its meaning: without a minimum, the test would also pass if the file
    // were never opened.
    EXPECT_GE(watching.opens(), 4) << "race candidates, each racer, the speculative provider, the classification";
    EXPECT_EQ(watching.opensOnWatchingThread(), 0);
}

// Errors from loading the configuration must keep their own type on the way to the caller, and the
// log must name that type. They are not turned into a rewrite error or hidden by the local
// fallback.
TEST(DeepSeekFinalRewriteServiceProviderFile, ReadingFailuresReachTheCallerAndTheLogAsBefore) {
    struct Row {
        const char* name;
        std::function<void(ProviderFileHarness&)> setUp;
        std::function<void(const std::exception_ptr&)> expectThrown;
        const char* errorType;
    };
    // Only the type of the sample matters; its value is never used. EXPECT_THROW also accepts
    // derived types, so the errorType check on the log record pins the name.
    const auto thrownAs = [](auto sample) {
        return [](const std::exception_ptr& error) {
            // Rethrowing a null exception_ptr is undefined behaviour, so the lambda leaves first
            // when nothing was thrown.
            ASSERT_TRUE(error);
            EXPECT_THROW(std::rethrow_exception(error), decltype(sample));
        };
    };
    const Row rows[] = {
        {"neither form", [](ProviderFileHarness& h) { h.writeProviderFile({{"providers", "none"}}); },
         thrownAs(DeepSeekProviderFileError("")), "DeepSeekProviderFileError"},
        {"not JSON", [](ProviderFileHarness& h) { filesystem::writeFileAtomically(h.providerFile, "{\"apiKey\": "); },
         thrownAs(DeepSeekProviderFileError("")), "DeepSeekProviderFileError"},
        {"refused base URL", [](ProviderFileHarness& h) {
             // The provider file stays valid in this row, so the error can only come from the base
             // URL in the environment, which takes precedence.
             h.environment[DeepSeekCredentialStore::rewriteAPIKeyEnvironmentKey] = "sk-env";
             h.environment[DeepSeekCredentialStore::rewriteBaseURLEnvironmentKey] = "http://example.com/v1";
         }, thrownAs(DeepSeekRewriteBaseURLError()), "DeepSeekRewriteBaseURLError"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProviderFileHarness harness;
        harness.raceEnabled = false;
        row.setUp(harness);
        // The service is a temporary that lives until the end of this full expression. Keep the
        // run inside it, so that the service exists while the coroutine executes.
        row.expectThrown(failureOf(harness.readingService()->rewrite("嗯今天开会", VoiceOutputLanguage::simplifiedChinese,
                                                                     VoiceRewriteStyle::standard, plainContext())));
        const auto events = harness.events();
        // A single failed record, where a request that was sent leaves two: loading fails before
        // there is a request to report.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["event"], "failed");
        EXPECT_EQ(events[0]["errorType"], row.errorType);
        EXPECT_EQ(harness.server.requestCount() + harness.other.requestCount(), 0u);
    }

    // A file that cannot be read is an error too, not a silent fall back to the resource copy or the default.
    ProviderFileHarness harness;
    harness.raceEnabled = false;
    // Fails just the opening of the provider file; 0 lets other operations and paths proceed. It
    // is installed after the harness has written and loaded the file, and being declared later it
    // is removed before the harness it refers to is destroyed.
    filesystem::ScopedFaultHook failing([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
        return operation == filesystem::FileOperation::open && path == harness.providerFile ? EIO : 0;
    });
    EXPECT_THROW(run(harness.readingService(), "嗯今天开会"), std::system_error);
    EXPECT_EQ(harness.server.requestCount() + harness.other.requestCount(), 0u);
}

// The same service object handles both requests, so a switch in the file must take effect without
// rebuilding it. A configuration cached after the first request would give 第一个 twice.
TEST(DeepSeekFinalRewriteServiceProviderFile, AProviderSwitchedInTheSettingsIsUsedByTheNextRequest) {
    ProviderFileHarness harness;
    // With the race on, either server could answer, and the text would no longer show which
    // provider is active.
    harness.raceEnabled = false;
    harness.server.setHandler([](const RecordedChatRequest&) { return ChatReply::text("第一个"); });
    harness.other.setHandler([](const RecordedChatRequest&) { return ChatReply::text("第二个"); });
    auto service = harness.readingService();
    EXPECT_EQ(run(service, "嗯今天开会"), "第一个");
    // Changes only which provider is active; the keys and base URLs of both are already in the
    // file. The Authorization header below confirms that the key changes together with the
    // endpoint.
    DeepSeekCredentialStore::setActiveProvider("tokenhub_deepseek_v4_flash", harness.providerFile, std::nullopt);
    EXPECT_EQ(run(service, "嗯今天开会"), "第二个");
    ASSERT_EQ(harness.other.requestCount(), 1u);
    EXPECT_EQ(harness.other.requests()[0].header("Authorization"), "Bearer k-hub");
}

} // namespace
} // namespace kestrova
