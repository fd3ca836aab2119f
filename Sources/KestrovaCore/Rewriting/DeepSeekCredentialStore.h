// Which chat-completion endpoint the program talks to: the environment, else the user provider file
// "DeepSeek.json", else the read-only copy among the resources, else the built-in default. Also one named provider
// (for the provider race), the provider menu and the switch of the active provider. No state: every call reads the
// environment map it is given and the files anew; the user file is written atomically, folder 0700, file 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

// The store's own errors (domain "DeepSeekCredentialStore"): 1 = switch to an id that is not stored,
// 2 = a named provider that is not stored. The description is the interface text followed by the id.
class DeepSeekCredentialStoreError : public std::runtime_error {
public:
    static constexpr const char* domain = "DeepSeekCredentialStore";
    DeepSeekCredentialStoreError(int code, const std::string& providerID);
    int code() const { return code_; }
    std::string localizedDescription() const { return what(); }

private:
    int code_;
};

// A provider file that is neither form, or an entry whose base URL is unusable. Carries no file content.
class DeepSeekProviderFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The environment names a key and a base URL the key must not go to (neither https nor http to this machine, or
// no URL at all). The message names the variable, never its value or the key.
class DeepSeekRewriteBaseURLError : public std::runtime_error {
public:
    DeepSeekRewriteBaseURLError();
    std::string localizedDescription() const { return what(); }
};

// One entry of the provider-set form of "DeepSeek.json".
struct DeepSeekProviderFileEntry {
    std::string apiKey;
    std::optional<std::string> baseURL;
    std::optional<std::string> model;
    std::optional<double> timeoutSeconds;
    std::optional<std::int64_t> maxOutputTokens;
    std::optional<std::string> thinkingMode;
    std::optional<bool> supportsThinking;
    std::optional<double> fixedTemperature;

    bool operator==(const DeepSeekProviderFileEntry&) const = default;
};

struct MultiProviderFileConfiguration {
    std::optional<std::string> activeProvider;
    std::optional<std::map<std::string, DeepSeekProviderFileEntry>> providers;

    // None when the text is not this form (no JSON object, a value of the wrong type, an entry without "apiKey").
    static std::optional<MultiProviderFileConfiguration> decode(std::string_view text);
    // Pretty JSON with sorted keys; absent fields left out, "apiKey" always written.
    std::string encoded() const;
};

// The older single-key form of "DeepSeek.json", read only: an object with the text "apiKey".
struct LegacyFileCredentials {
    std::string apiKey;

    static std::optional<LegacyFileCredentials> decode(std::string_view text);
};

struct DeepSeekProviderMenu {
    std::string selectedProviderID;
    std::vector<DeepSeekProviderOption> options;
};

struct DeepSeekCredentialStore {
    static constexpr const char* apiKeyEnvironmentKey = "KESTROVA_DEEPSEEK_API_KEY";
    static constexpr const char* rewriteAPIKeyEnvironmentKey = "KESTROVA_REWRITE_API_KEY";
    static constexpr const char* providerEnvironmentKey = "KESTROVA_REWRITE_PROVIDER";
    static constexpr const char* rewriteBaseURLEnvironmentKey = "KESTROVA_REWRITE_BASE_URL";
    static constexpr const char* rewriteModelEnvironmentKey = "KESTROVA_REWRITE_MODEL";
    static constexpr const char* rewriteThinkingModeEnvironmentKey = "KESTROVA_REWRITE_THINKING_MODE";
    static constexpr const char* rewriteTimeoutEnvironmentKey = "KESTROVA_REWRITE_TIMEOUT_SECONDS";
    static constexpr const char* rewriteMaxOutputTokensEnvironmentKey = "KESTROVA_REWRITE_MAX_OUTPUT_TOKENS";
    static constexpr const char* rewriteSupportsThinkingEnvironmentKey = "KESTROVA_REWRITE_SUPPORTS_THINKING";
    static constexpr const char* rewriteFixedTemperatureEnvironmentKey = "KESTROVA_REWRITE_FIXED_TEMPERATURE";
    static constexpr const char* fileName = "DeepSeek.json";

    // <application support>/DeepSeek.json.
    static std::filesystem::path defaultFileURL(const Environment& environment = processEnvironment());
    // <resources>/KestrovaEmbeddedConfig/DeepSeek.json.
    static std::optional<std::filesystem::path> defaultBundledFileURL(
        const Environment& environment = processEnvironment());

    // The active endpoint. Throws DeepSeekRewriteBaseURLError when the environment's key comes with a base URL
    // that is refused, and through the files: an existing user file that cannot be read or is neither form (the
    // resource copy is then not consulted).
    static DeepSeekFinalRewriteConfiguration loadConfiguration(
        const Environment& environment, const std::filesystem::path& fileURL,
        const std::optional<std::filesystem::path>& bundledFileURL);
    static DeepSeekCredentials load(const Environment& environment, const std::filesystem::path& fileURL,
                                    const std::optional<std::filesystem::path>& bundledFileURL);
    // One provider of the stored set; never the environment. Throws DeepSeekCredentialStoreError code 2 when the
    // set or the id is missing.
    static DeepSeekFinalRewriteConfiguration loadConfiguration(
        const std::string& providerID, const std::filesystem::path& fileURL,
        const std::optional<std::filesystem::path>& bundledFileURL);
    static DeepSeekProviderMenu availableProviderOptions(const std::filesystem::path& fileURL,
                                                         const std::optional<std::filesystem::path>& bundledFileURL);
    // The provider the environment configures, as a menu of that one provider, titled with the preset title and
    // the host the rewrites go to: while it applies, no provider file is consulted, so the files' menu would name
    // a provider that is not used. None when the environment configures none or names a base URL that is refused.
    static std::optional<DeepSeekProviderMenu> environmentProviderMenu(const Environment& environment);
    // Rewrites the user file with `providerID` active; code 1 and no write when the id is not stored. A user file
    // in the older single-key form keeps its key, carried into the "deepseek" entry.
    static void setActiveProvider(const std::string& providerID, const std::filesystem::path& fileURL,
                                  const std::optional<std::filesystem::path>& bundledFileURL);

    // The environment's own endpoint, or none when KESTROVA_REWRITE_API_KEY is blank or absent. A base URL that
    // is given (not blank) must parse and be https or http to this machine; otherwise DeepSeekRewriteBaseURLError
    // is thrown, so the key never goes to another endpoint than the one configured with it.
    static std::optional<DeepSeekFinalRewriteConfiguration> environmentConfiguration(const Environment& environment);
};

} // namespace kestrova
