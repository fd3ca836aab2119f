// The one chat-completion client: `complete` sends one guarded request (endpoint, gateway, attempts, answer checks,
// diagnostics), and the operations built on it turn a transcript into finished text (final rewrite with its provider
// race and recoveries, speculative rewrite, translation of inserted text, the quick command) or classify an
// application's workflow. Every call may run concurrently with others; the service's fields never change.
//
// The provider file is read on the service's own serial queue, never on the caller's thread: every request awaits a
// fresh read there, so a provider switched in the settings takes effect with the next request.
//
// Cancellation: cancelling the awaiting task ends a call at its next wait; a cancelled call never sends another
// attempt, and an answer that arrives after the cancellation is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "KestrovaCore/Rewriting/AppWorkflowClassification.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaHost/Rewriting/DeepSeekRewritePolicies.h"
#include "KestrovaHost/Rewriting/KestrovaAIGatewayClient.h"
#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

class SerialQueue;

class DeepSeekFinalRewriteService : public std::enable_shared_from_this<DeepSeekFinalRewriteService> {
public:
    // Loads the endpoint; may throw. Called on every request, on the provider file queue, so a changed provider
    // file takes effect at once.
    using ConfigurationLoader = std::function<DeepSeekFinalRewriteConfiguration()>;

    // Where the service reads its switches and version; the real ones by default.
    struct Settings {
        std::shared_ptr<UserDefaults> userDefaults;
        std::function<Environment()> environment;
        // The application's info dictionary ("CFBundleShortVersionString", "CFBundleVersion").
        nlohmann::json infoDictionary;
        // Where the race and the speculative rewrite look up named providers.
        std::filesystem::path providerFileURL;
        std::optional<std::filesystem::path> bundledProviderFileURL;
        // Where the loaders run (they read the provider files); a queue of the service's own when not given.
        std::shared_ptr<SerialQueue> providerFileQueue;

        // Standard user defaults, the process environment, the installed info file, the default provider files.
        static Settings standard();
    };

    // What one operation did besides its text, for callers that measure the service (the evaluation). Filled as
    // the operation goes, so it also tells what an operation that threw had done. Touched only by the operation.
    struct CallReport {
        // The text returned is the protected fallback of the transcript (or a translation of it), not the model's
        // answer: the quality checks discarded what the model said.
        bool fallbackUsed = false;
        // The largest time limit a request of the operation was sent with; none while nothing was sent.
        std::optional<double> longestRequestTimeoutSeconds;
    };

    // The arguments of one guarded request.
    struct CompletionArguments {
        VoiceRewritePromptPlan promptPlan;
        std::string operation;
        VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
        VoiceRewriteStyle style = VoiceRewriteStyle::standard;
        std::optional<std::int64_t> selectedTextCharacters;
        std::optional<std::int64_t> instructionCharacters;
        VoiceRewriteContext context;
        double temperature = 0.1;
        std::optional<std::string> sourceText;
        std::optional<std::string> operationID;
        // Replaces the service's loader for this call and bypasses the gateway.
        ConfigurationLoader overrideConfigurationLoader;
        // Filled by the call when given.
        std::shared_ptr<CallReport> report;
    };

    static ConfigurationLoader defaultConfigurationLoader();

    // Throws std::invalid_argument when a member of `policies` is not set.
    DeepSeekFinalRewriteService(std::shared_ptr<HTTPClient> session, bool providerRaceEnabled,
                                std::shared_ptr<KestrovaAIGatewayClient> gatewayClient,
                                ConfigurationLoader configurationLoader,
                                DeepSeekRewritePolicies policies = DeepSeekRewritePolicies::standard(),
                                DeepSeekRewriteDiagnosticsLogger& diagnosticsLogger =
                                    DeepSeekRewriteDiagnosticsLogger::shared(),
                                Settings settings = Settings::standard());

    bool providerRaceEnabled() const { return providerRaceEnabled_; }
    const KestrovaAIGatewayClient& gatewayClient() const { return *gatewayClient_; }
    const ConfigurationLoader& configurationLoader() const { return configurationLoader_; }
    const std::shared_ptr<SerialQueue>& providerFileQueue() const { return settings_.providerFileQueue; }

