// The operations built on `complete`: final rewrite and provider race, speculative rewrite, translation of inserted
// text, the quick command and the workflow classification.
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Rewriting/DeepSeekChatCompletion.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/VoiceAIRequestFailurePolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaPlatform/Network/HTTPClientAwait.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace asio = boost::asio;
using namespace rewriting;

namespace {

using Case = DeepSeekFinalRewriteError::Case;

// Recovers the typed error from a stored exception by rethrowing it and catching it again, and
// returns a copy. A null pointer or an exception of another type gives nullopt, so callers can
// test the case without a try block of their own.
std::optional<DeepSeekFinalRewriteError> rewriteError(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DeepSeekFinalRewriteError& found) {
        return found;
    } catch (...) {
        return std::nullopt;
    }
}

// True for just the two quality cases. A null pointer, a cancellation or any foreign exception
// type is false, because rewriteError yields nullopt for them.
bool isQualityRejection(const std::exception_ptr& error) {
    const auto found = rewriteError(error);
    return found && (found->errorCase() == Case::translationQualityRejected ||
                     found->errorCase() == Case::rewriteQualityRejected);
}

} // namespace

// Builds a loader bound to one provider instead of the configured one. Nothing is read here: the
// files are read, and errors thrown, each time the returned function is called.
DeepSeekFinalRewriteService::ConfigurationLoader DeepSeekFinalRewriteService::namedProviderLoader(
    std::string providerID) const {
    // The ID and both file locations are captured by value and `this` is not, so the loader stays
    // valid however long the request arguments holding it live.
    return [providerID = std::move(providerID), file = settings_.providerFileURL,
            bundled = settings_.bundledProviderFileURL] {
        return DeepSeekCredentialStore::loadConfiguration(providerID, file, bundled);
    };
}

// Decides whether a race is possible, and between which providers. With the first preset loaded
// and the second loadable the result is {first, second}; if the second fails to load it is
// {first}; for another loaded provider it is empty. rewrite() races only when it gets two or more
// IDs.
asio::awaitable<std::vector<std::string>> DeepSeekFinalRewriteService::finalRewriteRaceCandidates() const {
    if (!providerRaceEnabled_ || gatewayClient_->tokenProvider().configuration()) co_return std::vector<std::string>{};
    // Both reads of the provider files happen in one turn of the provider file queue.
    std::function<std::vector<std::string>()> work = [loader = configurationLoader_, file = settings_.providerFileURL,
                                                      bundled = settings_.bundledProviderFileURL]() {
        std::string loadedID;
        try {
            loadedID = loader().providerID;
        } catch (...) {
            // A failing load means "no race" and is not reported from here; rewrite() then goes on
            // to its single request.
            return std::vector<std::string>{};
        }
        const std::string deepSeek = DeepSeekProviderPresets::deepSeekID;
        const std::string tokenHub = DeepSeekProviderPresets::tokenHubDeepSeekID;
        if (loadedID != deepSeek && loadedID != tokenHub) return std::vector<std::string>{};
        // The loaded provider's counterpart; the check above leaves just these two IDs possible.
        const std::string other = loadedID == deepSeek ? tokenHub : deepSeek;
        try {
            // Only whether this throws matters, and the loaded value is dropped. Each racing
            // attempt loads its configuration again through namedProviderLoader.
            DeepSeekCredentialStore::loadConfiguration(other, file, bundled);
        } catch (...) {
            return std::vector<std::string>{loadedID};
        }
        return std::vector<std::string>{loadedID, other};
    };
    // The work owns copies of the loader and the paths, so it touches no member of the service
    // while it runs on the queue. This coroutine is suspended meanwhile.
    Task<std::vector<std::string>> reading = performOn<std::vector<std::string>>(settings_.providerFileQueue, std::move(work));
    std::vector<std::string> candidates = co_await std::move(reading);
    co_return candidates;
}

