/*
 * Checks how a failed AI request is turned into a status text key, a retryable flag and a short
 * code, and whether a strict translation retry should follow. Each row wraps an error in an
 * exception pointer and gives it to both policy functions. The rows cover network errors, HTTP
 * statuses, the DeepSeek error cases and exceptions the policy has no special answer for.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceAIRequestFailurePolicy.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {
namespace {

using Key = VoiceInterfaceStringKey;
using E = DeepSeekFinalRewriteError;

TEST(VoiceAIRequestFailurePolicy, PresentationAndStrictRetryPerFailure) {
    struct Case {
        const char* name;
        // An exception pointer can hold unrelated exception types, which lets URL, DeepSeek, Boost
        // and standard errors share one table.
        std::exception_ptr error;
        Key key;
        bool retryable;
        std::string code;
        // Independent of the retryable flag: 408 is not retryable yet runs the strict retry, while
        // 401 is retryable and does not.
        bool strictRetry;
    };
    // Asio reports a cancelled operation with this code. Unlike a cancelled URL request, it gets
    // the same answer as an unknown error: unexpected_error and no retry of either kind.
    const auto taskCancelled = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
    // Codes join a prefix and the number, as in http_401 or network_-999, and the body text stays
    // out of them. Among HTTP statuses, 401 and 403 ask for authentication, 429 has its own key,
    // and 408 and 499 count as incompatible requests. 302 shares the service key with 500 and 503
    // but allows no retry. An empty rewrite reports the same code as an invalid response.
    const Case cases[] = {
        {"url cancelled", std::make_exception_ptr(URLError(URLError::Code::cancelled)), Key::statusAINetworkUnavailable,
         false, "network_-999", false},
        {"url timed out", std::make_exception_ptr(URLError(URLError::Code::timedOut)), Key::statusAINetworkUnavailable,
         true, "network_-1001", true},
        {"http 401", std::make_exception_ptr(E::httpError(401, "secret body")), Key::statusAIAuthenticationRequired,
         true, "http_401", false},
        {"http 403", std::make_exception_ptr(E::httpError(403, "")), Key::statusAIAuthenticationRequired, true,
         "http_403", false},
        {"http 429", std::make_exception_ptr(E::httpError(429, "")), Key::statusAIRateLimited, false, "http_429",
         false},
        {"http 408", std::make_exception_ptr(E::httpError(408, "")), Key::statusAIRequestIncompatible, false,
         "http_408", true},
        {"http 499", std::make_exception_ptr(E::httpError(499, "")), Key::statusAIRequestIncompatible, false,
         "http_499", false},
        {"http 500", std::make_exception_ptr(E::httpError(500, "")), Key::statusAIServiceUnavailable, true, "http_500",
         true},
        {"http 503", std::make_exception_ptr(E::httpError(503, "")), Key::statusAIServiceUnavailable, true, "http_503",
         true},
        {"http 302", std::make_exception_ptr(E::httpError(302, "")), Key::statusAIServiceUnavailable, false,
         "http_302", false},
        {"translation rejected", std::make_exception_ptr(E::translationQualityRejected("x")),
         Key::statusProcessingFailed, true, "translation_quality_rejected", true},
        {"rewrite rejected", std::make_exception_ptr(E::rewriteQualityRejected("x")), Key::statusProcessingFailed,
         true, "rewrite_quality_rejected", true},
        {"missing key", std::make_exception_ptr(E::missingAPIKey()), Key::statusAIAuthenticationRequired, true,
         "credentials_unavailable", false},
        {"invalid response", std::make_exception_ptr(E::invalidResponse()), Key::statusAIServiceUnavailable, true,
         "invalid_response", true},
        {"empty rewrite", std::make_exception_ptr(E::emptyRewrite()), Key::statusAIServiceUnavailable, true,
         "invalid_response", true},
        {"task cancelled", taskCancelled, Key::statusProcessingFailed, false, "unexpected_error", false},
        {"other", std::make_exception_ptr(std::runtime_error("x")), Key::statusProcessingFailed, false,
         "unexpected_error", false},
    };
    for (const auto& c : cases) {
        const auto presentation = VoiceAIRequestFailurePolicy::presentation(c.error);
        // Compares key, flag and code as one value, so a mismatch in any of the three fails the
        // row.
        EXPECT_EQ(presentation, (VoiceAIRequestFailurePresentation{c.key, c.retryable, c.code})) << c.name;
        EXPECT_EQ(VoiceAIRequestFailurePolicy::shouldRunStrictTranslationRetry(c.error), c.strictRetry) << c.name;
    }
}

} // namespace
} // namespace kestrova
