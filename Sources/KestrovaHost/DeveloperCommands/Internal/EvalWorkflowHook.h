// Both evaluations evaluate each entry under its own workflow: the process-wide workflow hook maps a context's
// session id (the entry's id) to the entry's workflow while a run lasts.
#pragma once

#include <map>
#include <string>

namespace kestrova::eval_internal {

// Installs the hook for `workflowByID`; clears it (to none, not to what it held before) on every way out.
class EvalWorkflowHook {
public:
    explicit EvalWorkflowHook(std::map<std::string, std::string> workflowByID);
    ~EvalWorkflowHook();
    EvalWorkflowHook(const EvalWorkflowHook&) = delete;
    EvalWorkflowHook& operator=(const EvalWorkflowHook&) = delete;
};

} // namespace kestrova::eval_internal
