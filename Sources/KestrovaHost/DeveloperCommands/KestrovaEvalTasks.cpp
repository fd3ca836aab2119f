/*
 * Builds the standard evaluation tasks: plain functions that a command can call, each wired to
 * real services made from one KestrovaEvalServices value. The helpers here turn coroutine-based
 * clients into blocking calls by pairing them with an io_context and waiting through
 * awaitBlocking. The closures hand around shared pointers to that context and its clients, which
 * keeps them alive as long as a closure exists. Services are built when a task runs, not when the
 * task list is made, so a missing configuration or token shows up only in the task that needs it.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"

#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/VoiceAIRequestFailurePolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionClient.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialCoordinator.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneConfiguration.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaHost/DeveloperCommands/Internal/BlockingAwait.h"
#include "KestrovaHost/DeveloperCommands/KestrovaAIBrokerSmokeCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeClient.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASREvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalErrorType.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalServices.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"

namespace kestrova {
namespace {

using eval_internal::awaitBlocking;

// Loads the control-plane configuration afresh on each call, so separate callers get separate
// providers that share the one secret store.
std::shared_ptr<KestrovaControlPlaneTokenProvider> makeTokenProvider(const KestrovaEvalServices& services) {
    return std::make_shared<KestrovaControlPlaneTokenProvider>(
        KestrovaControlPlaneConfiguration::load(services.environment, mainBundleInfoDictionary(services.environment)),
        services.secrets);
}

// Replaces the environment-dependent parts of the standard settings, so that the service looks
// where this run's environment points. The environment is copied into the closure because the
// service may outlive the services reference.
DeepSeekFinalRewriteService::Settings serviceSettings(const KestrovaEvalServices& services) {
    auto settings = DeepSeekFinalRewriteService::Settings::standard();
    const auto environment = services.environment;
    settings.environment = [environment] { return environment; };
    settings.infoDictionary = mainBundleInfoDictionary(environment);
    settings.providerFileURL = DeepSeekCredentialStore::defaultFileURL(environment);
    settings.bundledProviderFileURL = DeepSeekCredentialStore::defaultBundledFileURL(environment);
    return settings;
}

// The endpoint a request of `service` really goes to: the gateway's when the control plane hands one out (the
// service prefers it), else the loaded provider's.
DeepSeekFinalRewriteConfiguration endpointUsed(boost::asio::io_context& context, const KestrovaAIGatewayClient& gateway,
                                               const DeepSeekFinalRewriteConfiguration& loaded) {
    // Without a control plane there is no gateway to ask. With one, an empty answer or a failed
    // request also ends at the loaded provider, so this function gives an endpoint in each of
    // these cases and a gateway failure cannot spoil the run record.
    if (!gateway.tokenProvider().configuration()) return loaded;
    try {
        if (auto routed = awaitBlocking(context, gateway.configuration(loaded))) return *routed;
    } catch (...) {
        // The service falls back to the loaded provider when the gateway fails.
    }
    return loaded;
}

// Lists the recorded fields one by one instead of dumping the configuration, which keeps the API
// key out of the run record. Keep it that way when adding a field. An unset fixed temperature is
// written as a JSON null, so the key is present either way.
std::map<std::string, json::JSON> safeConfiguration(const DeepSeekFinalRewriteConfiguration& configuration) {
    return {{"baseURLHost", configuration.baseURL.host()},
            {"fixedTemperature", configuration.fixedTemperature ? json::JSON(*configuration.fixedTemperature) : json::JSON()},
            {"maxOutputTokens", configuration.maxOutputTokens},
            {"providerRaceEnabled", false},
            {"thinkingMode", std::string(rawValue(configuration.thinkingMode))},
            {"timeoutSeconds", configuration.timeoutSeconds}};
}

// Loads the provider configuration once and gives the service a closure returning that same copy,
// so the requests, the provider and model names and the final record all describe one
// configuration even if the file changes during the run. An empty key is not an error here; it
// only clears hasAPIKey, and runRewrite refuses to start on that.
KestrovaEvalRewriteService makeRewriteService(const KestrovaEvalServices& services) {
    const auto& environment = services.environment;
    const auto configuration = DeepSeekCredentialStore::loadConfiguration(
        environment, DeepSeekCredentialStore::defaultFileURL(environment),
        DeepSeekCredentialStore::defaultBundledFileURL(environment));
    // One context serves the rewrites and the later endpoint query; both closures hold it, so it
    // lives as long as the returned service.
    auto context = std::make_shared<boost::asio::io_context>();
    auto gateway = std::make_shared<KestrovaAIGatewayClient>(makeTokenProvider(services));
    auto service = std::make_shared<DeepSeekFinalRewriteService>(
        services.session, false, gateway, [configuration] { return configuration; }, DeepSeekRewritePolicies::standard(),
        DeepSeekRewriteDiagnosticsLogger::shared(), serviceSettings(services));
    // The longest time limit any request of the run was sent with, failed requests included.
    auto longestTimeout = std::make_shared<std::optional<double>>();
    return {.providerID = configuration.providerID,
            .model = configuration.model,
            .hasAPIKey = !configuration.credentials.apiKey().empty(),
            .rewrite =
                [context, service, longestTimeout](const std::string& sourceText, VoiceOutputLanguage language,
                                                   VoiceRewriteStyle style, const VoiceRewriteContext& rewriteContext) {
                    // A new report for each call, so a fallback flag from an earlier text cannot
                    // be counted against this one.
                    auto report = std::make_shared<DeepSeekFinalRewriteService::CallReport>();
                    // Keeps a running maximum across calls: limits of 20, 35 and 30 seconds leave
                    // 35. A call that reports no limit changes nothing, so the optional stays
                    // empty if no request got as far as having one.
                    const auto keepLongest = [&] {
                        if (!report->longestRequestTimeoutSeconds) return;
                        *longestTimeout = std::max(longestTimeout->value_or(0.0), *report->longestRequestTimeoutSeconds);
                    };
                    try {
                        auto text = awaitBlocking(*context, service->rewrite(sourceText, language, style, rewriteContext,
                                                                             report));
                        keepLongest();
                        return KestrovaEvalRewriteAnswer{std::move(text), report->fallbackUsed};
                    } catch (...) {
                        // Failed requests count too; the rethrow then leaves the error for
                        // runRewrite to record as a failed row.
                        keepLongest();
                        throw;
                    }
                },
            .errorType = [](std::exception_ptr error) { return evalErrorTypeName(error); },
            .safeConfiguration = [context, gateway, configuration, longestTimeout] {
                // Asks for the endpoint only now, at the end of the run, and may itself send a
                // gateway request. The local values come first and the measured time limit then
                // overwrites the configured one.
                auto values = safeConfiguration(endpointUsed(*context, *gateway, configuration));
                // The configured value is only a floor: a long or fragmented text gets a longer limit.
                if (*longestTimeout) values["timeoutSeconds"] = **longestTimeout;
                return values;
            }};
}

// Stops the run before anything is deleted or sent when there is no control plane or no access token, saying
// which of the two is missing (not the recogniser's "unavailable, check the network").
void requireAccessToken(boost::asio::io_context& context, const KestrovaControlPlaneTokenProvider& tokenProvider) {
    // The configuration is tested before the token, since without a control plane the message
    // about a missing token would mislead.
    if (!tokenProvider.configuration()) {
        throw KestrovaEvalCommandError::invalidManifest(
            VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorControlPlaneNotConfigured));
    }
    // Only an empty result means a missing token; an exception from the token request passes
    // through with its own type and text.
    if (!awaitBlocking(context, tokenProvider.accessToken(false))) {
        throw KestrovaEvalCommandError::invalidManifest(
            VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorControlPlaneAccessTokenMissing));
    }
}

// Checks the token before building anything, so a run without access fails here and not once per
// translation. The returned closure owns the context and the service and can be called repeatedly.
KestrovaAIBrokerSmokeCommand::Translate makeTranslator(const KestrovaEvalServices& services) {
    auto context = std::make_shared<boost::asio::io_context>();
    auto tokenProvider = makeTokenProvider(services);
    requireAccessToken(*context, *tokenProvider);
    // No local provider: every request goes through the gateway with the control-plane token.
    auto service = std::make_shared<DeepSeekFinalRewriteService>(
        services.session, false, std::make_shared<KestrovaAIGatewayClient>(tokenProvider),
        []() -> DeepSeekFinalRewriteConfiguration { throw DeepSeekFinalRewriteError::missingAPIKey(); },
        DeepSeekRewritePolicies::standard(), DeepSeekRewriteDiagnosticsLogger::shared(), serviceSettings(services));
    return [context, service](const std::string& source, VoiceOutputLanguage target, const std::string& sessionID) {
        VoiceRewriteContext rewriteContext(sessionID, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, false, VoicePersonalDictionary{});
        KestrovaAIBrokerSmokeCommand::Outcome outcome;
        // A failed translation becomes an outcome with a diagnostic code and no text, so the
        // caller can go on to the next one. The rewrite service's own errors must be caught first,
        // as they are refined with the error itself; other types get the general policy's code
        // alone. Both handlers need current_exception(), which is set only while they run.
        try {
            outcome.text = awaitBlocking(*context, service->translateInsertedOutput(source, target, rewriteContext));
        } catch (const DeepSeekFinalRewriteError& error) {
            outcome.diagnosticCode = KestrovaAIBrokerSmokeCommand::diagnosticCode(
                error, VoiceAIRequestFailurePolicy::presentation(std::current_exception()).diagnosticCode);
        } catch (...) {
            outcome.diagnosticCode = VoiceAIRequestFailurePolicy::presentation(std::current_exception()).diagnosticCode;
        }
        return outcome;
    };
}

// One connection configuration per attempt: a fresh voice id, the current time, ten minutes of validity, a random
// nonce; no hotwords, no word timings.
TencentCloudRealtimeASRConfiguration smokeConfiguration(const TencentCloudASRCredentials& credentials) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The range starts at 1, so the nonce is never zero, and its upper end exceeds 32 bits, which
    // is why the distribution is 64-bit.
    std::random_device device;
    std::uniform_int_distribution<std::int64_t> nonce(1, 9'999'999'999);
    return {credentials, crypto::makeUUID(), now, now + 600, nonce(device), std::nullopt, false};
}

// Wires the smoke test so that its steps act on the same objects: the store that is emptied is the
// one the coordinator works with and the one read back afterwards. The coordinator is bound to
// this context's executor, so its refresh has to be awaited on this context and no other. With the
// long-term key source throwing, credentials can only come from the broker or the store.
int runASRBrokerSmoke(const KestrovaEvalServices& services, const std::vector<std::string>& arguments,
                      const std::filesystem::path& folder) {
    auto context = std::make_shared<boost::asio::io_context>();
    auto tokenProvider = makeTokenProvider(services);
    auto store = std::make_shared<KestrovaASRSessionCredentialStore>(services.secrets);
    auto client = std::make_shared<KestrovaASRSessionClient>(tokenProvider, services.session);
    // This test never falls back to long-term keys.
    auto coordinator = std::make_shared<KestrovaASRSessionCredentialCoordinator>(
        client, store, context->get_executor(),
        []() -> TencentCloudASRCredentials { throw KestrovaASRSessionError::noUsableCredentials(); });
    const auto recognizer = services.recognizer;
    KestrovaASRBrokerSmokeCommand::Dependencies dependencies{
        .longTermKeyFiles = KestrovaASRBrokerSmokeCommand::standardLongTermKeyFiles(services.environment),
        .requireControlPlane = [context, tokenProvider] { requireAccessToken(*context, *tokenProvider); },
        .deleteStoredCredentials = [store] { store->remove(); },
        .forceRefresh = [context, coordinator] { return awaitBlocking(*context, coordinator->ensureValidCredentials(true)); },
        .loadStoredCredentials = [store] { return store->load(); },
        .transcribe =
            [recognizer](const std::string& pcm, const TencentCloudASRCredentials& credentials) {
                // The configuration is built inside the call, so a retry gets a new voice id,
                // nonce and validity window instead of reusing spent ones.
                return KestrovaASRBrokerSmokeClient::transcribe(pcm, smokeConfiguration(credentials), recognizer);
            },
        .errorType = [](std::exception_ptr error) { return evalErrorTypeName(error); }};
    return KestrovaASRBrokerSmokeCommand::run(arguments, folder, dependencies, services.environment);
}

} // namespace

KestrovaEvalTasks KestrovaEvalTasks::standard() { return standard(KestrovaEvalServices{}); }

// Every task captures its own copy of the services, so the tasks stay valid after the argument is
// gone. The copies still share one HTTP session and one secret store, because those are held by
// shared pointer.
KestrovaEvalTasks KestrovaEvalTasks::standard(const KestrovaEvalServices& services) {
    KestrovaEvalTasks tasks;
    tasks.asrEvaluation = [services](const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
        // Made once per run and shared by the two closures below, so the availability check and
        // the transcription consult the same service.
        const auto secondPass = std::make_shared<VoiceRiskSecondPassASRService>(VoiceRiskSecondPassASRService::applicationDefault());
        const auto recognizer = services.recognizer;
        KestrovaASREvalDependencies dependencies{
            .transcribe = [recognizer](const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration) {
                return KestrovaFrozenTencentASRClient::transcribe(pcm, configuration, recognizer);
            },
            .secondPassAvailable = [secondPass] {
                return VoiceRiskSecondPassASRService::isAvailable(secondPass->configuration());
            },
            .secondPass = [secondPass](const KestrovaFrozenPCM& pcm) {
                // Copies the samples byte by byte into the unsigned buffer the service takes; rate
                // and channel count must travel with them, as raw PCM does not describe itself.
                return secondPass->transcribeAndWait(std::vector<std::uint8_t>(pcm.data.begin(), pcm.data.end()),
                                                     pcm.sampleRate, pcm.channelCount);
            }};
        return KestrovaASREvalCommand::run(arguments, folder, dependencies);
    };
    tasks.rewriteEvaluation = [services](const KestrovaEvalRewriteOptions& options, const std::filesystem::path& folder) {
        // The reference is to this task's own captured copy, and runRewrite uses the loader before
        // it returns. Clock and user defaults are not set here and keep the defaults of the
        // dependencies struct.
        KestrovaEvalCommand::runRewrite(options, folder,
                                        {.loadService = [&services] { return makeRewriteService(services); },
                                         .environment = services.environment});
    };
    tasks.aiBrokerSmoke = [services](const std::vector<std::string>& arguments) {
        // An empty sleep function means the real pause on the current thread; a supplied one
        // replaces it entirely. The translator is passed as a factory, so its token check happens
        // when the command asks for it.
        KestrovaAIBrokerSmokeCommand::Dependencies dependencies{
            .makeTranslator = [&services] { return makeTranslator(services); },
            .resourcesFolder = directories::resources(services.environment),
            .sleep = services.sleep ? services.sleep
                                    : [](double seconds) {
                                          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                                      }};
        return KestrovaAIBrokerSmokeCommand::run(arguments, dependencies);
    };
    tasks.asrBrokerSmoke = [services](const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
        return runASRBrokerSmoke(services, arguments, folder);
    };
    return tasks;
}

} // namespace kestrova
