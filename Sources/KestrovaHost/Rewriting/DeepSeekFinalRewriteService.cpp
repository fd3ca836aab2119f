/*
 * Runs one chat-completion request from loading an endpoint to a judged answer, writing
 * diagnostics on the way. `complete` builds a `Call`, reads the configuration on the provider
 * queue, may let the gateway replace it, then loops over the attempts until one yields non-blank
 * text. That text goes to `accept`, which returns it, returns a fallback made from the source
 * text, or throws. Both coroutines share the `Call`: its attempt fields must be set before a
 * record is made, because `eventFields` and `logFailure` copy whatever attempt it holds at that
 * moment.
 */
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Rewriting/DeepSeekChatCompletion.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"
#include "KestrovaPlatform/Network/HTTPClientAwait.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace asio = boost::asio;
using namespace rewriting;

namespace {

using Configuration = DeepSeekFinalRewriteConfiguration;
using SteadyClock = std::chrono::steady_clock;

// Operations whose answers `accept` puts through the quality gate. An operation that is not listed
// skips the gate even when the feature switch is on.
const char* const gatedOperations[] = {"final_rewrite", "final_rewrite_cleanup_retry", "speculative_rewrite",
                                       "quick_organize_text", "quick_organize_text_retry"};

// Compares whole names, not prefixes, which is why "quick_organize_text_retry" needs its own entry
// beside "quick_organize_text".
bool isGated(const std::string& operation) {
    for (const char* gated : gatedOperations) {
        if (operation == gated) return true;
    }
    return false;
}

// Falls back to "unknown" when the dictionary is not an object, the key is missing or the value is
// not a string, so an incomplete info file cannot make the constructor throw here.
std::string infoText(const nlohmann::json& info, const char* key) {
    if (info.is_object()) {
        if (const auto found = info.find(key); found != info.end() && found->is_string()) return *found;
    }
    return "unknown";
}

// The result goes into each record of the call. A screen reply's prompt is reduced to its length
// before it reaches the logger, so 1200 characters become "screen_reply prompt redacted;
// characters=1200"; for other operations the preview is the user prompt itself.
std::string diagnosticPromptPreview(const std::string& operation, const std::string& prompt) {
    if (operation == "screen_reply") {
        return "screen_reply prompt redacted; characters=" + std::to_string(text::characterCount(prompt));
    }
    return prompt;
}

// The Kimi high-speed preset gets two more tries: itself again, then the plain code model without thinking.
std::vector<Configuration> requestAttemptConfigurations(const Configuration& configuration) {
    if (configuration.providerID == DeepSeekProviderPresets::tokenHubKimiID &&
        configuration.model == DeepSeekProviderPresets::kimiHighSpeedModel) {
        Configuration fallback = configuration;
        fallback.model = DeepSeekProviderPresets::kimiCodeModel;
        fallback.thinkingMode = DeepSeekThinkingMode::omitted;
        // Raises a small limit and leaves larger ones alone: 16 becomes 32, 4096 stays 4096.
        fallback.maxOutputTokens = std::max<std::int64_t>(configuration.maxOutputTokens, 32);
        // Takes precedence over the temperature the caller asked for when `complete` prepares this
        // attempt.
        fallback.fixedTemperature = 1.0;
        return {configuration, configuration, fallback};
    }
    return {configuration};
}

// Whether a failed Kimi attempt moves on to the next one. Cancellations never do: the user's text is not sent again.
bool kimiMovesOn(const std::exception_ptr& error) {
    if (isCancellation(error)) return false;
    try {
        // Rethrowing is how the stored exception is sorted by type; the handlers below turn it
        // into a yes or no, so nothing escapes.
        std::rethrow_exception(error);
    } catch (const DeepSeekFinalRewriteError& rewriteError) {
        using C = DeepSeekFinalRewriteError::Case;
        // An answer without usable text or a status from 500 up is worth another try: 503 moves
        // on, while 429 or 401 ends the call.
        return rewriteError.errorCase() == C::emptyRewrite ||
               (rewriteError.errorCase() == C::httpError && rewriteError.statusCode() > 499);
    } catch (const URLError&) {
        return true;
    } catch (...) {
        // Anything else, such as a body that cannot be decoded, ends the call at once.
        return false;
    }
}

} // namespace

