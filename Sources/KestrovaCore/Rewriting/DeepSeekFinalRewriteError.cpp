/*
 * Builds the rewrite service's errors and words them for two readers. One factory per case calls
 * the private constructor and fills just the fields that case carries, leaving the status 0 and
 * the texts empty otherwise. what() then gives a fixed name for the case, and errorDescription()
 * the interface text. Both switch over the same cases, so a new case needs a branch in each.
 */
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {

DeepSeekFinalRewriteError::DeepSeekFinalRewriteError(Case errorCase, int statusCode, std::string body,
                                                     std::string reason)
    : case_(errorCase), statusCode_(statusCode), body_(std::move(body)), reason_(std::move(reason)) {}

// Returns string literals, so nothing is allocated, as noexcept calls for, and the pointer
// outlives the error object.
const char* DeepSeekFinalRewriteError::what() const noexcept {
    switch (case_) {
    case Case::httpError: return "DeepSeekFinalRewriteError.httpError";
    case Case::translationQualityRejected: return "DeepSeekFinalRewriteError.translationQualityRejected";
    case Case::rewriteQualityRejected: return "DeepSeekFinalRewriteError.rewriteQualityRejected";
    case Case::missingAPIKey: return "DeepSeekFinalRewriteError.missingAPIKey";
    case Case::invalidResponse: return "DeepSeekFinalRewriteError.invalidResponse";
    case Case::emptyRewrite: return "DeepSeekFinalRewriteError.emptyRewrite";
    }
    // Reached only by a value outside the enumeration.
    return "DeepSeekFinalRewriteError";
}

// The status and body also end up in errorDescription(), but not in what().
DeepSeekFinalRewriteError DeepSeekFinalRewriteError::httpError(int statusCode, std::string body) {
    return DeepSeekFinalRewriteError(Case::httpError, statusCode, std::move(body), {});
}

DeepSeekFinalRewriteError DeepSeekFinalRewriteError::translationQualityRejected(std::string reason) {
    return DeepSeekFinalRewriteError(Case::translationQualityRejected, 0, {}, std::move(reason));
}

DeepSeekFinalRewriteError DeepSeekFinalRewriteError::rewriteQualityRejected(std::string reason) {
    return DeepSeekFinalRewriteError(Case::rewriteQualityRejected, 0, {}, std::move(reason));
}

DeepSeekFinalRewriteError DeepSeekFinalRewriteError::missingAPIKey() {
    return DeepSeekFinalRewriteError(Case::missingAPIKey, 0, {}, {});
}

DeepSeekFinalRewriteError DeepSeekFinalRewriteError::invalidResponse() {
    return DeepSeekFinalRewriteError(Case::invalidResponse, 0, {}, {});
}

DeepSeekFinalRewriteError DeepSeekFinalRewriteError::emptyRewrite() {
    return DeepSeekFinalRewriteError(Case::emptyRewrite, 0, {}, {});
}

std::string DeepSeekFinalRewriteError::errorDescription(std::optional<VoiceInterfaceLanguage> language) const {
    using Key = VoiceInterfaceStringKey;
    switch (case_) {
    // The only text that takes arguments: the status first, then the body.
    case Case::httpError: return VoiceInterfaceStrings::text(Key::errorDeepSeekHTTP, language, statusCode_, body_);
    // Both quality rejections read like an invalid response. The reason is not part of the text,
    // so a caller that needs it has to ask reason().
    case Case::translationQualityRejected:
    case Case::rewriteQualityRejected:
    case Case::invalidResponse: return VoiceInterfaceStrings::text(Key::errorDeepSeekInvalidResponse, language);
    case Case::missingAPIKey: return VoiceInterfaceStrings::text(Key::errorDeepSeekMissingAPIKey, language);
    case Case::emptyRewrite: return VoiceInterfaceStrings::text(Key::errorDeepSeekEmptyRewrite, language);
    }
    return {};
}

} // namespace kestrova
