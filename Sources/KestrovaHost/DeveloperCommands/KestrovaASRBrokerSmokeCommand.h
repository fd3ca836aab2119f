// The recogniser credential smoke test ("--kestrova-eval asr-broker-smoke"): deletes the stored temporary
// recogniser credentials, forces a fresh set from the control plane, checks it was stored, then streams one
// recording N times with it and prints one compact JSON report. Exit 0 when the thresholds are met, 1 otherwise,
// 2 without the cost confirmation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct KestrovaASRBrokerSmokeOptions {
    std::filesystem::path audioURL;
    std::int64_t repeatCount = 10;
    bool confirmedLiveAPICosts = false;

    bool operator==(const KestrovaASRBrokerSmokeOptions&) const = default;

    // Throws KestrovaEvalCommandError::invalidArguments.
    static KestrovaASRBrokerSmokeOptions parse(const std::vector<std::string>& arguments,
                                               const std::filesystem::path& currentDirectoryURL,
                                               const Environment& environment = processEnvironment());
};

struct KestrovaASRBrokerSmokeAttempt {
    std::int64_t transcriptCharacters = 0;
    std::int64_t revisionCount = 0;
    std::int64_t connectionMilliseconds = 0;
    std::int64_t firstPartialMilliseconds = 0;
    std::int64_t finishToFinalMilliseconds = 0;
    std::int64_t durationMilliseconds = 0;
};

struct KestrovaASRBrokerSmokeFailure {
    std::int64_t attempt = 0;
    std::string errorType; // a type name, never a message
};

struct KestrovaASRBrokerSmokeReport {
    static constexpr const char* credentialSource = "control-plane-temporary-keychain-session";
    static constexpr std::int64_t connectionP95Limit = 3000;
    static constexpr std::int64_t firstPartialP95Limit = 3000;
    static constexpr std::int64_t finishToFinalP95Limit = 1000;
    static constexpr std::int64_t finishToFinalMaximumLimit = 5000;

    std::int64_t brokerCredentialAcquisitionMilliseconds = 0;
    std::int64_t credentialExpiresInSeconds = 0;
    std::int64_t requestedAttempts = 0;
    std::vector<KestrovaASRBrokerSmokeFailure> failures;
    std::vector<KestrovaASRBrokerSmokeAttempt> attempts;

    std::optional<std::int64_t> connectionP95Milliseconds() const;
    std::optional<std::int64_t> firstPartialP95Milliseconds() const;
    std::optional<std::int64_t> finishToFinalP95Milliseconds() const;
    std::optional<std::int64_t> finishToFinalMaximumMilliseconds() const;
    bool ok() const;
    json::JSON jsonObject() const;
};

struct KestrovaASRBrokerSmokeCommand {
    // The credential path and the recogniser, as the run uses them.
    struct Dependencies {
        // Both long-term key locations; a file at either refuses the run.
        std::vector<std::filesystem::path> longTermKeyFiles;
        // Checks the control plane is configured and holds an access token (throws otherwise); nothing is deleted
        // before it has passed.
        std::function<void()> requireControlPlane;
        // Deletes the stored temporary credentials (a missing item is fine).
        std::function<void()> deleteStoredCredentials;
        // Forces a fresh request to the control plane; the fresh credentials are stored by it.
        std::function<TencentCloudASRCredentials()> forceRefresh;
        std::function<std::optional<TencentCloudASRCredentials>()> loadStoredCredentials;
        // Streams the recording once; throws on failure. `errorType` names the type of what it throws.
        std::function<KestrovaASRBrokerSmokeAttempt(const std::string& pcm, const TencentCloudASRCredentials&)> transcribe;
        std::function<std::string(std::exception_ptr)> errorType;
        const Clock& clock = systemClock();
    };

    static bool isRequested(const std::vector<std::string>& arguments);
    static int run(const std::vector<std::string>& arguments, const std::filesystem::path& currentDirectoryURL,
                   const Dependencies& dependencies, const Environment& environment = processEnvironment());
    // The standard long-term key locations: the user's key file and the one among the installed resources.
    static std::vector<std::filesystem::path> standardLongTermKeyFiles(const Environment& environment);
};

} // namespace kestrova
