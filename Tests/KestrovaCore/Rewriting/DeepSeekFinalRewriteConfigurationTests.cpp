/*
 * Pins how DeepSeek settings are normalised and how chat requests and replies cross into and out
 * of JSON. Ids, optional entry values and credentials go through the presets into a configuration,
 * whose resolved fields, joined URL and effective temperature are then checked. The wire tests
 * encode a request and parse it back to look at its keys, then feed reply bodies to the decoder.
 * Most tests loop over tables whose rows carry a label or input that is printed on failure, so a
 * new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/DeepSeekChatCompletion.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {
namespace {

using Presets = DeepSeekProviderPresets;
using Mode = DeepSeekThinkingMode;

// Completeness is judged on the trimmed key, so a key of blanks only ends up empty and counts as
// missing. Trimming touches the ends only; a control character left inside makes the key
// incomplete.
TEST(DeepSeekCredentials, TrimsOuterBlanksAndRefusesControlCharactersInside) {
    EXPECT_EQ(DeepSeekCredentials(" \n sk-abc\t\r\n").apiKey(), "sk-abc");
    EXPECT_TRUE(DeepSeekCredentials(" \n sk-abc\t\r\n").isComplete());
    EXPECT_FALSE(DeepSeekCredentials(" \n\t ").isComplete());
    EXPECT_TRUE(DeepSeekCredentials("sk a").isComplete()); // inner blanks stay and are harmless in a header
    // A line break inside the key would end an HTTP header line early and turn the rest into a
    // header of its own.
    EXPECT_FALSE(DeepSeekCredentials("sk-abc\r\nX-Injected: 1").isComplete());
    // The explicit length of 4 keeps the NUL and the x after it. Built from the bare literal, the
    // string would stop at "sk" and the check would test nothing.
    EXPECT_FALSE(DeepSeekCredentials(std::string("sk\0x", 4)).isComplete());
}

// Matching is case-sensitive and does no trimming, so the trailing blank in "disabled " is enough
// to give nullopt.
TEST(DeepSeekThinkingMode, ParsesOnlyExactRawValues) {
    EXPECT_EQ(fromRawValue<Mode>("enabled"), Mode::enabled);
    EXPECT_EQ(fromRawValue<Mode>("omitted"), Mode::omitted);
    EXPECT_EQ(fromRawValue<Mode>("Enabled"), std::nullopt);
    EXPECT_EQ(fromRawValue<Mode>("disabled "), std::nullopt);
}

TEST(DeepSeekFinalRewriteConfiguration, RaisesOutputTokensToThirtyTwoAndJoinsTheChatPath) {
    // The constructor applies a lower bound of 32: 31, 0 and -5 all become 32, while 32 and 4096
    // pass unchanged.
    const struct {
        std::int64_t given, expected;
    } tokens[] = {{0, 32}, {31, 32}, {-5, 32}, {32, 32}, {4096, 4096}};
    for (const auto& row : tokens) {
        // The parse result is dereferenced without a check, so each base URL used in this test has
        // to be a valid one.
        DeepSeekFinalRewriteConfiguration configuration("x", DeepSeekCredentials("k"), *URL::parse("https://a.test"),
                                                        "m", 5, row.given, Mode::omitted, std::nullopt);
        EXPECT_EQ(configuration.maxOutputTokens, row.expected) << row.given;
    }
    // The join yields exactly one slash between base and suffix: "/v1" and "/v1/" lead to the same
    // path, and a base without a path still gets its leading slash.
    const struct {
        const char* base;
        const char* path;
    } urls[] = {{"https://a.test/v1", "/v1/chat/completions"},
                {"https://a.test/v1/", "/v1/chat/completions"},
                {"https://a.test", "/chat/completions"}};
    for (const auto& row : urls) {
        DeepSeekFinalRewriteConfiguration configuration("x", DeepSeekCredentials("k"), *URL::parse(row.base), "m", 5,
                                                        64, Mode::omitted, std::nullopt);
        EXPECT_EQ(configuration.chatCompletionsURL().path(), row.path) << row.base;
    }
}

TEST(DeepSeekFinalRewriteConfiguration, FixedTemperatureReplacesTheOperationsOwn) {
    DeepSeekFinalRewriteConfiguration fixed("x", DeepSeekCredentials("k"), Presets::deepSeekPublicURL(), "m", 5, 64,
                                            Mode::omitted, 0.3);
    // Exact comparison of doubles works here because the chosen value is handed through without
    // arithmetic.
    EXPECT_EQ(fixed.resolvedTemperature(0.95), 0.3);
    // The temperature is resolved on each call from the current field, so clearing it brings back
    // the caller's 0.95 without building a new configuration.
    fixed.fixedTemperature.reset();
    EXPECT_EQ(fixed.resolvedTemperature(0.95), 0.95);
}

// An entry's explicit values are combined with defaults that depend on both the provider id and
// the resolved model. Limits act as floors: a Kimi timeout of 10 is raised to 20, while 30 is
// kept.
TEST(DeepSeekProviderPresets, CompleteEntriesByTheRules) {
    struct Case {
        const char* name;
        std::string id;
        // Fields not named in a row's designated initialiser stay unset, which means "use the
        // preset". The named ones must follow the declaration order of the struct.
        DeepSeekProviderEntryValues values;
        std::string model;
        double timeout;
        std::int64_t tokens;
        Mode thinking;
        // Set to 0.3 when either the id or the model is a Kimi one; nullopt leaves the operation's
        // own temperature in force.
        std::optional<double> fixedTemperature;
    };
    // Kimi floors follow the model, not just the id: the highspeed model gets 20 seconds and 1024
    // tokens, but tokenhub_kimi with deepseek-v4-flash gets 16 and 768. The other rows have a
    // floor of 2048 tokens, so 100 becomes 2048. Thinking comes from a valid mode text first;
    // unknown text such as "auto" falls back to the preset. Declared thinking support turns an
    // omitted mode into disabled, as the hunyuan and custom Kimi pairs show.
    const Case cases[] = {
        {"deepseek preset", "deepseek", {}, "deepseek-v4-flash", 5, 2048, Mode::disabled, std::nullopt},
        {"tokenhub deepseek", "tokenhub_deepseek_v4_flash", {}, "deepseek-v4-flash", 5, 2048, Mode::disabled,
         std::nullopt},
        {"kimi preset", "tokenhub_kimi", {}, "kimi-k2.7-code-highspeed", 20, 1024, Mode::enabled, 0.3},
        {"hunyuan", "tokenhub_hunyuan_mt2", {}, "hy-mt2-lite", 5, 2048, Mode::omitted, std::nullopt},
        {"hunyuan with thinking support", "tokenhub_hunyuan_mt2", {.supportsThinking = true}, "hy-mt2-lite", 5,
         2048, Mode::disabled, std::nullopt},
        {"other id", "my_local_llm", {}, "deepseek-v4-flash", 5, 2048, Mode::disabled, std::nullopt},
        {"custom kimi code", "custom", {.model = "kimi-k2.7-code"}, "kimi-k2.7-code", 16, 768, Mode::omitted, 0.3},
        {"custom kimi code with support", "custom", {.model = "kimi-k2.7-code", .supportsThinking = true},
         "kimi-k2.7-code", 16, 768, Mode::disabled, 0.3},
        {"kimi id with deepseek model", "tokenhub_kimi", {.model = "deepseek-v4-flash"}, "deepseek-v4-flash", 16, 768,
         Mode::disabled, 0.3},
        {"kimi keeps larger limits", "tokenhub_kimi", {.timeoutSeconds = 30, .maxOutputTokens = 4096},
         "kimi-k2.7-code-highspeed", 30, 4096, Mode::enabled, 0.3},
        {"kimi timeout floor", "tokenhub_kimi", {.timeoutSeconds = 10}, "kimi-k2.7-code-highspeed", 20, 1024,
         Mode::enabled, 0.3},
        {"unknown mode text gives the preset", "deepseek", {.thinkingModeText = "auto"}, "deepseek-v4-flash", 5, 2048,
         Mode::disabled, std::nullopt},
        {"given mode text wins", "deepseek", {.thinkingModeText = "enabled"}, "deepseek-v4-flash", 5, 2048,
         Mode::enabled, std::nullopt},
        {"token floor", "deepseek", {.maxOutputTokens = 100}, "deepseek-v4-flash", 5, 2048, Mode::disabled,
         std::nullopt},
        {"empty model is a model", "custom", {.model = ""}, "", 5, 2048, Mode::omitted, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto configuration =
            Presets::configuration(c.id, DeepSeekCredentials("k"), Presets::deepSeekPublicURL(), c.values);
        // An empty model string counts as given and is kept; only an unset model is replaced by
        // the default.
        EXPECT_EQ(configuration.model, c.model) << c.name;
        EXPECT_EQ(configuration.timeoutSeconds, c.timeout) << c.name;
        EXPECT_EQ(configuration.maxOutputTokens, c.tokens) << c.name;
        EXPECT_EQ(configuration.thinkingMode, c.thinking) << c.name;
        EXPECT_EQ(configuration.fixedTemperature, c.fixedTemperature) << c.name;
        // The id is carried over as given, even when no preset knows it, as with my_local_llm.
        EXPECT_EQ(configuration.providerID, c.id) << c.name;
    }
}

// A known id has a fixed title and ignores the model passed in. For other ids the title is the
// model, or the default model when none is given, followed by the id in brackets with underscores
// turned into blanks.
TEST(DeepSeekProviderPresets, MenuTitlesAndRanks) {
    EXPECT_EQ(Presets::menuTitle("tokenhub_kimi", std::string("other-model")), "Kimi (TokenHub)");
    EXPECT_EQ(Presets::menuTitle("tokenhub_hunyuan_mt2", std::nullopt), "混元 2 (TokenHub)");
    EXPECT_EQ(Presets::menuTitle("my_local_llm", std::string("qwen3")), "qwen3 (my local llm)");
    EXPECT_EQ(Presets::menuTitle("my_llm", std::nullopt), "deepseek-v4-flash (my llm)");
    EXPECT_EQ(Presets::menuRank("deepseek"), 0);
    EXPECT_EQ(Presets::menuRank("tokenhub_hunyuan_mt2"), 3);
    // This id ranks far behind the presets checked above, which have 0 and 3.
    EXPECT_EQ(Presets::menuRank("custom"), 99);
}

TEST(DeepSeekProviderPresets, BuiltInDefaultTakesTheDeepSeekKeyFromTheEnvironment) {
    // The environment is passed in as a map, so the result does not depend on the machine running
    // the test. The value is trimmed like any other key.
    const auto configuration = Presets::builtInDefault({{"KESTROVA_DEEPSEEK_API_KEY", "  sk-env \n"}});
    EXPECT_EQ(configuration, DeepSeekFinalRewriteConfiguration("deepseek", DeepSeekCredentials("sk-env"),
                                                               Presets::deepSeekPublicURL(), "deepseek-v4-flash", 5,
                                                               2048, Mode::disabled, std::nullopt));
    EXPECT_EQ(configuration.baseURL.scheme(), "https");
    // Without the variable a configuration is still returned, so callers must check the
    // credentials before relying on it.
    EXPECT_FALSE(Presets::builtInDefault({}).credentials.isComplete());
}

// --- wire format ---

DeepSeekChatCompletionRequest sampleRequest() {
    DeepSeekChatCompletionRequest request;
    request.model = "deepseek-v4-flash";
    // Quotes, a backslash, a line break and non-ASCII text make the round trip below prove the
    // escaping.
    request.messages = {{"system", "规则 \"quoted\" \\ back\nline"}, {"user", "你好"}};
    request.temperature = 0.35;
    request.maxTokens = 2048;
    return request;
}

// Optional thinking is left out as a key when unset, not written as null; the exact key counts
// would catch either an extra or a lost key.
TEST(DeepSeekChatCompletionRequest, EncodesFiveKeysWithoutThinkingAndSixWithIt) {
    auto request = sampleRequest();
    const auto without = *json::parse(request.encoded());
    EXPECT_EQ(without.size(), 5u);
    EXPECT_FALSE(without.contains("thinking"));
    EXPECT_EQ(without["model"], "deepseek-v4-flash");
    EXPECT_EQ(without["stream"], false);
    EXPECT_EQ(without["temperature"], 0.35);
    EXPECT_EQ(without["max_tokens"], 2048);
    EXPECT_EQ(without["messages"][0]["role"], "system");
    EXPECT_EQ(without["messages"][0]["content"], "规则 \"quoted\" \\ back\nline");
    EXPECT_EQ(without["messages"][1], (json::JSON{{"role", "user"}, {"content", "你好"}}));
    // The line break in the message must appear as an escape sequence, so a raw one could only
    // come from indented output or broken escaping.
    EXPECT_EQ(request.encoded().find('\n'), std::string::npos) << "compact";

    request.thinking = DeepSeekChatCompletionRequest::Thinking{"disabled"};
    const auto with = *json::parse(request.encoded());
    EXPECT_EQ(with.size(), 6u);
    EXPECT_EQ(with["thinking"], (json::JSON{{"type", "disabled"}}));
}

TEST(DeepSeekChatCompletionRequest, RefusesATemperatureJSONCannotHold) {
    auto request = sampleRequest();
    // JSON has no way to write NaN, so encoding throws instead of producing a body with an altered
    // temperature.
    request.temperature = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(request.encoded(), std::invalid_argument);
}

// Unknown keys, leading blank lines and an empty choices list are accepted, while a missing or
// wrongly typed required value is an error. One bad choice fails the whole reply: null content in
// the first is not made up for by a good second.
TEST(DeepSeekChatCompletionResponse, DecodesStrictlyWhereItMatters) {
    struct Case {
        const char* name;
        const char* body;
        bool decodes;
        std::size_t choices = 0;
        // An absent finish_reason and an explicit null both decode to nullopt, but a number is
        // refused.
        std::optional<std::string> firstFinish = std::nullopt;
    };
    const Case cases[] = {
        {"empty choices", R"({"choices":[]})", true, 0},
        {"null finish", R"({"choices":[{"message":{"content":"a"},"finish_reason":null}]})", true, 1},
        {"no finish", R"({"choices":[{"message":{"content":"a"}}]})", true, 1},
        {"extra keys", R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"a"},
            "finish_reason":"stop"}],"usage":{}})", true, 1, "stop"},
        {"leading blank lines", "\n\n\n{\"choices\":[{\"message\":{\"content\":\"a\"}}]}", true, 1},
        {"null content first", R"({"choices":[{"message":{"content":null}},{"message":{"content":"b"}}]})", false},
        {"missing choices", R"({"data":[]})", false},
        {"null choices", R"({"choices":null})", false},
        {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})", false},
        {"numeric finish", R"({"choices":[{"message":{"content":"a"},"finish_reason":3}]})", false},
        {"not json", "<html>gateway</html>", false},
    };
    for (const auto& c : cases) {
        if (!c.decodes) {
            EXPECT_THROW(DeepSeekChatCompletionResponse::decode(c.body), DeepSeekChatCompletionDecodingError)
                << c.name;
            continue;
        }
        const auto response = DeepSeekChatCompletionResponse::decode(c.body);
        // ASSERT leaves the test on a wrong count, since indexing the first choice of a too short
        // list would be undefined.
        ASSERT_EQ(response.choices.size(), c.choices) << c.name;
        if (c.choices) {
            EXPECT_EQ(response.choices[0].finishReason, c.firstFinish) << c.name;
        }
    }
}

} // namespace
} // namespace kestrova
