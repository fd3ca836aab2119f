/*
 * Covers the route through the control plane's AI gateway: how its endpoint is derived from a
 * stored token and the direct configuration, when the service uses it, and when it goes to the
 * direct provider instead. The gateway tests run two local servers side by side, and their request
 * counts show which endpoint was asked. Token and control plane must be set on the harness before
 * the service is created. The last test leaves the gateway unconfigured and runs a full rewrite
 * with the standard policies, including its single retry.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "RewriteServiceTestSupport.h"

namespace kestrova {
namespace {

using namespace kestrova::testing;

// Without a token the store stays empty, which is how a missing token is simulated. The base URL
// must parse, since the result is dereferenced unchecked.
std::shared_ptr<KestrovaControlPlaneTokenProvider> providerWithToken(const std::string& baseURL,
                                                                     std::optional<std::string> token) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    if (token) {
        secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                       KestrovaControlPlaneTokenProvider::keychainAccount, *token);
    }
    return std::make_shared<KestrovaControlPlaneTokenProvider>(KestrovaControlPlaneConfiguration{*URL::parse(baseURL)},
                                                               secrets);
}

// The gateway takes model, thinking mode and fixed temperature from the direct configuration but
// replaces provider ID, key and base URL, and bounds the rest. The timeout is at least 12 s, so 5
// becomes 12 and 20 stays. The token limit is kept between 32 and 2048, so 16 becomes 32 and 4096
// becomes 2048.
TEST(KestrovaAIGatewayClient, BuildsTheGatewayEndpointFromTheFallback) {
    struct Row {
        const char* name;
        std::optional<DeepSeekFinalRewriteConfiguration> fallback;
        double timeout;
        std::int64_t tokens;
        std::string model;
        DeepSeekThinkingMode thinking;
        std::optional<double> fixedTemperature;
    };
    auto base = [](double timeout, std::int64_t tokens, DeepSeekThinkingMode mode = DeepSeekThinkingMode::disabled,
                   std::optional<double> fixed = std::nullopt) {
        return DeepSeekFinalRewriteConfiguration("deepseek", DeepSeekCredentials("direct-key"),
                                                 *URL::parse("https://api.test"), "m1", timeout, tokens, mode, fixed);
    };
    const Row rows[] = {
        {"short timeout raised", base(5, 500), 12, 500, "m1", DeepSeekThinkingMode::disabled, std::nullopt},
        {"long timeout kept", base(20, 500), 20, 500, "m1", DeepSeekThinkingMode::disabled, std::nullopt},
        {"twelve stays", base(12, 4096), 12, 2048, "m1", DeepSeekThinkingMode::disabled, std::nullopt},
        {"few tokens raised", base(12, 16), 12, 32, "m1", DeepSeekThinkingMode::disabled, std::nullopt},
        {"mode and temperature kept", base(12, 500, DeepSeekThinkingMode::enabled, 0.6), 12, 500, "m1",
         DeepSeekThinkingMode::enabled, 0.6},
        {"no fallback", std::nullopt, 12, 2048, "deepseek-v4-flash", DeepSeekThinkingMode::disabled, std::nullopt},
    };
    for (const auto& row : rows) {
        // The trailing slash and the newline are deliberate: the path must not get a double slash,
        // and the token must lose its line break before it is used as a key.
        KestrovaAIGatewayClient client(providerWithToken("https://cp.test/base/", "cp-token\n"));
        const auto gateway = runAwaitable(client.configuration(row.fallback));
        // A missing configuration is an empty optional, so this has to hold before the
        // dereferences below.
        ASSERT_TRUE(gateway) << row.name;
        EXPECT_EQ(gateway->providerID, "kestrova_gateway") << row.name;
        EXPECT_EQ(gateway->credentials.apiKey(), "cp-token") << row.name;
        EXPECT_EQ(gateway->baseURL.absoluteString(), "https://cp.test/base/v1/ai") << row.name;
        EXPECT_EQ(gateway->chatCompletionsURL().path(), "/base/v1/ai/chat/completions") << row.name;
        EXPECT_EQ(gateway->timeoutSeconds, row.timeout) << row.name;
        EXPECT_EQ(gateway->maxOutputTokens, row.tokens) << row.name;
        EXPECT_EQ(gateway->model, row.model) << row.name;
        EXPECT_EQ(gateway->thinkingMode, row.thinking) << row.name;
        EXPECT_EQ(gateway->fixedTemperature, row.fixedTemperature) << row.name;
    }
    // No token and no control plane both give an empty result, not an exception, which lets the
    // service go on to the direct endpoint.
    KestrovaAIGatewayClient noToken(providerWithToken("https://cp.test", std::nullopt));
    EXPECT_FALSE(runAwaitable(noToken.configuration(std::nullopt)));
    KestrovaAIGatewayClient noControlPlane(
        std::make_shared<KestrovaControlPlaneTokenProvider>(std::nullopt, std::make_shared<InMemorySecretStore>()));
    EXPECT_FALSE(runAwaitable(noControlPlane.configuration(std::nullopt)));
}

// Adds a second server to the base harness: "server" stays the direct provider and "gateway" plays
// the control plane. The member is initialised before the constructor body runs, so its URL is
// available there.
struct GatewayHarness : RewriteHarness {
    LoopbackChatCompletionServer gateway{std::string("cp-token")};
    GatewayHarness() {
        controlPlane = KestrovaControlPlaneConfiguration{*URL::parse(gateway.baseURL())};
        secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                       KestrovaControlPlaneTokenProvider::keychainAccount, "cp-token");
    }
};

// A gateway call makes one attempt and does not turn to the direct provider when that fails,
// although the Kimi preset would retry a 500 when called directly.
TEST(DeepSeekFinalRewriteServiceGateway, SendsOneRequestWithTheGatewayHeaders) {
    GatewayHarness harness;
    harness.configuration = directConfiguration(harness.server.baseURL("/v1"), "tokenhub_kimi");
    harness.gateway.enqueue(ChatReply::error(500, "gateway busy"));
    EXPECT_ANY_THROW(runAwaitable(harness.service()->complete(harness.arguments("post_insert_translation"))));
    EXPECT_EQ(harness.server.requestCount(), 0u) << "the direct provider is not asked";
    ASSERT_EQ(harness.gateway.requestCount(), 1u) << "one attempt on the gateway, even for the Kimi preset";

    const auto request = harness.gateway.requests()[0];
    EXPECT_EQ(request.http.target, "/v1/ai/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer cp-token");
    EXPECT_EQ(request.header("X-Kestrova-Operation"), "post_insert_translation");
    EXPECT_EQ(request.header("X-Kestrova-App-Version"), "1.2.3");
    EXPECT_EQ(request.header("X-Kestrova-App-Build"), "45");
    // The model still comes from the direct configuration; only the endpoint and key are the
    // gateway's.
    EXPECT_EQ(request.body["model"], "kimi-k2.7-code-highspeed");
    const auto events = harness.events();
    ASSERT_EQ(events.size(), 2u);
    // The operation ID equals the requestID in the log, so a gateway request can be matched to its
    // records. The request ID is a separate value.
    EXPECT_EQ(request.header("X-Kestrova-Operation-ID"), events[0]["requestID"].get<std::string>());
    EXPECT_NE(request.header("X-Kestrova-Request-ID"), request.header("X-Kestrova-Operation-ID"));
    EXPECT_EQ(request.header("X-Kestrova-Request-ID")->size(), 36u);
}

// The configured 5 s shows up in no row. On the gateway the endpoint raises it to 12 s, which a
// rewrite keeps, while a translation is set to 8 s; direct calls get 8 s for both operations.
TEST(DeepSeekFinalRewriteServiceGateway, TimeBudgetOnTheGatewayAndDirectly) {
    struct Row {
        const char* name;
        bool gateway;
        std::string operation;
        double expected;
    };
    const Row rows[] = {
        {"gateway translation ignores the configured 12 s", true, "post_insert_translation", 8},
        {"gateway rewrite keeps 12 s", true, "final_rewrite", 12},
        {"direct translation", false, "post_insert_translation", 8},
        {"direct rewrite", false, "final_rewrite", 8},
    };
    for (const auto& row : rows) {
        GatewayHarness harness;
        // Without a control plane the service has no gateway to ask and uses the direct server.
        if (!row.gateway) harness.controlPlane.reset();
        harness.configuration = directConfiguration(harness.server.baseURL("/v1"), "deepseek", {.timeoutSeconds = 5});
        // No reply is queued, so the servers give their default answer.
        runAwaitable(harness.service()->complete(harness.arguments(row.operation)));
        const auto events = harness.events();
        ASSERT_EQ(events.size(), 2u) << row.name;
        EXPECT_EQ(events[0]["timeoutSeconds"], row.expected) << row.name;
        EXPECT_EQ(harness.gateway.requestCount(), row.gateway ? 1u : 0u) << row.name;
    }
}

// Three cases in separate blocks, each with a fresh harness: a gateway without a direct
// configuration, a gateway without a token, and a caller that brings its own loader.
TEST(DeepSeekFinalRewriteServiceGateway, FallsBackOrFailsWithoutAToken) {
    {
        // A failing loader is no failure while the gateway answers.
        GatewayHarness harness;
        harness.configuration.reset();
        EXPECT_EQ(runAwaitable(harness.service()->complete(harness.arguments())), "ok");
        EXPECT_EQ(harness.gateway.requestCount(), 1u);
    }
    {
        GatewayHarness harness;
        harness.secrets->remove(KestrovaControlPlaneTokenProvider::keychainService,
                                KestrovaControlPlaneTokenProvider::keychainAccount);
        EXPECT_EQ(runAwaitable(harness.service()->complete(harness.arguments())), "ok");
        EXPECT_EQ(harness.gateway.requestCount(), 0u);
        EXPECT_EQ(harness.server.requestCount(), 1u) << "no token: the direct endpoint";

        // Now neither endpoint is left. The caller gets missingAPIKey and not the exception thrown
        // by the loader.
        harness.configuration.reset();
        const auto error = rewriteErrorOf(failureOf(harness.service()->complete(harness.arguments())));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), DeepSeekFinalRewriteError::Case::missingAPIKey);
        const auto events = harness.events();
        // The log also holds the records of the successful call before, so only the last one is
        // checked.
        EXPECT_EQ(events.back()["event"], "failed");
    }
    {
        GatewayHarness harness;
        auto arguments = harness.arguments();
        const auto direct = directConfiguration(harness.server.baseURL("/v1"));
        // Captured by value, so the loader does not depend on the local variable when the service
        // calls it.
        arguments.overrideConfigurationLoader = [direct] { return direct; };
        runAwaitable(harness.service()->complete(arguments));
        EXPECT_EQ(harness.gateway.requestCount(), 0u) << "an override loader bypasses the gateway";
        EXPECT_EQ(harness.server.requestCount(), 1u);
    }
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

using namespace kestrova::testing;

// Checks that the constructor refuses a set with a null member, then runs a rewrite whose first
// answer is rejected.
TEST(DeepSeekRewritePolicies, StandardSetDrivesARealRewriteAndAnIncompleteSetIsRefused) {
    EXPECT_TRUE(DeepSeekRewritePolicies::standard().missingMembers().empty());

    RewriteHarness harness;
    // Without a control plane the gateway client yields no configuration, so both requests go to
    // the direct server.
    auto tokens = std::make_shared<KestrovaControlPlaneTokenProvider>(std::nullopt, harness.secrets);
    const auto configuration = *harness.configuration;
    // Takes the set by value, so moving it into the service leaves the caller's copy intact.
    auto build = [&](DeepSeekRewritePolicies set) {
        return std::make_shared<DeepSeekFinalRewriteService>(
            harness.session, false, std::make_shared<KestrovaAIGatewayClient>(tokens),
            [configuration] { return configuration; }, std::move(set), *harness.logger,
            DeepSeekFinalRewriteService::Settings{harness.defaults, [] { return Environment{}; },
                                                  nlohmann::json::object(), harness.providerFile, std::nullopt});
    };
    auto incomplete = DeepSeekRewritePolicies::standard();
    // One null member is enough: it is reported by name, and construction throws before any
    // request can be sent.
    incomplete.qualityGate = nullptr;
    EXPECT_EQ(incomplete.missingMembers(), std::vector<std::string>{"qualityGate"});
    EXPECT_THROW(build(incomplete), std::invalid_argument);

    // A filler-laden transcript echoed back twice: the shared gate calls it unfinished cleanup, the retry is sent,
    // and the second echo gives the locally cleaned transcript.
    const std::string transcript = "嗯，那个，我们明天下午三点，呃，在三号会议室，嗯，开一下项目周会，然后，那个，讨论一下发布计划吧。";
    harness.server.enqueue(ChatReply::text(transcript));
    harness.server.enqueue(ChatReply::text(transcript));
    const auto context = plainContext();
    const std::string result = runAwaitable(build(DeepSeekRewritePolicies::standard())->rewrite(
        transcript, VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard, context));
    ASSERT_EQ(harness.server.requestCount(), 2u);
    // The plan is computed here from the same inputs, so the test compares prompts without
    // repeating their wording.
    const auto expected = VoiceRewritePromptPolicy::promptPlan(transcript, VoiceOutputLanguage::simplifiedChinese,
                                                               VoiceRewriteStyle::standard, &context);
    const auto requests = harness.server.requests();
    EXPECT_EQ(requests[0].systemPrompt(), expected.systemPrompt);
    EXPECT_EQ(requests[0].userPrompt(), expected.userPrompt);
    // The retry keeps the system prompt and appends the cleanup note to it.
    EXPECT_EQ(requests[1].systemPrompt(), expected.systemPrompt + DeepSeekFinalRewriteService::cleanupRetryNote);
    // The order matters for the expected value: the transcript is cleaned first, then the
    // dictionary protection is applied to the result.
    EXPECT_EQ(result, VoicePersonalDictionaryTextProtector::protect(VoiceRewriteFallbackPolicy::fallbackText(transcript),
                                                                    context.personalDictionary()));
    // The expected text comes from the same fallback function, so the check above would also pass
    // if cleaning changed nothing; this one rules that out.
    EXPECT_NE(result, transcript);
}

} // namespace
} // namespace kestrova
