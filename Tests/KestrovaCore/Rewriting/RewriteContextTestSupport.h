// Builds rewrite contexts from named fields and keeps the process-wide workflow hook scoped to one test.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

namespace kestrova::testing {

struct ContextFields {
    std::optional<std::string> sessionID;
    std::optional<std::string> appName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> browserDomain;
    std::optional<std::string> role;
    std::optional<std::string> description;
    std::optional<std::string> preview;
    bool selectedTextMode = false;
    VoicePersonalDictionary dictionary;
};

inline VoiceRewriteContext makeContext(ContextFields fields = {}) {
    return VoiceRewriteContext(std::move(fields.sessionID), std::move(fields.appName),
                               std::move(fields.bundleIdentifier), std::move(fields.browserDomain),
                               std::move(fields.role), std::move(fields.description), std::move(fields.preview),
                               fields.selectedTextMode, std::move(fields.dictionary));
}

// Installs a workflow hook for the lifetime of the object and clears it afterwards.
class ScopedWorkflowProvider {
public:
    explicit ScopedWorkflowProvider(VoiceAppWorkflowPolicy::ResolvedWorkflowProvider provider) {
        VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(std::move(provider));
    }
    ~ScopedWorkflowProvider() { VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({}); }
    ScopedWorkflowProvider(const ScopedWorkflowProvider&) = delete;
    ScopedWorkflowProvider& operator=(const ScopedWorkflowProvider&) = delete;
};

} // namespace kestrova::testing
