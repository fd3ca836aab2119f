/*
 * Rebuilds an error as a new PlatformError instead of forwarding it. The dynamic type picks the
 * domain and the fixed text: rewrite-service errors first, then URL errors, then one general group
 * for the rest. Only a number is taken from the original, and what() is never read. The caller's
 * category is added to each result of sanitizedError unchanged, so whatever text it holds reaches
 * the report.
 */
#include "KestrovaHost/Analytics/KestrovaCrashSanitizer.h"

#include <system_error>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {
namespace {

// The fixed code text goes under the localized description key, the place where an error's own
// message would otherwise stand.
PlatformError reportable(const char* domain, long long code, const char* codeText, const std::string& category) {
    return PlatformError(domain, code,
                         {{PlatformError::localizedDescriptionKey, codeText},
                          {KestrovaCrashSanitizer::categoryKey, category}});
}

PlatformError providerError(const DeepSeekFinalRewriteError& error, const std::string& category) {
    using Case = DeepSeekFinalRewriteError::Case;
    const char* domain = "Kestrova.Provider";
    switch (error.errorCase()) {
    // The only case whose code varies: a 429 response reports 429. The others start at 1001, above
    // the three-digit HTTP statuses, so the numbers cannot be confused.
    case Case::httpError: return reportable(domain, error.statusCode(), "provider_http_error", category);
    case Case::missingAPIKey: return reportable(domain, 1001, "provider_configuration_missing", category);
    case Case::invalidResponse: return reportable(domain, 1002, "provider_invalid_response", category);
    case Case::emptyRewrite: return reportable(domain, 1003, "provider_empty_response", category);
    case Case::translationQualityRejected: return reportable(domain, 1004, "translation_quality_rejected", category);
    case Case::rewriteQualityRejected: return reportable(domain, 1005, "rewrite_quality_rejected", category);
    }
    // Reached only by a value outside the listed cases; it keeps the function from ending without
    // a return.
    return reportable(domain, 0, "provider_http_error", category);
}

} // namespace

PlatformError KestrovaCrashSanitizer::sanitizedError(const std::exception& error, const std::string& category) {
    if (const auto* provider = dynamic_cast<const DeepSeekFinalRewriteError*>(&error)) {
        return providerError(*provider, category);
    }
    if (const auto* network = dynamic_cast<const URLError*>(&error)) {
        return reportable("Kestrova.Network", network->rawCode(), "network_request_failed", category);
    }
    // Stays 1 for an error that is neither a platform nor a system error, such as a plain
    // std::runtime_error. A system error with value 2 reports 2, but its error category is not
    // kept.
    long long code = 1;
    if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) {
        code = platform->code();
    } else if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        code = system->code().value();
    }
    return reportable("Kestrova.Operation", code, "operation_failed", category);
}

// No caller supplies a category here, so the code text serves as both description and category.
PlatformError KestrovaCrashSanitizer::transcriptionFailure() {
    return PlatformError("Kestrova.ASR", 1,
                         {{PlatformError::localizedDescriptionKey, "asr_transcription_failed"},
                          {categoryKey, "asr_transcription_failed"}});
}

} // namespace kestrova