// The state of one `complete` run. It is held by shared_ptr so that `accept` and `logFailure`,
// which are coroutines, keep it alive across their waits. The attempt, its temperature and
// timeout, the status, body and finish reason describe one attempt and are replaced when the next
// begins; the rest belongs to the whole call.
struct DeepSeekFinalRewriteService::Call {
    CompletionArguments arguments;
    std::string requestID;
    // Set on construction, before the configuration is read, so latencies include loading, the
    // gateway and earlier attempts, not just the last request.
    SteadyClock::time_point start = SteadyClock::now();
    std::string promptPreview;
    // The attempt that is running or ended the call.
    std::optional<Configuration> attempt;
    double attemptTemperature = 0;
    double attemptTimeout = 0;
    std::optional<int> httpStatus;
    // The answer's body as received (valid UTF-8 or empty); made quotable only when a record or error needs it.
    std::string responseBody;
    std::int64_t promptCharacters = 0;
    // Mutable because `timeBudget` receives the call as const and still stores its result here.
    mutable std::optional<double> policyBudget;
    std::optional<std::string> finishReason;

    std::int64_t latencyMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    }
    // Handed to `quotableServerText` together with server or error text. It is empty until an
    // attempt is set, which is the case for failures while loading.
    std::string secret() const { return attempt ? attempt->credentials.apiKey() : std::string(); }
};

DeepSeekFinalRewriteService::Settings DeepSeekFinalRewriteService::Settings::standard() {
    const Environment environment = processEnvironment();
    // The file locations and info dictionary come from one snapshot of the environment, while the
    // stored function reads the environment again on each call, so feature switches can follow
    // later changes. The null queue is replaced in the constructor.
    return Settings{standardUserDefaults(), [] { return processEnvironment(); }, mainBundleInfoDictionary(environment),
                    DeepSeekCredentialStore::defaultFileURL(environment),
                    DeepSeekCredentialStore::defaultBundledFileURL(environment), nullptr};
}

DeepSeekFinalRewriteService::ConfigurationLoader DeepSeekFinalRewriteService::defaultConfigurationLoader() {
    // Captures nothing: the environment and both file locations are worked out when the loader
    // runs, not when it is created.
    return [] {
        const Environment environment = processEnvironment();
        return DeepSeekCredentialStore::loadConfiguration(environment, DeepSeekCredentialStore::defaultFileURL(environment),
                                                          DeepSeekCredentialStore::defaultBundledFileURL(environment));
    };
}

// Members are initialised in the order the class declares them, not the order written here.
// `appVersion_` and `appBuild_` read `settings_`, since the parameter has been moved from by then,
// so they must stay declared after it.
DeepSeekFinalRewriteService::DeepSeekFinalRewriteService(std::shared_ptr<HTTPClient> session, bool providerRaceEnabled,
                                                         std::shared_ptr<KestrovaAIGatewayClient> gatewayClient,
                                                         ConfigurationLoader configurationLoader,
                                                         DeepSeekRewritePolicies policies,
                                                         DeepSeekRewriteDiagnosticsLogger& diagnosticsLogger,
                                                         Settings settings)
    : session_(std::move(session)),
      configurationLoader_(std::move(configurationLoader)),
      providerRaceEnabled_(providerRaceEnabled),
      gatewayClient_(std::move(gatewayClient)),
      diagnosticsLogger_(diagnosticsLogger),
      policies_(std::move(policies)),
      settings_(std::move(settings)),
      appVersion_(infoText(settings_.infoDictionary, "CFBundleShortVersionString")),
      appBuild_(infoText(settings_.infoDictionary, "CFBundleVersion")) {
    // Checked once here, so that the code below can call the policies without testing each of
    // them. It must look at the member, because the parameter has already been moved from.
    if (const auto missing = policies_.missingMembers(); !missing.empty()) {
        throw std::invalid_argument("rewrite policies not set: " + text::join(missing, ", "));
    }
    if (!settings_.providerFileQueue) settings_.providerFileQueue = std::make_shared<SerialQueue>("rewrite provider file");
}

