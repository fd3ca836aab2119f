// The AI gateway smoke test ("--kestrova-eval ai-broker-smoke"): alternating zh→en and en→zh translations through
// the first-party gateway, 1.5 s apart, progress on standard error and one compact JSON report on standard output.
// Exit status 0 when every request passed, 1 otherwise, 2 without the cost confirmation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct KestrovaAIBrokerSmokeOptions {
    std::int64_t repeatPerDirection = 10;
    bool confirmedLiveAPICosts = false;

    bool operator==(const KestrovaAIBrokerSmokeOptions&) const = default;

    // Throws KestrovaEvalCommandError::invalidArguments.
    static KestrovaAIBrokerSmokeOptions parse(const std::vector<std::string>& arguments);
};

struct KestrovaAIBrokerSmokeAttempt {
    std::string direction;
    std::int64_t latencyMilliseconds = 0;
    std::int64_t outputCharacters = 0;
};

struct KestrovaAIBrokerSmokeFailure {
    std::string direction;
    std::int64_t attempt = 0;
    std::string diagnosticCode;
};

struct KestrovaAIBrokerSmokeReport {
    static constexpr const char* credentialSource = "kestrova-control-plane-ai-gateway";

    std::int64_t requestedPerDirection = 0;
    std::vector<KestrovaAIBrokerSmokeAttempt> attempts;
    std::vector<KestrovaAIBrokerSmokeFailure> failures;

    bool ok() const;
    json::JSON jsonObject() const;
};

struct KestrovaAIBrokerSmokeCommand {
    // One translation through the gateway: the translated text, or the failure's diagnostic code.
    struct Outcome {
        std::optional<std::string> text;
        std::string diagnosticCode;
    };
    using Translate =
        std::function<Outcome(const std::string& source, VoiceOutputLanguage target, const std::string& sessionID)>;

    struct Dependencies {
        // Built only after the confirmation and the resource check; it may throw (no control plane, no token).
        std::function<Translate()> makeTranslator;
        // The installed resources; a long-term provider key inside refuses the run.
        std::optional<std::filesystem::path> resourcesFolder;
        std::function<void(double seconds)> sleep; // the pause between requests
        const Clock& clock = systemClock();
    };

    static constexpr double pacingSeconds = 1.5;

    static bool isRequested(const std::vector<std::string>& arguments);
    static int run(const std::vector<std::string>& arguments, const Dependencies& dependencies);
    // Nearest rank: sorted ascending, element max(ceil(n × fraction) − 1, 0); none for an empty list.
    static std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double fraction);
    // The code a failed request is recorded with: "translation_<reason>" for a rejected translation with a
    // reason, else `presentationCode` (what the request-failure presentation gives for the error).
    static std::string diagnosticCode(const DeepSeekFinalRewriteError& error, const std::string& presentationCode);
};

} // namespace kestrova
