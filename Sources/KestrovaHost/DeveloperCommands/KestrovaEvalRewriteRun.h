// The rewrite evaluation's run: every entry and target variant of a reviewed manifest through the final-rewrite
// operation, one prediction row each, then the run record. The rewrite service is reached through
// KestrovaEvalRewriteService, which the application builds from its configured provider or gateway.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteOptions.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

// What one final rewrite gave: the finished text, and whether it is the protected fallback rather than an answer
// of the model (the quality checks discarded the model's answer).
struct KestrovaEvalRewriteAnswer {
    std::string text;
    bool fallbackUsed = false;
};

// One loaded rewrite configuration and the service built over it for a whole run.
struct KestrovaEvalRewriteService {
    std::string providerID;
    std::string model;
    bool hasAPIKey = false;
    // Awaits one final rewrite; throws on failure.
    std::function<KestrovaEvalRewriteAnswer(const std::string& sourceText, VoiceOutputLanguage, VoiceRewriteStyle,
                                            const VoiceRewriteContext&)>
        rewrite;
    // The bare type name of a failure ("DeepSeekFinalRewriteError" for the service's own errors).
    std::function<std::string(std::exception_ptr)> errorType;
    // The configuration without credentials, taken after the requests so "baseURLHost" names the endpoint that
    // was really used (the provider's or the gateway's) and "timeoutSeconds" the longest limit a request of the
    // run was really sent with.
    std::function<std::map<std::string, json::JSON>()> safeConfiguration;
};

struct KestrovaEvalRewriteRunDependencies {
    // Loads the configuration and builds the service; throws the configuration store's error.
    std::function<KestrovaEvalRewriteService()> loadService;
    const Clock& clock = systemClock();
    Environment environment = processEnvironment();
    const UserDefaults& userDefaults = *standardUserDefaults();
};


} // namespace kestrova