// Takes the loader by value because the coroutine may outlive the caller's variable; a reference
// could dangle across the wait.
asio::awaitable<Configuration> DeepSeekFinalRewriteService::loadOnProviderQueue(ConfigurationLoader loader) const {
    std::function<Configuration()> work = std::move(loader);
    Task<Configuration> loading = performOn<Configuration>(settings_.providerFileQueue, std::move(work));
    Configuration configuration = co_await std::move(loading);
    co_return configuration;
}

// Defaults and environment are consulted at each check, so switching the gate affects answers
// judged afterwards without rebuilding the service.
bool DeepSeekFinalRewriteService::qualityGateEnabled() const {
    return VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::rewriteQualityGateV2, *settings_.userDefaults,
                                               settings_.environment());
}

bool DeepSeekFinalRewriteService::plaintextDiagnostics() const {
    return VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                  *settings_.userDefaults, settings_.environment());
}

// The plaintext switch is read for each record and applied when the event is made, before the
// logger sees it. Callers wait for the append, so a call's records are written in order and before
// its result is handed back.
asio::awaitable<void> DeepSeekFinalRewriteService::record(DeepSeekRewriteDiagnosticEvent fields) {
    DeepSeekRewriteDiagnosticEvent event = DeepSeekRewriteDiagnosticEvent::make(std::move(fields), plaintextDiagnostics());
    co_await appendAndWait(diagnosticsLogger_, std::move(event));
}

// Fills the fields that the different events share; callers then add or overwrite what is specific
// to theirs. Model, host, temperature and timeout stay unset while no attempt is known.
DeepSeekRewriteDiagnosticEvent DeepSeekFinalRewriteService::eventFields(const Call& call, const char* name) const {
    const auto& a = call.arguments;
    DeepSeekRewriteDiagnosticEvent fields;
    fields.sessionID = a.context.sessionID();
    fields.requestID = call.requestID;
    fields.event = name;
    fields.operation = a.operation;
    fields.outputLanguage = std::string(rawValue(a.outputLanguage));
    fields.rewriteStyle = std::string(rawValue(a.style));
    fields.promptMode = std::string(rawValue(a.promptPlan.mode));
    fields.selectedTextCharacters = a.selectedTextCharacters;
    fields.instructionCharacters = a.instructionCharacters;
    fields.contextSummary = a.context.diagnosticsSummary();
    fields.promptPreview = call.promptPreview;
    fields.promptCharacters = call.promptCharacters;
    // The conversion to string_view makes this compare the text; comparing the bare pointers would
    // compare addresses.
    if (std::string_view(name) != "started") fields.latencyMs = call.latencyMs();
    if (call.attempt) {
        fields.model = call.attempt->model;
        fields.endpointHost = call.attempt->chatCompletionsURL().host();
        fields.temperature = call.attemptTemperature;
        fields.timeoutSeconds = call.attemptTimeout;
    }
    return fields;
}

// Picks the larger of the policy's budget and the endpoint's own timeout. Translations after
// insertion that go through the gateway ignore the endpoint's timeout and use a floor of 5 seconds
// instead. With a policy of 3 and an endpoint timeout of 30, such a translation gets 5 and other
// calls get 30; with a policy of 12 the translation gets 12.
double DeepSeekFinalRewriteService::timeBudget(const Call& call, const Configuration& configuration) const {
    const auto& a = call.arguments;
    // The policy's budget depends on the call alone; it is worked out once and reused by every attempt.
    if (!call.policyBudget) {
        call.policyBudget = policies_.timeoutSeconds(RewriteTimeoutInputs{
            a.operation, call.promptCharacters, a.selectedTextCharacters, a.instructionCharacters, a.sourceText,
            a.style, a.promptPlan.mode});
    }
    const double policy = *call.policyBudget;
    if (configuration.providerID == KestrovaAIGatewayClient::providerID &&
        text::startsWith(a.operation, "post_insert_translation")) {
        return std::max(policy, 5.0);
    }
    return std::max(policy, configuration.timeoutSeconds);
}

