// The endpoint of every model request: one chat-completion provider with its key, model, limits and thinking
// switch, plus the provider presets that complete a partly filled entry. Plain immutable values, shared freely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Network/URL.h"

namespace kestrova {

class DeepSeekCredentials {
public:
    // Leading and trailing Unicode white space and line breaks are removed; inner characters stay.
    explicit DeepSeekCredentials(std::string_view apiKey = {});

    const std::string& apiKey() const { return apiKey_; }
    // Not empty, and free of control characters (a key with a line break inside would split the Authorization
    // header, so it counts as no key at all).
    bool isComplete() const;

    bool operator==(const DeepSeekCredentials&) const = default;

private:
    std::string apiKey_;
};

enum class DeepSeekThinkingMode { omitted, enabled, disabled };

template <>
struct RawValues<DeepSeekThinkingMode> {
    static constexpr std::array<RawValueCase<DeepSeekThinkingMode>, 3> cases{{
        {DeepSeekThinkingMode::omitted, "omitted"},
        {DeepSeekThinkingMode::enabled, "enabled"},
        {DeepSeekThinkingMode::disabled, "disabled"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<DeepSeekThinkingMode>());

struct DeepSeekFinalRewriteConfiguration {
    // Stores every argument unchanged except maxOutputTokens, which is raised to at least 32.
    DeepSeekFinalRewriteConfiguration(std::string providerID, DeepSeekCredentials credentials, URL baseURL,
                                      std::string model, double timeoutSeconds, std::int64_t maxOutputTokens,
                                      DeepSeekThinkingMode thinkingMode, std::optional<double> fixedTemperature);

    std::string providerID;
    DeepSeekCredentials credentials;
    URL baseURL;
    std::string model;
    double timeoutSeconds;
    std::int64_t maxOutputTokens;
    DeepSeekThinkingMode thinkingMode;
    std::optional<double> fixedTemperature;

    // baseURL + "chat/completions" with exactly one slash before "chat".
    URL chatCompletionsURL() const;
    // The fixed temperature when there is one, else the operation's own.
    double resolvedTemperature(double operationTemperature) const;

    bool operator==(const DeepSeekFinalRewriteConfiguration&) const = default;
};

struct DeepSeekProviderOption {
    std::string id;
    std::string modelID;
    std::string displayTitle;

    bool operator==(const DeepSeekProviderOption&) const = default;
};

// What a provider entry may give; every field is optional.
struct DeepSeekProviderEntryValues {
    std::optional<std::string> model;
    std::optional<double> timeoutSeconds;
    std::optional<std::int64_t> maxOutputTokens;
    std::optional<std::string> thinkingModeText;
    std::optional<bool> supportsThinking;
    std::optional<double> fixedTemperature;
};

// The four presets the program knows and the rules that complete an entry.
struct DeepSeekProviderPresets {
    static constexpr const char* deepSeekPublicBaseURL = "https://api.deepseek.com";
    static constexpr const char* deepSeekID = "deepseek";
    static constexpr const char* tokenHubDeepSeekID = "tokenhub_deepseek_v4_flash";
    static constexpr const char* tokenHubKimiID = "tokenhub_kimi";
    static constexpr const char* tokenHubHunyuanID = "tokenhub_hunyuan_mt2";
    static constexpr const char* kimiHighSpeedModel = "kimi-k2.7-code-highspeed";
    static constexpr const char* kimiCodeModel = "kimi-k2.7-code";
    static constexpr const char* deepSeekFlashModel = "deepseek-v4-flash";

    static URL deepSeekPublicURL();
    static std::string defaultModel(std::string_view providerID);
    // The preset title for the four known ids; otherwise "<model> (<id with spaces for underscores>)".
    static std::string menuTitle(std::string_view providerID, const std::optional<std::string>& model);
    // 0 to 3 for the known ids, 99 for any other.
    static int menuRank(std::string_view providerID);

    // Applies the preset rules (model, family, timeout and token floors, thinking mode, fixed temperature).
    static DeepSeekFinalRewriteConfiguration configuration(const std::string& providerID,
                                                           DeepSeekCredentials credentials, URL baseURL,
                                                           const DeepSeekProviderEntryValues& values);
    // Used when neither the environment nor a provider file configures an endpoint: "deepseek" with the key of
    // KESTROVA_DEEPSEEK_API_KEY (empty when absent).
    static DeepSeekFinalRewriteConfiguration builtInDefault(const Environment& environment);
};

} // namespace kestrova