    // One guarded request; returns the accepted text or throws (DeepSeekFinalRewriteError, URLError, the loader's
    // or the decoder's error, or a cancellation).
    boost::asio::awaitable<std::string> complete(CompletionArguments arguments);

    // The final text of a dictation. `report`, when given, is filled as the rewrite goes.
    boost::asio::awaitable<std::string> rewrite(std::string transcript, VoiceOutputLanguage outputLanguage,
                                                VoiceRewriteStyle style, VoiceRewriteContext context,
                                                std::shared_ptr<CallReport> report = nullptr);
    boost::asio::awaitable<std::string> speculativeRewrite(std::string partial, std::string providerID,
                                                           VoiceRewritePromptTier forcedTier,
                                                           VoiceOutputLanguage outputLanguage,
                                                           VoiceRewriteStyle style, VoiceRewriteContext context);
    boost::asio::awaitable<std::string> translateInsertedOutput(std::string text, VoiceOutputLanguage targetLanguage,
                                                                VoiceRewriteContext context,
                                                                std::shared_ptr<CallReport> report = nullptr);
    boost::asio::awaitable<std::string> handleQuickShortcutCommand(std::string sourceText,
                                                                   VoiceShortcutQuickCommand command,
                                                                   VoiceRewriteContext context);
    boost::asio::awaitable<AppWorkflowClassification> classifyApplicationWorkflow(VoiceRewriteContext context);

    static constexpr const char* cleanupRetryNote =
        "\n\n质量重试：上一版几乎原样返回，并保留了明显口头禅或停顿痕迹。本次必须真正完成清理：删除“嗯、啊、呃、额”等无语义填充，"
        "合并重复和改口，修正断句；同时完整保留事实、专名、数字和用户的原意。";
    static constexpr const char* organizeRetryNote =
        "\n\n质量重试：上一版没有完成有效整理。必须删除明显口头禅、重复和改口；原文有多个任务、问题或步骤时必须用清楚结构呈现，"
        "但不得新增任何信息。";

private:
    struct Call;

    // Reads the provider files on the provider file queue.
    boost::asio::awaitable<std::vector<std::string>> finalRewriteRaceCandidates() const;
    // Runs `loader` on the provider file queue; rethrows what it threw.
    boost::asio::awaitable<DeepSeekFinalRewriteConfiguration> loadOnProviderQueue(ConfigurationLoader loader) const;
    boost::asio::awaitable<std::string> raceFinalRewrite(VoiceRewritePromptPlan promptPlan, std::string originalText,
                                                         VoiceOutputLanguage outputLanguage, VoiceRewriteStyle style,
                                                         VoiceRewriteContext context,
                                                         std::vector<std::string> providerIDs,
                                                         std::shared_ptr<CallReport> report);
    ConfigurationLoader namedProviderLoader(std::string providerID) const;

    boost::asio::awaitable<std::string> accept(std::shared_ptr<Call> call, std::string rawText);
    boost::asio::awaitable<void> record(DeepSeekRewriteDiagnosticEvent fields);
    // One "failed" record for the call's current attempt (none before the endpoint is known), with the HTTP status
    // and body when given; returns once the log has it.
    boost::asio::awaitable<void> logFailure(std::shared_ptr<Call> call, std::exception_ptr error,
                                            std::optional<int> httpStatus, std::optional<std::string> responseBody,
                                            std::optional<double> temperature);
    DeepSeekRewriteDiagnosticEvent eventFields(const Call& call, const char* name) const;
    double timeBudget(const Call& call, const DeepSeekFinalRewriteConfiguration& configuration) const;
    bool qualityGateEnabled() const;
    bool plaintextDiagnostics() const;

    std::shared_ptr<HTTPClient> session_;
    ConfigurationLoader configurationLoader_;
    bool providerRaceEnabled_;
    std::shared_ptr<KestrovaAIGatewayClient> gatewayClient_;
    DeepSeekRewriteDiagnosticsLogger& diagnosticsLogger_;
    DeepSeekRewritePolicies policies_;
    Settings settings_;
    std::string appVersion_;
    std::string appBuild_;
};

} // namespace kestrova
