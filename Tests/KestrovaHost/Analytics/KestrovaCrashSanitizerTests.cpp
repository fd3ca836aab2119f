/*
 * Checks how errors are reduced before they may be reported. The sanitiser picks a domain, a
 * number and a fixed code text by the type of the error, and adds the category given by the
 * caller. Texts inside an error can hold what a user wrote or what a provider answered, so none of
 * them may pass. A separate test covers the error object used for failed recognition, which goes
 * through the same reduction when it is reported.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaHost/Analytics/KestrovaCrashSanitizer.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {
namespace {

// The inputs carry marked texts such as "secret body", so a leak would break the comparison of the
// user info.
TEST(KestrovaCrashSanitizerTests, EveryErrorBecomesADomainACodeAndACodeText) {
    struct Case {
        const char* name;
        // An exception_ptr lets unrelated error types share one table and still keeps the full
        // type of each.
        std::exception_ptr error;
        const char* domain;
        long long code;
        const char* codeText;
    };
    // Provider errors without an HTTP status get fixed numbers from 1001 to 1005, while an HTTP
    // error keeps its status, such as 503. URL errors keep their negative codes but share one
    // text. A platform error keeps its number 42 and loses both its domain and its user info. A
    // system error keeps its error number, and an error without any number gets 1.
    const Case cases[] = {
        {"provider http error", std::make_exception_ptr(DeepSeekFinalRewriteError::httpError(503, "secret body")),
         "Kestrova.Provider", 503, "provider_http_error"},
        {"missing key", std::make_exception_ptr(DeepSeekFinalRewriteError::missingAPIKey()), "Kestrova.Provider", 1001,
         "provider_configuration_missing"},
        {"invalid response", std::make_exception_ptr(DeepSeekFinalRewriteError::invalidResponse()),
         "Kestrova.Provider", 1002, "provider_invalid_response"},
        {"empty rewrite", std::make_exception_ptr(DeepSeekFinalRewriteError::emptyRewrite()), "Kestrova.Provider",
         1003, "provider_empty_response"},
        {"translation rejected",
         std::make_exception_ptr(DeepSeekFinalRewriteError::translationQualityRejected("user text here")),
         "Kestrova.Provider", 1004, "translation_quality_rejected"},
        {"rewrite rejected", std::make_exception_ptr(DeepSeekFinalRewriteError::rewriteQualityRejected("reason")),
         "Kestrova.Provider", 1005, "rewrite_quality_rejected"},
        {"URL timeout", std::make_exception_ptr(URLError(URLError::Code::timedOut, "detail")), "Kestrova.Network",
         -1001, "network_request_failed"},
        {"URL connection lost", std::make_exception_ptr(URLError(URLError::Code::networkConnectionLost)),
         "Kestrova.Network", -1005, "network_request_failed"},
        {"platform error", std::make_exception_ptr(PlatformError("Some.Domain", 42, {{"secret", "x"}})),
         "Kestrova.Operation", 42, "operation_failed"},
        {"system error", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "disk")),
         "Kestrova.Operation", ENOSPC, "operation_failed"},
        {"any other error", std::make_exception_ptr(std::runtime_error("message with user text")),
         "Kestrova.Operation", 1, "operation_failed"},
        {"transcription failure", std::make_exception_ptr(KestrovaCrashSanitizer::transcriptionFailure()),
         "Kestrova.Operation", 1, "operation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Throwing the stored error again gives the sanitiser a plain std::exception reference, so
        // it has to find the real type itself, as it would in a general catch block.
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            const PlatformError sanitized = KestrovaCrashSanitizer::sanitizedError(error, "final_rewrite_fallback");
            EXPECT_EQ(sanitized.domain(), c.domain);
            EXPECT_EQ(sanitized.code(), c.code);
            // Exactly the two entries: nothing of the body, the reason or the message comes along.
            EXPECT_EQ(sanitized.userInfo(), (PlatformError::UserInfo{{"category", "final_rewrite_fallback"},
                                                                      {"localizedDescription", c.codeText}}));
        }
    }
}

// This is the object before sanitising. It has its own domain and uses the same text for category
// and description, so it holds nothing about the recording or its content.
TEST(KestrovaCrashSanitizerTests, TranscriptionFailureIsTheRecognitionErrorObject) {
    const PlatformError failure = KestrovaCrashSanitizer::transcriptionFailure();
    EXPECT_EQ(failure.domain(), "Kestrova.ASR");
    EXPECT_EQ(failure.code(), 1);
    EXPECT_EQ(failure.userInfo(), (PlatformError::UserInfo{{"category", "asr_transcription_failed"},
                                                            {"localizedDescription", "asr_transcription_failed"}}));
}

} // namespace
} // namespace kestrova
