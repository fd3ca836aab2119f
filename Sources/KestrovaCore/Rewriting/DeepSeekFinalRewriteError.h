// The error of the chat-completion rewrite service. Its description is an interface text in the current interface
// language; the quality rejections carry a snake_case reason for callers and diagnostics.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"

namespace kestrova {

class DeepSeekFinalRewriteError : public std::exception {
public:
    enum class Case { httpError, translationQualityRejected, rewriteQualityRejected, missingAPIKey, invalidResponse,
                      emptyRewrite };

    static DeepSeekFinalRewriteError httpError(int statusCode, std::string body);
    static DeepSeekFinalRewriteError translationQualityRejected(std::string reason);
    static DeepSeekFinalRewriteError rewriteQualityRejected(std::string reason);
    static DeepSeekFinalRewriteError missingAPIKey();
    static DeepSeekFinalRewriteError invalidResponse();
    static DeepSeekFinalRewriteError emptyRewrite();

    Case errorCase() const { return case_; }
    // httpError's status; 0 for the other cases.
    int statusCode() const { return statusCode_; }
    // httpError's response body; empty for the other cases.
    const std::string& body() const { return body_; }
    // The quality rejections' reason; empty for the other cases.
    const std::string& reason() const { return reason_; }

    // In `language`, or in the stored interface-language preference when none is given.
    std::string errorDescription(std::optional<VoiceInterfaceLanguage> language = std::nullopt) const;
    // The case name ("DeepSeekFinalRewriteError.httpError"); reads no preference, unlike errorDescription().
    const char* what() const noexcept override;

    friend bool operator==(const DeepSeekFinalRewriteError& a, const DeepSeekFinalRewriteError& b) {
        return a.case_ == b.case_ && a.statusCode_ == b.statusCode_ && a.body_ == b.body_ && a.reason_ == b.reason_;
    }

private:
    DeepSeekFinalRewriteError(Case errorCase, int statusCode, std::string body, std::string reason);

    Case case_;
    int statusCode_;
    std::string body_;
    std::string reason_;
};

} // namespace kestrova
