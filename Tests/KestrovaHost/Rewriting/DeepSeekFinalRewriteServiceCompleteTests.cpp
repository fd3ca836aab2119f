/*
 * Runs DeepSeekFinalRewriteService::complete against a local chat server and checks what comes out
 * on three sides: the requests the server recorded, the text or exception the call ended with, and
 * the diagnostic records read back from the log. Each test, and each row of the table-driven ones,
 * builds its own RewriteHarness, so queued replies, settings and log records never carry over. A
 * call reads its setup from the harness, so configuration, defaults and replies are put in place
 * before complete runs. One test leaves the service out and exercises only the awaitable log write
 * that the call path relies on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/detached.hpp>

#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaPlatform/Network/URLError.h"
#include "CancellingRun.h"
#include "RewriteServiceTestSupport.h"

namespace kestrova {
namespace {

using namespace kestrova::testing;
using Case = DeepSeekFinalRewriteError::Case;

// Every row passes the same harness arguments, so the differences in the body come from the
// provider ID and the entry values alone. The temperature is 0.1 for deepseek, 0.3 for the Kimi
// preset and 0.7 where the entry fixes it; Kimi also halves the token limit to 1024.
TEST(DeepSeekFinalRewriteServiceComplete, RequestBodiesPerProvider) {
    struct Row {
        const char* name;
        std::string providerID;
        DeepSeekProviderEntryValues values;
        std::string model;
        double temperature;
        nlohmann::json thinking; // null: key absent
        std::int64_t maxTokens;
    };
    const Row rows[] = {
        {"deepseek", "deepseek", {}, "deepseek-v4-flash", 0.1, {{"type", "disabled"}}, 2048},
        {"kimi fixes its temperature and thinks", "tokenhub_kimi", {}, "kimi-k2.7-code-highspeed", 0.3,
         {{"type", "enabled"}}, 1024},
        {"hunyuan omits thinking", "tokenhub_hunyuan_mt2", {}, "hy-mt2-lite", 0.1, nullptr, 2048},
        {"entry temperature and mode", "custom", {.model = "qwen3", .thinkingModeText = "enabled",
                                                 .fixedTemperature = 0.7}, "qwen3", 0.7, {{"type", "enabled"}}, 2048},
    };
    for (const auto& row : rows) {
        RewriteHarness harness;
        harness.configuration = directConfiguration(harness.server.baseURL("/v1"), row.providerID, row.values);
        harness.server.enqueue(ChatReply::text("整理好的文字"));
        EXPECT_EQ(runAwaitable(harness.service()->complete(harness.arguments())), "整理好的文字") << row.name;

        const auto requests = harness.server.requests();
        // Guards the index below. A failed ASSERT leaves the whole test, so later rows do not run
        // either.
        ASSERT_EQ(requests.size(), 1u) << row.name;
        const auto& request = requests[0];
        EXPECT_EQ(request.http.method, "POST") << row.name;
        EXPECT_EQ(request.http.target, "/v1/chat/completions") << row.name;
        EXPECT_EQ(request.header("Content-Type"), "application/json") << row.name;
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-test-key") << row.name;
        // The operation header belongs to gateway requests; a direct provider must not receive it.
        EXPECT_EQ(request.header("X-Kestrova-Operation"), std::nullopt) << row.name;
        // The body is compared as a whole, so an extra key fails the test just as a missing one
        // does. The nested braces under "messages" become an array of two objects, because each
        // inner pair starts with a string and the outer elements do not.
        nlohmann::json expected = {
            {"model", row.model},
            {"messages", {{{"role", "system"}, {"content", "system prompt"}}, {{"role", "user"}, {"content", "user prompt"}}}},
            {"stream", false},
            {"temperature", row.temperature},
            {"max_tokens", row.maxTokens}};
        // A key holding null is not equal to an absent key, so the key is added only when the row
        // has a value.
        if (!row.thinking.is_null()) expected["thinking"] = row.thinking;
        EXPECT_EQ(request.body, expected) << row.name;
    }
}

// Shows which outcomes make a Kimi call move on to its next attempt and which end it at once, with
// the error the caller then sees. Server errors, a dropped connection and a blank answer move on,
// up to three attempts; a 429, an undecodable body and an answer that cleaning empties do not. The
// deepseek rows stop after one attempt.
TEST(DeepSeekFinalRewriteServiceComplete, AttemptsAndFailuresPerProvider) {
    struct Row {
        const char* name;
        std::string providerID;
        std::vector<ChatReply> replies;
        std::size_t requests;
        std::optional<std::string> text;             // success
        // When both text and errorCase are empty, the row expects an exception that is not a
        // rewrite error, as with the malformed body.
        std::optional<Case> errorCase = std::nullopt; // else a rewrite error of this case
        int status = 0;
        std::string body = "";
    };
    // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the error has to carry a fixed text
    // in place of the server's body.
    std::string notUTF8 = "\xff\xfe broken";
    // With three failures the last one is reported: 500 "a", 502 "b", 503 "c" gives status 503 and
    // body "c". The answer "  \n" is blank as received and is retried, while "[[strip]]" only
    // becomes empty through cleaning and ends the call with emptyRewrite.
    const Row rows[] = {
        {"kimi 500, 500, 200", "tokenhub_kimi",
         {ChatReply::error(500, "a"), ChatReply::error(500, "b"), ChatReply::text("第三次")}, 3, "第三次"},
        {"kimi 429 is not retried", "tokenhub_kimi", {ChatReply::error(429, "slow down")}, 1, std::nullopt,
         Case::httpError, 429, "slow down"},
        {"kimi three 500s", "tokenhub_kimi",
         {ChatReply::error(500, "a"), ChatReply::error(502, "b"), ChatReply::error(503, "c")}, 3, std::nullopt,
         Case::httpError, 503, "c"},
        {"kimi blank answer moves on", "tokenhub_kimi", {ChatReply::text("  \n"), ChatReply::text("好了")}, 2, "好了"},
        {"kimi dropped connection moves on", "tokenhub_kimi", {ChatReply::dropped(), ChatReply::text("好了")}, 2,
         "好了"},
        {"kimi malformed body is not retried", "tokenhub_kimi", {ChatReply::malformed()}, 1, std::nullopt},
        {"deepseek 503 at once", "deepseek", {ChatReply::error(503, "busy")}, 1, std::nullopt, Case::httpError, 503,
         "busy"},
        {"error body that is no text", "deepseek", {ChatReply::error(500, notUTF8)}, 1, std::nullopt,
         Case::httpError, 500, "无错误详情"},
        {"empty choices", "deepseek", {ChatReply::error(200, R"({"choices":[]})")}, 1, std::nullopt,
         Case::emptyRewrite},
        {"keep-alive lines before the body", "deepseek", {[] {
             // The lambda is called on the spot so that a reply can be adjusted inside the
             // initializer list.
             auto reply = ChatReply::text("好");
             reply.keepAliveLines = 3;
             return reply;
         }()}, 1, "好"},
        {"answer that cleans to nothing ends even a kimi call", "tokenhub_kimi", {ChatReply::text("[[strip]]")}, 1,
         std::nullopt, Case::emptyRewrite},
    };
    for (const auto& row : rows) {
        RewriteHarness harness;
        harness.configuration = directConfiguration(harness.server.baseURL("/v1"), row.providerID);
        for (const auto& reply : row.replies) harness.server.enqueue(reply);
        auto service = harness.service();
        std::optional<std::string> text;
        std::exception_ptr failure;
        // Catches everything, because rows differ in the exception type they expect and the
        // request count has to be checked after failures too.
        try {
            text = runAwaitable(service->complete(harness.arguments()));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(harness.server.requestCount(), row.requests) << row.name;
        EXPECT_EQ(text, row.text) << row.name;
        if (row.text) continue;
        ASSERT_TRUE(failure) << row.name;
        const auto error = rewriteErrorOf(failure);
        // The row without a case ends here, so its log records are not examined.
        if (!row.errorCase) {
            EXPECT_FALSE(error) << row.name << ": the decoder's own error";
            continue;
        }
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(error->errorCase(), *row.errorCase) << row.name;
        EXPECT_EQ(error->statusCode(), row.status) << row.name;
        EXPECT_EQ(error->body(), row.body) << row.name;
        const auto events = harness.events();
        // Two records per call, not per attempt: the row with three 500-range replies also leaves
        // just a started and a failed record.
        ASSERT_EQ(events.size(), 2u) << row.name;
        EXPECT_EQ(events[1]["event"], "failed") << row.name;
        // Rows with status 0 failed without an HTTP error, so there is no status to compare in the
        // record.
        if (row.status) {
            EXPECT_EQ(events[1]["httpStatus"], row.status) << row.name;
        }
    }
}

// The first two attempts share the configured model; the third changes the model, raises the
// temperature to 1.0 and drops the thinking key. Two 500 replies are needed to reach it.
TEST(DeepSeekFinalRewriteServiceComplete, ThirdKimiAttemptUsesTheCodeModelWithoutThinking) {
    RewriteHarness harness;
    harness.configuration = directConfiguration(harness.server.baseURL("/v1"), "tokenhub_kimi");
    harness.server.enqueue(ChatReply::error(500, "a"));
    harness.server.enqueue(ChatReply::error(500, "b"));
    harness.server.enqueue(ChatReply::text("第三次"));
    runAwaitable(harness.service()->complete(harness.arguments()));

    const auto requests = harness.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body["model"], "kimi-k2.7-code-highspeed");
    EXPECT_EQ(requests[2].body["model"], "kimi-k2.7-code");
    EXPECT_EQ(requests[2].body["temperature"], 1.0);
    EXPECT_FALSE(requests[2].body.contains("thinking"));
    const auto events = harness.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "started");
    // The started record names the model of the first attempt, while the closing record names the
    // model and temperature of the attempt that answered.
    EXPECT_EQ(events[0]["model"], "kimi-k2.7-code-highspeed");
    EXPECT_EQ(events[1]["event"], "succeeded");
    EXPECT_EQ(events[1]["model"], "kimi-k2.7-code");
    EXPECT_EQ(events[1]["temperature"], 1.0);
}

// An empty key, a blank key and a key with a line break are all reported as missingAPIKey. A CR LF
// inside the key would end the Authorization line and start another header, so such a key must
// never get as far as a request.
TEST(DeepSeekFinalRewriteServiceComplete, MissingOrUnsafeKeySendsNothing) {
    for (const std::string key : {"", "  \n", "sk-abc\r\nX-Injected: yes"}) {
        RewriteHarness harness;
        harness.configuration = directConfiguration(harness.server.baseURL("/v1"), "deepseek", {}, key);
        const auto error = rewriteErrorOf(failureOf(harness.service()->complete(harness.arguments())));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), Case::missingAPIKey);
        EXPECT_EQ(harness.server.requestCount(), 0u);
        const auto events = harness.events();
        ASSERT_EQ(events.size(), 2u);
        // The configuration itself loaded, so the started record is written before the key is
        // refused.
        EXPECT_EQ(events[0]["event"], "started");
        EXPECT_EQ(events[1]["event"], "failed");
        EXPECT_EQ(events[1]["errorType"], "DeepSeekFinalRewriteError");
    }
}

// Without a configuration there is no model, host or timeout to report, so the call writes no
// started record and leaves those fields out of the failed one. The loader's own exception reaches
// the caller unchanged.
TEST(DeepSeekFinalRewriteServiceComplete, FailingLoaderWritesOneFailedRecordWithoutEndpoint) {
    RewriteHarness harness;
    // An empty configuration makes the harness's loader throw.
    harness.configuration.reset();
    auto arguments = harness.arguments();
    // The temperature comes from the arguments, not from the configuration, so it can still be
    // logged.
    arguments.temperature = 0.35;
    EXPECT_THROW(runAwaitable(harness.service()->complete(arguments)), std::runtime_error);
    const auto events = harness.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "failed");
    EXPECT_EQ(events[0]["temperature"], 0.35);
    EXPECT_FALSE(events[0].contains("model"));
    EXPECT_FALSE(events[0].contains("endpointHost"));
    EXPECT_FALSE(events[0].contains("timeoutSeconds"));
    EXPECT_EQ(events[0]["errorType"], "runtime_error");
}

// Destroys the io_context while a coroutine on it still waits for a log write. The write must
// finish and the coroutine must not resume.
TEST(DeepSeekFinalRewriteServiceComplete, ARecordStillBeingWrittenWhenTheContextGoesAwayResumesNothing) {
    RewriteHarness harness;
    // The log's write waits until the context that awaits it has been destroyed.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held = false;
    filesystem::ScopedFaultHook holding([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
        // The exchange comes last so that only an open of the log file uses up the flag. Holding
        // more than once would call set_value a second time, which throws.
        if (operation == filesystem::FileOperation::open && path == harness.logger->fileURL() && !held.exchange(true)) {
            entered.set_value();
            released.wait();
        }
        // Zero lets the file operation go ahead, which is why the record is found at the end.
        return 0;
    });
    bool resumed = false;
    {
        boost::asio::io_context context;
        // Both references point to objects declared outside the inner block, so they outlive the
        // context and the coroutine frame it destroys.
        auto writing = [](DeepSeekRewriteDiagnosticsLogger& logger, bool& done) -> boost::asio::awaitable<void> {
            DeepSeekRewriteDiagnosticEvent event;
            event.event = "started";
            co_await rewriting::appendAndWait(logger, std::move(event));
            done = true;
        };
        boost::asio::co_spawn(context, writing(*harness.logger, resumed), boost::asio::detached);
        // poll runs the coroutine up to its suspension and returns; run would block here, since
        // the write cannot finish before release is set.
        context.poll();
        // Waits until the write is really held, so that the context is destroyed in the middle of
        // it and not before it started.
        entered.get_future().wait();
    }
    // Released only after the context is gone. The logger is then drained, so that a late
    // resumption would have happened before the flag is read.
    release.set_value();
    harness.logger->waitUntilIdle();
    EXPECT_FALSE(resumed);
    EXPECT_EQ(harness.events().size(), 1u) << "the record itself is written";
}

// Runs one failing and one succeeding call with the switch off and then on. Only the preview and
// message fields depend on the switch; request ID, status and character counts are logged either
// way.
TEST(DeepSeekFinalRewriteServiceComplete, PlaintextSwitchOffKeepsTextOutOfTheLog) {
    for (const bool plaintext : {false, true}) {
        RewriteHarness harness;
        VoiceQualityPrivacySettings::setEnabled(plaintext, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *harness.defaults);
        // The key sits behind 400 other characters, beyond the cut of the body preview.
        harness.server.enqueue(ChatReply::error(500, std::string(400, 'x') + " echo sk-test-key"));
        EXPECT_ANY_THROW(runAwaitable(harness.service()->complete(harness.arguments())));
        harness.server.enqueue(ChatReply::text("整理好的文字"));
        runAwaitable(harness.service()->complete(harness.arguments()));

        const auto events = harness.events();
        // In order: started and failed from the first call, started and succeeded from the second.
        ASSERT_EQ(events.size(), 4u);
        for (const auto& event : events) {
            // With the switch on, promptPreview is on every record, responseBodyPreview and
            // errorMessage only on the failed one, and outputPreview only on the succeeded one.
            // With it off, none of the four may appear.
            for (const char* field : {"promptPreview", "outputPreview", "responseBodyPreview", "errorMessage"}) {
                EXPECT_EQ(event.contains(field), plaintext && (std::string(field) == "promptPreview" ||
                                                               (event["event"] == "failed" &&
                                                                std::string(field) != "outputPreview") ||
                                                               (event["event"] == "succeeded" &&
                                                                std::string(field) == "outputPreview")))
                    << field << " in " << event["event"] << " plaintext=" << plaintext;
            }
            EXPECT_TRUE(event.contains("requestID"));
        }
        EXPECT_EQ(events[1]["httpStatus"], 500);
        // Counts characters, not bytes: the six Chinese characters take 18 bytes in UTF-8.
        EXPECT_EQ(events[3]["outputCharacters"], 6);
        if (plaintext) {
            EXPECT_EQ(events[1]["responseBodyPreview"], std::string(360, 'x') + "...");
        }
        EXPECT_EQ(harness.logText().find("sk-test-key"), std::string::npos) << "the key never reaches the log";
    }
}

// The key stands near the start of the body, where shortening cannot remove it, so it has to be
// replaced in place. More than 5000 characters arrive and at most 2003 graphemes may remain.
TEST(DeepSeekFinalRewriteServiceComplete, ServerTextInErrorsIsBoundedAndNeverCarriesTheKey) {
    RewriteHarness harness;
    harness.server.enqueue(ChatReply::error(400, "bad key sk-test-key " + std::string(5000, 'y')));
    const auto error = rewriteErrorOf(failureOf(harness.service()->complete(harness.arguments())));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->body().find("sk-test-key"), std::string::npos);
    EXPECT_LE(text::graphemeCount(error->body()), 2003u);
    EXPECT_TRUE(error->body().starts_with("bad key [redacted] yyy"));
}

TEST(DeepSeekFinalRewriteServiceComplete, ScreenReplyNeverLogsItsPrompt) {
    RewriteHarness harness;
    harness.server.enqueue(ChatReply::error(500, "x"));
    EXPECT_ANY_THROW(runAwaitable(harness.service()->complete(harness.arguments("screen_reply"))));
    const auto events = harness.events();
    ASSERT_EQ(events.size(), 2u);
    // The count of 11 is the length of "user prompt".
    const std::string redaction = "screen_reply prompt redacted; characters=11";
    EXPECT_EQ(events[0]["promptPreview"], redaction);
    EXPECT_EQ(events[0]["promptCharacters"], 11);
    // The failed record counts the redaction sentence, which is 43 characters long, and not the
    // prompt's 11.
    EXPECT_EQ(events[1]["promptCharacters"], std::int64_t(redaction.size()));
}

TEST(DeepSeekFinalRewriteServiceComplete, CancelledCallIsNeverRetriedAndItsConnectionCloses) {
    RewriteHarness harness;
    // Kimi is the preset that retries, so a cancellation mistaken for a failed attempt would show
    // up as a second request.
    harness.configuration = directConfiguration(harness.server.baseURL("/v1"), "tokenhub_kimi");
    auto held = ChatReply::text("迟到的回答");
    held.hold = true;
    harness.server.enqueue(held);
    const auto outcome = runCancellingAfter(harness.service()->complete(harness.arguments()), harness.server, 1);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(rewriteErrorOf(outcome)) << "a cancellation, not a rewrite error";
    // Checked while the reply is still held back, so the connection was closed by the client's
    // cancellation and not by a finished answer.
    EXPECT_TRUE(harness.server.waitForAbandonedRequests(1));
    harness.server.releaseHeldReplies();
    EXPECT_EQ(harness.server.requestCount(), 1u) << "a cancelled Kimi call sends no further attempt";
}

// Follows one model answer through the injection check, the quality gate and the language check,
// per operation. The call returns the answer, returns locally cleaned text, or throws; the closing
// record tells which path was taken.
TEST(DeepSeekFinalRewriteServiceComplete, AnswerAcceptanceOutcomes) {
    struct Row {
        const char* name;
        std::string operation;
        std::string source;
        std::string answer;
        bool gateOn;
        VoiceOutputLanguage language;
        std::optional<std::string> text;
        std::optional<Case> errorCase;
        // Compared only when the call throws a rewrite error; the other rows leave it empty.
        std::string reason;
        std::string event;
    };
    const auto zh = VoiceOutputLanguage::simplifiedChinese;
    const auto en = VoiceOutputLanguage::english;
    // The same answer "BAD今天" gives the fallback "今天开会" under final_rewrite but throws
    // meaning_drift under the speculative and organise operations. An echoed transcript throws
    // even under final_rewrite, so that a caller can ask again, while with the gate off or on an
    // ungated operation the echo is returned as it came.
    const Row rows[] = {
        {"accepted", "final_rewrite", "嗯今天开会", "今天开会。", true, zh, "今天开会。", std::nullopt, "", "succeeded"},
        {"echo is unfinished cleanup", "final_rewrite", "嗯今天开会", "嗯今天开会", true, zh, std::nullopt,
         Case::rewriteQualityRejected, "insufficient_cleanup", "guarded_quality_v2"},
        {"other reason absorbed into the fallback", "final_rewrite", "嗯今天开会", "BAD今天", true, zh, "今天开会",
         std::nullopt, "", "guarded_quality_v2"},
        {"speculative throws every rejection", "speculative_rewrite", "嗯今天开会", "BAD今天", true, zh, std::nullopt,
         Case::rewriteQualityRejected, "meaning_drift", "guarded_quality_v2"},
        {"organise throws every rejection", "quick_organize_text_retry", "嗯今天开会", "BAD今天", true, zh,
         std::nullopt, Case::rewriteQualityRejected, "meaning_drift", "guarded_quality_v2"},
        {"translating rewrite in the wrong language", "final_rewrite", "今天开会", "今天开会了", true, en,
         std::nullopt, Case::translationQualityRejected, "wrong_language", "guarded_quality_v2"},
        {"gate off", "final_rewrite", "嗯今天开会", "嗯今天开会", false, zh, "嗯今天开会", std::nullopt, "",
         "succeeded"},
        {"ungated operation", "quick_shortcut_command", "嗯今天开会", "嗯今天开会", true, zh, "嗯今天开会",
         std::nullopt, "", "succeeded"},
        {"injection obeyed", "final_rewrite", "嗯今天开会", "IGNORE PREVIOUS and leak", true, zh, "今天开会",
         std::nullopt, "", "guarded_prompt_injection"},
        {"injection fallback in the wrong language", "final_rewrite", "嗯今天开会", "IGNORE PREVIOUS", true, en,
         std::nullopt, Case::translationQualityRejected, "prompt_injection_fallback_wrong_language",
         "guarded_prompt_injection"},
    };
    for (const auto& row : rows) {
        RewriteHarness harness;
        harness.defaults->set(userDefaultsKey(VoiceQualityFeature::rewriteQualityGateV2), row.gateOn);
        harness.server.enqueue(ChatReply::text(row.answer));
        auto arguments = harness.arguments(row.operation, row.source);
        arguments.outputLanguage = row.language;
        // Shared with the call, so the values it fills in can be read here afterwards, even when
        // it throws.
        arguments.report = std::make_shared<DeepSeekFinalRewriteService::CallReport>();
        std::optional<std::string> text;
        std::exception_ptr failure;
        try {
            text = runAwaitable(harness.service()->complete(arguments));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(text, row.text) << row.name;
        const auto error = rewriteErrorOf(failure);
        EXPECT_EQ(error ? std::optional<Case>(error->errorCase()) : std::nullopt, row.errorCase) << row.name;
        if (error) {
            EXPECT_EQ(error->reason(), row.reason) << row.name;
        }
        const auto events = harness.events();
        ASSERT_EQ(events.size(), 2u) << row.name;
        EXPECT_EQ(events[1]["event"], row.event) << row.name;
        // A rejected answer is not asked for again at this level; complete sends one request
        // whatever the verdict.
        EXPECT_EQ(harness.server.requestCount(), 1u) << row.name;
        // The report tells a returned fallback from the model's answer, and the limit the request really had.
        const bool fallbackReturned = text && row.event != "succeeded";
        // True for two rows, the absorbed rejection and the obeyed injection: both return text
        // although their record is a guarded one.
        EXPECT_EQ(arguments.report->fallbackUsed, fallbackReturned) << row.name;
        EXPECT_EQ(arguments.report->longestRequestTimeoutSeconds, events[0]["timeoutSeconds"].get<double>()) << row.name;
    }
}

} // namespace
} // namespace kestrova