// Sends the same prompt to every given provider at once and returns the text of the first attempt
// to succeed. If none succeeds it throws one of their errors, preferring a quality rejection.
asio::awaitable<std::string> DeepSeekFinalRewriteService::raceFinalRewrite(
    VoiceRewritePromptPlan promptPlan, std::string originalText, VoiceOutputLanguage outputLanguage,
    VoiceRewriteStyle style, VoiceRewriteContext context, std::vector<std::string> providerIDs,
    std::shared_ptr<CallReport> report) {
    // Guarantees at least one child, so that lastError is set by the time it is rethrown at the
    // end; rethrowing a null exception_ptr is undefined.
    if (providerIDs.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
    // Each attempt reports on its own; only the winner's answer says whether the text is the fallback.
    std::vector<std::shared_ptr<CallReport>> childReports;
    auto executor = co_await asio::this_coro::executor;
    // A child holds only this weak reference until it starts; it then locks it and so keeps the
    // service alive for the length of its request.
    std::weak_ptr<DeepSeekFinalRewriteService> weak = weak_from_this();

    using Operation = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<std::string>>(), asio::deferred));
    // Deferred operations do not start when they are created. They all start together when the
    // parallel group is launched.
    std::vector<Operation> children;
    for (const auto& providerID : providerIDs) {
        // The lambda captures nothing and takes its data as parameters, because parameters are
        // kept in the coroutine frame. Captures would live in the lambda object, which is gone at
        // the end of this loop turn, before the child first runs.
        auto child = [](std::weak_ptr<DeepSeekFinalRewriteService> owner, CompletionArguments arguments)
            -> asio::awaitable<std::string> {
            auto service = owner.lock();
            if (!service) throwCancellation();
            std::string text = co_await service->complete(std::move(arguments));
            co_return text;
        };
        // The attempts differ only in their loader and report. childReports, children and
        // providerIDs grow in step, so one index later finds the same attempt in each of them.
        CompletionArguments arguments{promptPlan,
                                      "final_rewrite",
                                      outputLanguage,
                                      style,
                                      std::nullopt,
                                      text::characterCount(originalText),
                                      context,
                                      rewriteTemperature(style),
                                      originalText,
                                      std::nullopt,
                                      namedProviderLoader(providerID),
                                      childReports.emplace_back(std::make_shared<CallReport>())};
        children.push_back(asio::co_spawn(executor, child(weak, std::move(arguments)), asio::deferred));
    }

    // The first success cancels the others (closing their connections); the group returns once all have ended.
    auto [order, errors, texts] = co_await asio::experimental::make_parallel_group(std::move(children))
                                      .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);

    // Takes the longest timeout over all attempts, losers included, and over any value already in
    // the report. Attempts with 12 and 20 give 20; if no attempt recorded one, the report's field
    // stays as it was.
    if (report) {
        for (const auto& child : childReports) {
            if (!child->longestRequestTimeoutSeconds) continue;
            report->longestRequestTimeoutSeconds = std::max(report->longestRequestTimeoutSeconds.value_or(0.0),
                                                            *child->longestRequestTimeoutSeconds);
        }
    }
    std::exception_ptr lastError;
    std::exception_ptr qualityRejection;
    // `order` lists the attempts as they finished, while errors and texts are indexed by launch
    // position. With order {1, 0} and no error at 1, texts[1] is returned, and an attempt that
    // also succeeded but finished later is ignored.
    for (std::size_t index : order) {
        if (!errors[index]) {
            if (report) report->fallbackUsed = childReports[index]->fallbackUsed;
            co_return texts[index];
        }
        lastError = errors[index];
        if (isQualityRejection(errors[index])) qualityRejection = errors[index];
    }
    // A quality rejection outranks a later error of another kind because rewrite() can recover
    // from some rejections. If one provider fails with "insufficient_cleanup" and the other then
    // with an HTTP error, rethrowing the latter would skip the cleanup retry.
    if (qualityRejection) std::rethrow_exception(qualityRejection);
    std::rethrow_exception(lastError);
}