asio::awaitable<void> DeepSeekFinalRewriteService::logFailure(std::shared_ptr<Call> call, std::exception_ptr error,
                                                              std::optional<int> httpStatus,
                                                              std::optional<std::string> responseBody,
                                                              std::optional<double> temperature) {
    DeepSeekRewriteDiagnosticEvent fields = eventFields(*call, "failed");
    // Counts the preview rather than the prompt. The two agree except for a screen reply, where
    // the redacted line is measured: for a 1200-character prompt that is 45.
    fields.promptCharacters = text::characterCount(call->promptPreview);
    // Passed only by failures that happen before an attempt is set, where `eventFields` has no
    // temperature to give. Later failures pass none and keep the attempt's value.
    if (temperature) fields.temperature = temperature;
    fields.httpStatus = httpStatus;
    if (responseBody) fields.responseBodyPreview = quotableServerText(*responseBody, call->secret());
    fields.errorType = errorTypeName(error);
    fields.errorMessage = quotableServerText(errorMessage(error), call->secret());
    co_await record(std::move(fields));
}

asio::awaitable<std::string> DeepSeekFinalRewriteService::complete(CompletionArguments arguments) {
    // Keeps the service alive across the waits below, even if its owner lets go. It requires that
    // the service is owned by a shared_ptr; otherwise this throws.
    auto self = shared_from_this();
    // The ID and the preview are taken before `arguments` is moved into the call. The ID stays the
    // same for all records and attempts of the call.
    std::string requestID = arguments.operationID.value_or(crypto::makeUUID());
    std::string preview = diagnosticPromptPreview(arguments.operation, arguments.promptPlan.userPrompt);
    auto call = std::make_shared<Call>(Call{std::move(arguments), std::move(requestID)});
    call->promptPreview = std::move(preview);
    call->promptCharacters = text::characterCount(call->arguments.promptPlan.userPrompt);
    const CompletionArguments& a = call->arguments;

    std::optional<Configuration> loaded;
    // Errors are stored and dealt with after the handler because co_await is not allowed inside a
    // catch block, and logging has to be awaited. The gateway and request steps below do the same.
    std::exception_ptr loadError;
    try {
        ConfigurationLoader loader = a.overrideConfigurationLoader ? a.overrideConfigurationLoader : configurationLoader_;
        Configuration read = co_await loadOnProviderQueue(std::move(loader));
        loaded = std::move(read);
    } catch (...) {
        loadError = std::current_exception();
    }
    const bool controlPlane = gatewayClient_->tokenProvider().configuration().has_value();
    // A failed load is final only when the gateway cannot step in: the caller supplied its own
    // loader, or the gateway's token provider has no configuration. Otherwise the gateway may
    // still provide an endpoint.
    if (loadError && (a.overrideConfigurationLoader || !controlPlane)) {
        co_await logFailure(call, loadError, std::nullopt, std::nullopt, a.temperature);
        std::rethrow_exception(loadError);
    }

    std::optional<Configuration> configuration = loaded;
    if (!a.overrideConfigurationLoader && controlPlane) {
        std::exception_ptr gatewayError;
        try {
            // The gateway is given a copy of the local endpoint, if one was loaded. When it
            // returns nothing or fails, `configuration` still holds that local endpoint.
            std::optional<Configuration> fallback = loaded;
            std::optional<Configuration> gateway = co_await gatewayClient_->configuration(std::move(fallback));
            if (gateway) configuration = std::move(gateway);
        } catch (...) {
            gatewayError = std::current_exception();
        }
        // The gateway's own failure only means the direct endpoint is used, unless the task was cancelled.
        if (isCancellation(gatewayError)) std::rethrow_exception(gatewayError);
        // Neither source gave an endpoint. The caller gets the missing-key error here, not the
        // loader's or the gateway's own.
        if (!configuration) {
            const auto error = std::make_exception_ptr(DeepSeekFinalRewriteError::missingAPIKey());
            co_await logFailure(call, error, std::nullopt, std::nullopt, a.temperature);
            std::rethrow_exception(error);
        }
    }
    co_await throwIfCancelled();

    const Configuration callConfiguration = *configuration;
    // The attempt must be set before the "started" record, which would otherwise lack model, host,
    // temperature and timeout. These are the values of the loaded endpoint; the loop sets them
    // again for each attempt.
    call->attempt = callConfiguration;
    call->attemptTemperature = callConfiguration.resolvedTemperature(a.temperature);
    call->attemptTimeout = timeBudget(*call, callConfiguration);
    DeepSeekRewriteDiagnosticEvent started = eventFields(*call, "started");
    co_await record(std::move(started));

    // The gateway gets a single attempt, whatever its model; other endpoints may get the retry
    // list.
    const std::vector<Configuration> attempts = callConfiguration.providerID == KestrovaAIGatewayClient::providerID
                                                    ? std::vector<Configuration>{callConfiguration}
                                                    : requestAttemptConfigurations(callConfiguration);

    // Checking once is enough, because the attempts are copies that change neither credentials nor
    // provider. It comes after the "started" record, so such a call leaves a "started" and a
    // "failed" record.
    if (!callConfiguration.credentials.isComplete()) {
        const auto error = std::make_exception_ptr(DeepSeekFinalRewriteError::missingAPIKey());
        co_await logFailure(call, error, std::nullopt, std::nullopt, std::nullopt);
        std::rethrow_exception(error);
    }

    std::exception_ptr lastError;
    for (std::size_t index = 0; index < attempts.size(); ++index) {
        co_await throwIfCancelled();
        const Configuration& attempt = attempts[index];
        call->attempt = attempt;
        // Order of precedence: the attempt's fixed temperature, the loaded endpoint's, then the
        // caller's. With a requested 0.1 and no fixed value in the endpoint, the Kimi fallback
        // still sends 1.0.
        call->attemptTemperature =
            attempt.fixedTemperature.value_or(callConfiguration.fixedTemperature.value_or(a.temperature));
        call->attemptTimeout = timeBudget(*call, attempt);
        // Clears what the previous attempt left. Without this, a connection failure after a 503
        // would be logged with the old status and body.
        call->httpStatus.reset();
        call->responseBody.clear();
        call->finishReason.reset();

        std::exception_ptr failure;
        std::optional<std::string> accepted;
        try {
            HTTPRequest request(attempt.chatCompletionsURL());
            request.method = "POST";
            request.timeoutSeconds = call->attemptTimeout;
            // Noted before sending, so that a request which fails or times out counts too. Taking
            // the maximum keeps the longest limit across attempts and across calls sharing the
            // report.
            if (a.report) {
                a.report->longestRequestTimeoutSeconds =
                    std::max(a.report->longestRequestTimeoutSeconds.value_or(0.0), call->attemptTimeout);
            }
            request.headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + attempt.credentials.apiKey()}};
            // Only the gateway receives these headers. The request ID is new for each request,
            // while the operation ID is the call's own and ties its requests to the diagnostics.
            if (attempt.providerID == KestrovaAIGatewayClient::providerID) {
                request.headers.emplace_back("X-Kestrova-Operation", a.operation);
                request.headers.emplace_back("X-Kestrova-Request-ID", crypto::makeUUID());
                request.headers.emplace_back("X-Kestrova-Operation-ID", call->requestID);
                request.headers.emplace_back("X-Kestrova-App-Version", appVersion_);
                request.headers.emplace_back("X-Kestrova-App-Build", appBuild_);
            }
            DeepSeekChatCompletionRequest body;
            body.model = attempt.model;
            body.messages = {{"system", a.promptPlan.systemPrompt}, {"user", a.promptPlan.userPrompt}};
            body.temperature = call->attemptTemperature;
            body.maxTokens = attempt.maxOutputTokens;
            // When thinking is omitted the field is left unset, rather than set to a value that
            // means off.
            if (attempt.thinkingMode != DeepSeekThinkingMode::omitted) {
                body.thinking = DeepSeekChatCompletionRequest::Thinking{std::string(rawValue(attempt.thinkingMode))};
            }
            request.body = body.encoded();

            HTTPResponse response = co_await asyncSend(*session_, std::move(request));
            // An answer that arrives after a cancellation is dropped.
            co_await throwIfCancelled();

            const bool textBody = text::isValidUTF8(response.body);
            call->httpStatus = response.statusCode;
            // Moved only when it is valid UTF-8, which keeps `responseBody` quotable. Otherwise
            // the bytes stay in `response.body`, and the decoder below is given whichever of the
            // two holds them.
            if (textBody) call->responseBody = std::move(response.body);
            if (!response.isSuccess()) {
                throw DeepSeekFinalRewriteError::httpError(
                    response.statusCode,
                    textBody ? quotableServerText(call->responseBody, attempt.credentials.apiKey()) : "无错误详情");
            }
            const auto decoded = DeepSeekChatCompletionResponse::decode(textBody ? call->responseBody : response.body);
            // No choices, or a first choice with nothing but whitespace, counts as an empty
            // rewrite, which lets a Kimi call go on to its next attempt. Further choices are
            // ignored.
            if (decoded.choices.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
            call->finishReason = decoded.choices.front().finishReason;
            std::string content = text::trimmed(decoded.choices.front().message.content);
            if (content.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
            accepted = std::move(content);
        } catch (...) {
            failure = std::current_exception();
        }

        if (accepted) {
            // The answer's judgement ends the call, whatever it decides.
            std::shared_ptr<Call> accepting = call;
            std::string answer = std::move(*accepted);
            std::string text = co_await accept(std::move(accepting), std::move(answer));
            co_return text;
        }
        // A cancellation leaves without a "failed" record.
        if (isCancellation(failure)) std::rethrow_exception(failure);
        lastError = failure;
        const bool last = index + 1 == attempts.size();
        // Only the failure that ends the call is recorded. If the first Kimi attempt gets a 503
        // and the second succeeds, the log shows "started" and then the outcome from `accept`,
        // with no trace of the 503.
        if (last || attempt.providerID != DeepSeekProviderPresets::tokenHubKimiID || !kimiMovesOn(failure)) {
            // Status and body belong to the record only when the failure was the HTTP error itself.
            const bool httpFailure = call->httpStatus && !(*call->httpStatus >= 200 && *call->httpStatus <= 299);
            std::optional<int> status = httpFailure ? call->httpStatus : std::nullopt;
            std::optional<std::string> body;
            if (httpFailure) body = call->responseBody;
            co_await logFailure(call, failure, status, std::move(body), std::nullopt);
            std::rethrow_exception(failure);
        }
    }
    if (lastError) std::rethrow_exception(lastError);
    throw DeepSeekFinalRewriteError::emptyRewrite();
}

