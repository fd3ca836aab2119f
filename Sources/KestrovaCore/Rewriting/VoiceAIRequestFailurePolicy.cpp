/*
 * Turns a captured exception into a message key, a retry flag and a diagnostic code, and
 * separately decides whether a strict translation retry should run. Both decisions go through
 * inspect, which rethrows the exception to learn its type and hands on either a network error or a
 * rewrite error. A null pointer or another exception type ends in the fallback: a general
 * processing failure and no strict retry.
 */
#include "KestrovaCore/Rewriting/VoiceAIRequestFailurePolicy.h"

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {

namespace {

using Key = VoiceInterfaceStringKey;

// The visitor gets exactly one non-null pointer, so testing one of the two is enough. Both refer
// to the exception being handled, so a visitor must return values and not keep them. Visitor and
// fallback must return the same type, because the return type is deduced from all the return
// statements.
template <typename Visitor, typename Fallback>
auto inspect(const std::exception_ptr& error, Visitor visitor, Fallback fallback) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered before the try.
    if (!error) return fallback();
    try {
        std::rethrow_exception(error);
    } catch (const URLError& urlError) {
        return visitor(&urlError, nullptr);
    } catch (const DeepSeekFinalRewriteError& rewriteError) {
        return visitor(nullptr, &rewriteError);
    } catch (...) {
        return fallback();
    }
}

VoiceAIRequestFailurePresentation fromRewriteError(const DeepSeekFinalRewriteError& error) {
    using C = DeepSeekFinalRewriteError::Case;
    switch (error.errorCase()) {
    case C::httpError: {
        const int status = error.statusCode();
        const std::string code = "http_" + std::to_string(status);
        // 401, 403 and 429 must be tested before the 4xx range, which would otherwise report them
        // as incompatible requests; 404 does fall through to that range and gives "http_404".
        if (status == 401 || status == 403) return {Key::statusAIAuthenticationRequired, true, code};
        if (status == 429) return {Key::statusAIRateLimited, false, code};
        if (status >= 400 && status <= 499) return {Key::statusAIRequestIncompatible, false, code};
        if (status >= 500) return {Key::statusAIServiceUnavailable, true, code};
        // Reached by statuses below 400, such as 302, which are not offered for retry.
        return {Key::statusAIServiceUnavailable, false, code};
    }
    case C::translationQualityRejected: return {Key::statusProcessingFailed, true, "translation_quality_rejected"};
    case C::rewriteQualityRejected: return {Key::statusProcessingFailed, true, "rewrite_quality_rejected"};
    case C::missingAPIKey: return {Key::statusAIAuthenticationRequired, true, "credentials_unavailable"};
    case C::invalidResponse:
    case C::emptyRewrite: return {Key::statusAIServiceUnavailable, true, "invalid_response"};
    }
    return {Key::statusProcessingFailed, false, "unexpected_error"};
}

} // namespace

VoiceAIRequestFailurePresentation VoiceAIRequestFailurePolicy::presentation(const std::exception_ptr& error) {
    return inspect(
        error,
        [](const URLError* urlError, const DeepSeekFinalRewriteError* rewriteError) {
            if (rewriteError) return fromRewriteError(*rewriteError);
            // A cancelled request keeps the network message and code but is not marked retryable.
            const bool cancelled = urlError->code() == URLError::Code::cancelled;
            return VoiceAIRequestFailurePresentation{Key::statusAINetworkUnavailable, !cancelled,
                                                     "network_" + std::to_string(urlError->rawCode())};
        },
        [] { return VoiceAIRequestFailurePresentation{Key::statusProcessingFailed, false, "unexpected_error"}; });
}

bool VoiceAIRequestFailurePolicy::shouldRunStrictTranslationRetry(const std::exception_ptr& error) {
    return inspect(
        error,
        [](const URLError* urlError, const DeepSeekFinalRewriteError* rewriteError) {
            if (urlError) return urlError->code() != URLError::Code::cancelled;
            using C = DeepSeekFinalRewriteError::Case;
            switch (rewriteError->errorCase()) {
            // Among the 4xx statuses only 408 earns the strict retry; 400 or 429 does not.
            case C::httpError: return rewriteError->statusCode() == 408 || rewriteError->statusCode() >= 500;
            case C::translationQualityRejected:
            case C::rewriteQualityRejected:
            case C::invalidResponse:
            case C::emptyRewrite: return true;
            case C::missingAPIKey: return false;
            }
            return false;
        },
        [] { return false; });
}

} // namespace kestrova
