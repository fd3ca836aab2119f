// A workflow that the language model assigned to an application, as the assignment store keeps it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "KestrovaCore/Shared/Dates.h"

namespace kestrova {

struct VoiceLearnedAppWorkflowAssignment {
    // Trimmed and lower-cased, as the store keys it.
    std::string bundleIdentifier;
    std::optional<std::string> appName;
    std::string workflowIdentifier;
    // 0...1.
    double confidence = 0;
    std::optional<std::string> reason;
    dates::Date updatedAt;

    bool operator==(const VoiceLearnedAppWorkflowAssignment&) const = default;

    // {"bundleIdentifier", "appName" (absent when none), "workflowIdentifier", "confidence", "reason" (absent when
    // none), "updatedAt" (seconds since 2001-01-01 UTC)}. A confidence that is not a finite number throws
    // std::invalid_argument: JSON has no form for it.
    nlohmann::json toJSON() const;
    // The four non-optional keys are required; a missing one or a value of the wrong type (null for the optional
    // two counts as absent) throws std::invalid_argument. Other keys are ignored.
    static VoiceLearnedAppWorkflowAssignment fromJSON(const nlohmann::json& json);
};

} // namespace kestrova
