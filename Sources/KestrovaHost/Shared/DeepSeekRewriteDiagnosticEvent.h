// The record of the rewrite-request log ("DeepSeekRewrite.jsonl"): one step ("started", "succeeded", "failed") of
// one chat-completion request. Made through `make`, which stamps the time and applies the plain-text rule, so every
// builder treats the user's text alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct DeepSeekRewriteDiagnosticEvent {
    std::string timestamp;
    std::optional<std::string> sessionID;
    std::string requestID;
    std::string event;
    std::string operation;
    std::optional<std::string> model;
    std::optional<std::string> endpointHost;
    std::optional<std::string> outputLanguage;
    std::optional<std::string> rewriteStyle;
    std::optional<std::string> promptMode;
    std::optional<double> temperature;
    std::optional<double> timeoutSeconds;
    std::optional<std::int64_t> latencyMs;
    std::optional<std::int64_t> httpStatus;
    std::optional<std::string> finishReason;
    std::optional<std::int64_t> promptCharacters;
    std::optional<std::int64_t> selectedTextCharacters;
    std::optional<std::int64_t> instructionCharacters;
    std::optional<std::string> contextSummary;
    std::optional<std::int64_t> outputCharacters;
    std::optional<std::string> promptPreview;
    std::optional<std::string> outputPreview;
    std::optional<std::string> responseBodyPreview;
    std::optional<std::string> errorType;
    std::optional<std::string> errorMessage;

    // The record's initialiser. `fields` carries every field but the timestamp, with the full, uncut texts in the
    // three previews and the error message. The timestamp becomes `now` (ISO 8601, whole seconds). Without plain
    // text (`storesPlaintext`, by default the consent read at this call) those four texts are removed; with it each
    // has its line breaks normalised and is cut to 360 characters followed by "..." when longer. Nothing is trimmed.
    static DeepSeekRewriteDiagnosticEvent make(DeepSeekRewriteDiagnosticEvent fields,
                                               std::optional<bool> storesPlaintext = std::nullopt,
                                               WallTime now = systemClock().now());

    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova
