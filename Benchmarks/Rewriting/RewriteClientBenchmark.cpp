// The chat-completion client's own work per rewrite: the request body, decoding a 2,000-character answer, and the
// whole guarded request against a loopback server that answers at once, next to a bare HTTP exchange with the same
// server and answer. The client's share is the guarded request's time minus the bare exchange's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "KestrovaCore/Rewriting/DeepSeekChatCompletion.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Network/HTTPClientAwait.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"
#include "Support/AwaitableRunner.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace kestrova;

// Whole sentences are appended until the count reaches 2,000, and the surplus is then cut off. The
// sentence is 38 characters long, so 53 copies give 2,014 and the last 14 are dropped. Counting is
// by grapheme, not by byte, since a Chinese character takes three bytes in UTF-8.
std::string answerText() {
    std::string text;
    while (text::graphemeCount(text) < 2000) text += "今天下午三点在会议室讨论 Kestrova 的发布计划，请大家提前准备材料。";
    return text::graphemePrefix(text, 2000);
}

// Unlike the answer, this text is not trimmed: it ends at the first whole sentence that reaches
// 600 characters. At 25 characters a sentence that is 24 copies, exactly 600; a reworded sentence
// may overshoot.
std::string promptText() {
    std::string text;
    while (text::graphemeCount(text) < 600) text += "把下面的口述整理成通顺的书面文字，保留专名和数字。";
    return text;
}

void BM_RequestBody(benchmark::State& state) {
    DeepSeekChatCompletionRequest request;
    request.model = "deepseek-v4-flash";
    request.messages = {{"system", promptText()}, {"user", answerText()}};
    request.temperature = 0.1;
    request.maxTokens = 2048;
    request.thinking = DeepSeekChatCompletionRequest::Thinking{"disabled"};
    // The request is filled once above, so an iteration pays for the encoding alone.
    for (auto _ : state) benchmark::DoNotOptimize(request.encoded());
}
BENCHMARK(BM_RequestBody);

void BM_AnswerDecoding(benchmark::State& state) {
    // The loopback server's own response builder makes the body, so the decoder reads the same
    // format as in the exchanges below. It is built before the loop and stays out of the timing.
    const std::string body = testing::LoopbackChatCompletionServer::response(testing::ChatReply::text(answerText())).body;
    for (auto _ : state) benchmark::DoNotOptimize(DeepSeekChatCompletionResponse::decode(body));
}
BENCHMARK(BM_AnswerDecoding);

// Member order matters: the folder comes first because the logger's path is made from it, and
// members are destroyed in reverse, so the service goes before the logger, the server and the
// folder it was set up with.
struct LoopbackSetup {
    testing::TemporaryDirectory folder;
    testing::LoopbackChatCompletionServer server;
    std::shared_ptr<HTTPClient> session = std::make_shared<CurlHTTPClient>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    DeepSeekRewriteDiagnosticsLogger logger{folder / "DeepSeekRewrite.jsonl"};
    std::shared_ptr<DeepSeekFinalRewriteService> service;
    std::string answer = answerText();
    std::string prompt = promptText();

    LoopbackSetup() {
        // The handler keeps its own copy of the answer and ignores the request, so each call gets
        // the same 2,000 characters whatever was sent.
        server.setHandler([answer = answer](const testing::RecordedChatRequest&) {
            return testing::ChatReply::text(answer);
        });
        const auto configuration = DeepSeekProviderPresets::configuration(
            "deepseek", DeepSeekCredentials("sk-bench"), *URL::parse(server.baseURL("/v1")), {});
        auto tokens = std::make_shared<KestrovaControlPlaneTokenProvider>(std::nullopt,
                                                                          std::make_shared<InMemorySecretStore>());
        // Preferences and secrets live in memory and the environment handed over is empty, so the
        // figures do not hang on the settings of the machine that runs them.
        service = std::make_shared<DeepSeekFinalRewriteService>(
            session, false, std::make_shared<KestrovaAIGatewayClient>(tokens), [configuration] { return configuration; },
            DeepSeekRewritePolicies::standard(), logger,
            DeepSeekFinalRewriteService::Settings{defaults, [] { return Environment{}; }, nlohmann::json::object(),
                                                  folder / "DeepSeek.json", std::nullopt});
    }

    // The answer text is also the input, so the model's reply repeats what it was given.
    DeepSeekFinalRewriteService::CompletionArguments arguments() const {
        return {VoiceRewritePromptPlan{VoiceRewritePromptMode::full, prompt, answer, VoiceRewritePromptTier::clean},
                "final_rewrite", VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard, std::nullopt,
                std::int64_t(2000),
                VoiceRewriteContext(std::nullopt, "Notes", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, false, VoicePersonalDictionary{}),
                0.1, answer, std::nullopt, nullptr};
    }
};

// The server, the service and the arguments are built before the loop, so their cost is not part
// of a request's time.
void BM_GuardedRequestOnLoopback(benchmark::State& state) {
    LoopbackSetup setup;
    const auto arguments = setup.arguments();
    for (auto _ : state) benchmark::DoNotOptimize(testing::runAwaitable(setup.service->complete(arguments)));
}
// Real time is needed because the wait for the server's reply takes hardly any CPU time on this
// thread and would otherwise drop out of the figure.
BENCHMARK(BM_GuardedRequestOnLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareExchangeOnLoopback(benchmark::State& state) {
    LoopbackSetup setup;
    DeepSeekChatCompletionRequest body;
    body.model = "deepseek-v4-flash";
    body.messages = {{"system", setup.prompt}, {"user", setup.answer}};
    // Encoded once, outside the loop: building the JSON is the client's own work and must not
    // count towards the bare exchange.
    const std::string encoded = body.encoded();
    for (auto _ : state) {
        // The request is moved into the send, so each iteration has to build a new one; that small
        // cost is part of the bare figure.
        HTTPRequest request(*URL::parse(setup.server.baseURL("/v1/chat/completions")));
        request.method = "POST";
        request.timeoutSeconds = 8;
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
        request.body = encoded;
        benchmark::DoNotOptimize(testing::runAwaitable(asyncSend(*setup.session, std::move(request))));
    }
}
BENCHMARK(BM_BareExchangeOnLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One rewrite waits for two records ("started" and how it ended) to be appended before it goes on.
void BM_RecordAppendRoundTrip(benchmark::State& state) {
    testing::TemporaryDirectory folder;
    DeepSeekRewriteDiagnosticsLogger logger{folder / "DeepSeekRewrite.jsonl"};
    DeepSeekRewriteDiagnosticEvent fields;
    fields.requestID = "A";
    fields.event = "started";
    fields.operation = "final_rewrite";
    const auto event = DeepSeekRewriteDiagnosticEvent::make(fields, false);
    for (auto _ : state) {
        logger.log(event);
        // Waiting here makes the iteration cover the append itself and not just the call that
        // hands the event over. One iteration is one record, so a rewrite that waits for two pays
        // about twice this figure.
        logger.waitUntilIdle();
    }
}
BENCHMARK(BM_RecordAppendRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
