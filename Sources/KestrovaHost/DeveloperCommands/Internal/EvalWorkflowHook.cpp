/*
 * Gives each evaluation entry its own workflow through a process-wide provider that lives as long
 * as the hook object. The provider owns the map, so lookups do not depend on the caller's copy.
 */
#include "KestrovaHost/DeveloperCommands/Internal/EvalWorkflowHook.h"

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

namespace kestrova::eval_internal {

EvalWorkflowHook::EvalWorkflowHook(std::map<std::string, std::string> workflowByID) {
    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(
        [workflowByID = std::move(workflowByID)](const VoiceRewriteContext& context) -> std::optional<VoiceAppWorkflow> {
            // A context without a session id, or with an unknown one, yields none.
            if (!context.sessionID()) return std::nullopt;
            const auto found = workflowByID.find(*context.sessionID());
            if (found == workflowByID.end()) return std::nullopt;
            return VoiceAppWorkflowPolicy::workflow(found->second);
        });
}

EvalWorkflowHook::~EvalWorkflowHook() { VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({}); }

} // namespace kestrova::eval_internal
