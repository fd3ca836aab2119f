// Which of the five workflows a front application or web page belongs to: the fixed table, the keyword rules and the
// process-wide hook through which the application substitutes its own resolution (manual and learned assignments).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Rewriting/VoiceAppWorkflow.h"

namespace kestrova {

class VoiceRewriteContext;

struct VoiceAppWorkflowPolicy {
    // Answers a workflow for a context, or none to fall back to the keyword rules. Called on whichever thread reads a
    // context, so it must not depend on the calling thread.
    using ResolvedWorkflowProvider = std::function<std::optional<VoiceAppWorkflow>(const VoiceRewriteContext&)>;

    // The five rows, in table order.
    static const std::vector<VoiceAppWorkflow>& allWorkflows();
    // The row whose identifier equals `identifier` exactly (case-sensitive, untrimmed).
    static std::optional<VoiceAppWorkflow> workflow(std::string_view identifier);
    // The keyword rules; "general" when none applies.
    static VoiceAppWorkflow workflow(const std::optional<std::string>& appName,
                                     const std::optional<std::string>& bundleIdentifier,
                                     const std::optional<std::string>& focusedElementDescription,
                                     const std::optional<std::string>& focusedTextPreview);

    // The process-wide hook (absent at start). Thread-safe: a reader takes a copy under a lock and calls it outside
    // the lock, so a hook may itself read contexts.
    static ResolvedWorkflowProvider resolvedWorkflowProvider();
    // An empty function clears the hook.
    static void setResolvedWorkflowProvider(ResolvedWorkflowProvider provider);

    // The hook's answer when it is set and answers, otherwise the keyword rules over the context's fields.
    static VoiceAppWorkflow resolvedWorkflow(const VoiceRewriteContext& context);
};

} // namespace kestrova
