// Which workflow an application resolved to and where that answer came from (the user, the classifier or the
// keyword rules).
#pragma once

#include <array>
#include <optional>

#include "KestrovaCore/Rewriting/VoiceAppWorkflow.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names; the JSON form is the raw value.
enum class VoiceAppWorkflowResolutionSource { manual, learned, rule };

template <>
struct RawValues<VoiceAppWorkflowResolutionSource> {
    static constexpr std::array<RawValueCase<VoiceAppWorkflowResolutionSource>, 3> cases{{
        {VoiceAppWorkflowResolutionSource::manual, "manual"},
        {VoiceAppWorkflowResolutionSource::learned, "learned"},
        {VoiceAppWorkflowResolutionSource::rule, "rule"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceAppWorkflowResolutionSource>());

struct VoiceAppWorkflowResolution {
    VoiceAppWorkflow workflow;
    VoiceAppWorkflowResolutionSource source = VoiceAppWorkflowResolutionSource::rule;
    // 1 for a manual override, the stored confidence for a learned assignment, none for the rules.
    std::optional<double> confidence;

    bool operator==(const VoiceAppWorkflowResolution&) const = default;
};

} // namespace kestrova
