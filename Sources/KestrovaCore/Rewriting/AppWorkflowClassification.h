// The question that sorts an unknown application into one of the five workflows: its fixed system prompt, the user
// prompt built from the rewrite context, and the reading of the model's reply (the first "{" to the last "}").
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

namespace kestrova {

// The model's answer. Decoded only; keys other than the four are ignored.
struct AppWorkflowClassificationPayload {
    std::string workflow;
    double confidence = 0;
    std::optional<std::string> reason;
    std::optional<std::vector<std::string>> signals;

    // Throws AppWorkflowClassificationDecodingError when the text is no JSON object, "workflow" or "confidence"
    // is missing, or a field has the wrong type (a confidence given as text, for instance).
    static AppWorkflowClassificationPayload decode(std::string_view text);
};

class AppWorkflowClassificationDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AppWorkflowClassification {
    std::string workflowIdentifier;
    double confidence = 0; // clamped to 0...1
    std::optional<std::string> reason;
    std::vector<std::string> signals;

    bool operator==(const AppWorkflowClassification&) const = default;
};

struct AppWorkflowClassificationPrompt {
    static const std::string& systemPrompt();
    static std::string appWorkflowClassificationUserPrompt(const VoiceRewriteContext& context);
    // The reply trimmed, then cut from its first "{" through its last "}" when both exist in that order.
    static std::string extractJSONObject(std::string_view reply);
    // Decodes the extracted object and checks the workflow against the table. Throws the decoding error, or
    // DeepSeekFinalRewriteError::invalidResponse for a workflow the table does not know (exact match).
    static AppWorkflowClassification classification(std::string_view reply);
};

} // namespace kestrova