// Runs the final rewrite in stages: a race or a single request first, then a recovery that depends
// on the error. A rejected translation is replaced by translating the local fallback text;
// insufficient cleanup gets one stricter retry and then the local fallback text; any other error
// reaches the caller unchanged.
asio::awaitable<std::string> DeepSeekFinalRewriteService::rewrite(std::string transcript,
                                                                  VoiceOutputLanguage outputLanguage,
                                                                  VoiceRewriteStyle style,
                                                                  VoiceRewriteContext context,
                                                                  std::shared_ptr<CallReport> report) {
    // Keeps the service alive across every suspension below, even if the caller drops its last
    // reference. It requires the service to be owned by a shared_ptr.
    auto self = shared_from_this();
    const std::string trimmed = text::trimmed(transcript);
    if (trimmed.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
    // One plan serves the race, the single request and the cleanup retry. The last argument is
    // empty because no prompt tier is forced here, unlike in speculativeRewrite.
    const VoiceRewritePromptPlan plan =
        policies_.dictationPromptPlan(trimmed, outputLanguage, style, context, std::nullopt);
    const double temperature = rewriteTemperature(style);

    // The error is stored and handled after the try block, since co_await is not allowed inside a
    // catch handler and both recoveries need it.
    std::exception_ptr failure;
    try {
        std::vector<std::string> candidates = co_await finalRewriteRaceCandidates();
        // A lone candidate does not race; it takes the single request below, which names no
        // loader.
        if (candidates.size() >= 2) {
            // The race gets copies that can be moved from, because plan, trimmed and context are
            // needed again by the recovery steps if the race fails.
            VoiceRewritePromptPlan racePlan = plan;
            std::string raceText = trimmed;
            VoiceRewriteContext raceContext = context;
            std::string text = co_await raceFinalRewrite(std::move(racePlan), std::move(raceText), outputLanguage,
                                                         style, std::move(raceContext), std::move(candidates), report);
            co_return text;
        }
        CompletionArguments single{plan,        "final_rewrite", outputLanguage, style,       std::nullopt,
                                   text::characterCount(trimmed), context, temperature, trimmed, std::nullopt, nullptr,
                                   report};
        std::string text = co_await complete(std::move(single));
        co_return text;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto error = rewriteError(failure);
    // Translates the local fallback text instead of asking for the same rewrite again. This call
    // is outside the try block, so an error from it ends the whole rewrite.
    if (error && error->errorCase() == Case::translationQualityRejected) {
        std::string fallback = policies_.fallbackText(trimmed);
        VoiceRewriteContext translationContext = context;
        std::string text = co_await translateInsertedOutput(std::move(fallback), outputLanguage,
                                                            std::move(translationContext), report);
        // Set only once the translation has succeeded; if it throws, this line is not reached.
        if (report) report->fallbackUsed = true;
        co_return text;
    }
    // Only the reason "insufficient_cleanup" earns the retry. Cancellation, network errors and
    // other rejection reasons are rethrown as they came.
    if (!error || error->errorCase() != Case::rewriteQualityRejected || error->reason() != "insufficient_cleanup") {
        std::rethrow_exception(failure);
    }

    // Stops a cancelled call before it spends a second request.
    co_await throwIfCancelled();
    VoiceRewritePromptPlan retryPlan = plan;
    retryPlan.systemPrompt += cleanupRetryNote;
    // The retry may lower the temperature but never raises it: 0.3 becomes 0.1, and 0.05 stays
    // 0.05. The changed operation name tells it apart from the first request.
    CompletionArguments retry{retryPlan, "final_rewrite_cleanup_retry", outputLanguage, style, std::nullopt,
                              text::characterCount(trimmed), context, std::min(temperature, 0.1), trimmed, std::nullopt,
                              nullptr, report};
    try {
        std::string text = co_await complete(std::move(retry));
        co_return text;
    } catch (const DeepSeekFinalRewriteError& retryError) {
        // A second quality rejection, whatever its reason, falls through to the local text. Every
        // other error leaves the method.
        if (retryError.errorCase() != Case::rewriteQualityRejected) throw;
    }
    if (report) report->fallbackUsed = true;
    // The last resort needs no further model request: the fallback text of the transcript, passed
    // through the personal dictionary's protection.
    co_return VoicePersonalDictionaryTextProtector::protect(policies_.fallbackText(trimmed),
                                                            context.personalDictionary());
}

// Rewrites a partial transcript with one request to the named provider, using the caller's prompt
// tier. It has no race, no retry and no fallback text, and fills no report, so any failure goes
// straight to the caller.
asio::awaitable<std::string> DeepSeekFinalRewriteService::speculativeRewrite(std::string partial,
                                                                             std::string providerID,
                                                                             VoiceRewritePromptTier forcedTier,
                                                                             VoiceOutputLanguage outputLanguage,
                                                                             VoiceRewriteStyle style,
                                                                             VoiceRewriteContext context) {
    auto self = shared_from_this();
    const std::string trimmed = text::trimmed(partial);
    if (trimmed.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
    const VoiceRewritePromptPlan plan = policies_.dictationPromptPlan(trimmed, outputLanguage, style, context, forcedTier);
    CompletionArguments request{plan,    "speculative_rewrite",     outputLanguage, style,       std::nullopt,
                                text::characterCount(trimmed), context, rewriteTemperature(style), trimmed, std::nullopt,
                                namedProviderLoader(providerID)};
    std::string text = co_await complete(std::move(request));
    co_return text;
}

// Translates in at most two requests. The strict second one runs when the first answer is judged
// unacceptable, or when it failed with an error the failure policy lets through. rewrite() also
// uses this after a rejected translation.
asio::awaitable<std::string> DeepSeekFinalRewriteService::translateInsertedOutput(std::string text,
                                                                                  VoiceOutputLanguage targetLanguage,
                                                                                  VoiceRewriteContext context,
                                                                                  std::shared_ptr<CallReport> report) {
    auto self = shared_from_this();
    const std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
    // Created once and sent with both requests, so the retry belongs to the same operation as the
    // first attempt.
    const std::string operationID = crypto::makeUUID();
    // Captures by reference, which holds because it is called only in this coroutine's own body,
    // while the locals it reads are still in the frame.
    auto arguments = [&](bool strict) {
        return CompletionArguments{policies_.insertedOutputTranslationPromptPlan(trimmed, targetLanguage, strict),
                                   strict ? "post_insert_translation_retry" : "post_insert_translation",
                                   targetLanguage,
                                   VoiceRewriteStyle::standard,
                                   std::nullopt,
                                   text::characterCount(trimmed),
                                   context,
                                   0.05,
                                   trimmed,
                                   operationID,
                                   nullptr,
                                   report};
    };

    std::exception_ptr failure;
    try {
        CompletionArguments firstRequest = arguments(false);
        std::string first = co_await complete(std::move(firstRequest));
        // evaluateTranslation returns a reason for refusal, so an empty result means the answer is
        // accepted. A refused answer leaves `failure` null and goes on to the strict request.
        if (!policies_.evaluateTranslation(trimmed, first, targetLanguage, context.personalDictionary())) {
            co_return first;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation is tested before the retry policy, so a cancelled call never reaches the
        // strict request.
        if (isCancellation(failure)) throwCancellation();
        if (!VoiceAIRequestFailurePolicy::shouldRunStrictTranslationRetry(failure)) std::rethrow_exception(failure);
    }

    co_await throwIfCancelled();
    CompletionArguments strictRequest = arguments(true);
    std::string strict = co_await complete(std::move(strictRequest));
    // The strict answer is judged by the same check, but there is no third attempt: a refusal
    // becomes an error that carries the reason.
    if (auto reason = policies_.evaluateTranslation(trimmed, strict, targetLanguage, context.personalDictionary())) {
        throw DeepSeekFinalRewriteError::translationQualityRejected(*reason);
    }
    co_return strict;
}

// Handles two kinds of command: organizeText keeps the text's language and retries on a quality
// rejection, and any other value is treated as a quick translation, retried when the output counts
// as identical to the source.
asio::awaitable<std::string> DeepSeekFinalRewriteService::handleQuickShortcutCommand(std::string sourceText,
                                                                                     VoiceShortcutQuickCommand command,
                                                                                     VoiceRewriteContext context) {
    auto self = shared_from_this();
    const std::string trimmed = text::trimmed(sourceText);
    if (trimmed.empty()) throw DeepSeekFinalRewriteError::emptyRewrite();
    const std::int64_t count = text::characterCount(trimmed);

    if (command == VoiceShortcutQuickCommand::organizeText) {
        VoiceOutputLanguage language = VoiceOutputLanguage::simplifiedChinese;
        // The language comes from the text itself when one dominates. Otherwise an English
        // interface gives English, and every other interface language gives Simplified Chinese.
        if (auto dominant = policies_.dominantLanguage(trimmed)) {
            language = *dominant;
        } else if (VoiceInterfaceLocaleStore::load(*settings_.userDefaults) == VoiceInterfaceLanguage::english) {
            language = VoiceOutputLanguage::english;
        }
        const VoiceRewritePromptPlan plan = policies_.quickShortcutCommandPromptPlan(
            trimmed, VoiceShortcutQuickCommand::organizeText, context, VoiceQuickTranslatePromptPass::primary);
        CompletionArguments first{plan, "quick_organize_text", language, VoiceRewriteStyle::standard, count, count,
                                  context, 0.1, trimmed, std::nullopt, nullptr};
        try {
            std::string text = co_await complete(std::move(first));
            co_return text;
        } catch (const DeepSeekFinalRewriteError& error) {
            // Any rewriteQualityRejected leads to the retry, whatever its reason, whereas
            // rewrite() accepts only one. Other errors end the command.
            if (error.errorCase() != Case::rewriteQualityRejected) throw;
        }
        co_await throwIfCancelled();
        VoiceRewritePromptPlan retryPlan = plan;
        retryPlan.systemPrompt += organizeRetryNote;
        // Repeats the request with the extra note and at 0.05 instead of 0.1. There is no local
        // fallback here: if this attempt fails too, its error goes to the caller.
        CompletionArguments retry{retryPlan, "quick_organize_text_retry", language, VoiceRewriteStyle::standard,
                                  count,     count,                       context,  0.05,
                                  trimmed,   std::nullopt,                nullptr};
        std::string text = co_await complete(std::move(retry));
        co_return text;
    }

    // Chosen once, so the first request and the identity retry aim at the same language.
    const VoiceOutputLanguage target = policies_.quickTranslateTarget(trimmed, context);
    auto request = [&](VoiceQuickTranslatePromptPass pass) {
        return CompletionArguments{policies_.quickShortcutCommandPromptPlan(
                                       trimmed, VoiceShortcutQuickCommand::quickTranslate, context, pass),
                                   "quick_shortcut_command",
                                   target,
                                   VoiceRewriteStyle::standard,
                                   std::nullopt,
                                   count,
                                   context,
                                   0.05,
                                   trimmed,
                                   std::nullopt,
                                   nullptr};
    };
    CompletionArguments firstRequest = request(VoiceQuickTranslatePromptPass::primary);
    std::string first = co_await complete(std::move(firstRequest));
    // An answer that counts as the source text repeated back gets one more request with the
    // identityRetry prompt. That second answer is returned as it is, without another comparison.
    if (!policies_.shouldRetryForIdentityOutput(trimmed, first, context)) co_return first;
    co_await throwIfCancelled();
    CompletionArguments retryRequest = request(VoiceQuickTranslatePromptPass::identityRetry);
    std::string retry = co_await complete(std::move(retryRequest));
    co_return retry;
}

// Builds and sends its own HTTP request instead of going through complete(), so the quality checks
// and retries used by the other operations do not apply. One response is decoded and turned into a
// classification.
asio::awaitable<AppWorkflowClassification> DeepSeekFinalRewriteService::classifyApplicationWorkflow(
    VoiceRewriteContext context) {
    auto self = shared_from_this();
    // The provider configuration is read on the provider queue, and the credentials are checked
    // before any request is built.
    const DeepSeekFinalRewriteConfiguration configuration = co_await loadOnProviderQueue(configurationLoader_);
    if (!configuration.credentials.isComplete()) throw DeepSeekFinalRewriteError::missingAPIKey();

    HTTPRequest request(configuration.chatCompletionsURL());
    request.method = "POST";
    // 12 seconds is a lower bound: a configured 8 becomes 12, while 30 stays 30.
    request.timeoutSeconds = std::max(configuration.timeoutSeconds, 12.0);
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + configuration.credentials.apiKey()}};
    // These headers go only to the gateway provider. The request ID and the operation ID are
    // generated separately, so they differ.
    if (configuration.providerID == KestrovaAIGatewayClient::providerID) {
        request.headers.emplace_back("X-Kestrova-Operation", "unknown");
        request.headers.emplace_back("X-Kestrova-Request-ID", crypto::makeUUID());
        request.headers.emplace_back("X-Kestrova-Operation-ID", crypto::makeUUID());
        request.headers.emplace_back("X-Kestrova-App-Version", appVersion_);
        request.headers.emplace_back("X-Kestrova-App-Build", appBuild_);
    }
    DeepSeekChatCompletionRequest body;
    body.model = configuration.model;
    body.messages = {{"system", AppWorkflowClassificationPrompt::systemPrompt()},
                     {"user", AppWorkflowClassificationPrompt::appWorkflowClassificationUserPrompt(context)}};
    body.temperature = 0;
    body.maxTokens = configuration.maxOutputTokens;
    // When the mode is omitted, the field is left unset instead of being given a value.
    if (configuration.thinkingMode != DeepSeekThinkingMode::omitted) {
        body.thinking = DeepSeekChatCompletionRequest::Thinking{std::string(rawValue(configuration.thinkingMode))};
    }
    request.body = body.encoded();

    HTTPResponse response = co_await asyncSend(*session_, std::move(request));
    // Checked before the status, so a call cancelled while waiting ends as a cancellation and not
    // as an HTTP or decoding error.
    co_await throwIfCancelled();
    if (!response.isSuccess()) {
        // The server's text is quoted only when it is valid UTF-8; any other body is replaced by a
        // fixed message, so the error always holds readable text.
        throw DeepSeekFinalRewriteError::httpError(
            response.statusCode, text::isValidUTF8(response.body)
                                     ? quotableServerText(response.body, configuration.credentials.apiKey())
                                     : "无错误详情");
    }
    const auto decoded = DeepSeekChatCompletionResponse::decode(response.body);
    // A response can decode and still have no choices; this check is what makes front() below
    // valid.
    if (decoded.choices.empty()) throw DeepSeekFinalRewriteError::invalidResponse();
    co_return AppWorkflowClassificationPrompt::classification(decoded.choices.front().message.content);
}

} // namespace kestrova
