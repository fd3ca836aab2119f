// The overlay automation the environment asks for (KESTROVA_OVERLAY_AUTORUN_SCENARIO and its companions). Until
// the developer commands are built a plan only carries the requested scenarios and whether to quit afterwards;
// playing it says that the automation is not available yet.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct OverlayAutomationPlan {
    static constexpr const char* scenarioEnvironmentKey = "KESTROVA_OVERLAY_AUTORUN_SCENARIO";
    static constexpr const char* autoQuitEnvironmentKey = "KESTROVA_OVERLAY_AUTORUN_AUTO_QUIT";

    std::string scenarios;
    bool autoQuit = false;

    // None unless scenarios are named.
    static std::optional<OverlayAutomationPlan> fromEnvironment(const Environment& environment) {
        const std::optional<std::string> scenarios = environmentValue(environment, scenarioEnvironmentKey);
        if (!scenarios || text::isBlank(*scenarios)) return std::nullopt;
        OverlayAutomationPlan plan{text::trimmed(*scenarios), false};
        if (const std::optional<std::string> quit = environmentValue(environment, autoQuitEnvironmentKey)) {
            const std::string value = text::lowercased(text::trimmed(*quit));
            plan.autoQuit = value == "1" || value == "true" || value == "yes" || value == "on";
        }
        return plan;
    }
};

} // namespace kestrova