// Judges the model's text in a fixed order: sanitize, reject if empty, guard, protect dictionary
// terms, quality gate, then success. It runs outside the attempt loop's try block, so a rejection
// here goes to the caller and never starts another attempt.
asio::awaitable<std::string> DeepSeekFinalRewriteService::accept(std::shared_ptr<Call> call, std::string rawText) {
    const CompletionArguments& a = call->arguments;
    const VoicePersonalDictionary& dictionary = a.context.personalDictionary();

    const std::string cleaned = policies_.sanitize(rawText);
    if (cleaned.empty()) {
        const auto error = std::make_exception_ptr(DeepSeekFinalRewriteError::emptyRewrite());
        std::optional<std::string> body = call->responseBody;
        // Unlike the loop, this passes on the status and body even for a 2xx answer, because the
        // answer itself is what was rejected.
        co_await logFailure(call, error, call->httpStatus, std::move(body), std::nullopt);
        std::rethrow_exception(error);
    }

    if (policies_.shouldUseSafeFallback(a.sourceText, cleaned, a.operation)) {
        // The replacement is built from the source text, not from the model's answer. Without a
        // source it starts from an empty string, and an empty result ends the call with an error.
        const std::string safe =
            VoicePersonalDictionaryTextProtector::protect(policies_.fallbackText(a.sourceText.value_or("")), dictionary);
        if (safe.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
        auto fields = eventFields(*call, "guarded_prompt_injection");
        fields.httpStatus = call->httpStatus;
        fields.finishReason = call->finishReason;
        fields.outputCharacters = text::characterCount(safe);
        fields.outputPreview = safe;
        fields.responseBodyPreview = cleaned;
        co_await record(std::move(fields));
        // The fallback is still in the source's language, so it cannot stand in for a translation.
        // The check follows the record, which means the guard is logged even when the call then
        // throws, and `fallbackUsed` is set only if the text is really returned.
        if (policies_.requiresTranslation(safe, a.outputLanguage)) {
            throw DeepSeekFinalRewriteError::translationQualityRejected("prompt_injection_fallback_wrong_language");
        }
        if (a.report) a.report->fallbackUsed = true;
        co_return safe;
    }

    // The gate and the returned text both use this protected form, so what is judged is what the
    // user gets.
    const std::string candidate = VoicePersonalDictionaryTextProtector::protect(cleaned, dictionary);

    if (isGated(a.operation) && a.sourceText && qualityGateEnabled()) {
        const std::string& source = *a.sourceText;
        const std::string cleanedSource = policies_.sanitize(source);
        const bool translationNeeded = policies_.requiresTranslation(cleanedSource, a.outputLanguage);
        // When a translation is needed, the gate compares against the sanitized source and is told
        // the target language; otherwise it gets the source as it came and no language.
        const RewriteQualityDecision decision =
            translationNeeded ? policies_.qualityGate(cleanedSource, candidate, dictionary, a.outputLanguage)
                              : policies_.qualityGate(source, candidate, dictionary, std::nullopt);
        if (!decision.accepted) {
            const std::string reason = decision.reason.value_or("quality_gate_rejected");
            // Decides between an error and the fallback text. A "final_rewrite" that needs no
            // translation returns the fallback for most reasons, including none given, but throws
            // for "insufficient_cleanup". Speculative and quick-organize operations throw on every
            // rejection.
            const bool thrown = translationNeeded || a.operation == "speculative_rewrite" ||
                                text::startsWith(a.operation, "quick_organize_text") ||
                                decision.reason == std::optional<std::string>("insufficient_cleanup");
            const std::string fallback =
                VoicePersonalDictionaryTextProtector::protect(policies_.fallbackText(source), dictionary);
            auto fields = eventFields(*call, "guarded_quality_v2");
            fields.httpStatus = call->httpStatus;
            // Holds the gate's reason here, not the model's finish reason, and stays unset when
            // the gate gave none.
            fields.finishReason = decision.reason;
            // When the call throws, no text is returned, so the record shows the rejected
            // candidate; otherwise it shows the fallback the user receives.
            const std::string& shown = thrown ? candidate : fallback;
            fields.outputCharacters = text::characterCount(shown);
            fields.outputPreview = shown;
            fields.responseBodyPreview = candidate;
            co_await record(std::move(fields));
            if (translationNeeded) throw DeepSeekFinalRewriteError::translationQualityRejected(reason);
            if (thrown) throw DeepSeekFinalRewriteError::rewriteQualityRejected(reason);
            if (a.report) a.report->fallbackUsed = true;
            co_return fallback;
        }
    }

    // An issue found here does not reject the answer; it is only noted in the "succeeded" record.
    const std::optional<std::string> issue = policies_.qualityIssue(candidate, a.operation, a.outputLanguage);
    auto fields = eventFields(*call, "succeeded");
    fields.httpStatus = call->httpStatus;
    fields.finishReason = call->finishReason;
    fields.outputCharacters = text::characterCount(candidate);
    fields.outputPreview = candidate;
    // The preview field carries the issue if there is one, otherwise the model's text if
    // sanitizing or dictionary protection changed it. It stays unset when the candidate equals
    // that text.
    if (issue) {
        fields.responseBodyPreview = issue;
    } else if (rawText != candidate) {
        fields.responseBodyPreview = rawText;
    }
    co_await record(std::move(fields));
    co_return candidate;
}

} // namespace kestrova
