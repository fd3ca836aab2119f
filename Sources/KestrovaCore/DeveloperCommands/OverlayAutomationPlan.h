// What the overlay automation plays, parsed once at launch from five environment variables. No plan means the
// automation does not run at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct OverlayAutomationPlan {
    enum class Scenario {
        fullCycle,
        liveTranscript,
        miniCapture,
        cursorFollow,
        selectedTextQuestion,
        mouseContextQuestion,
        quickShortcut,
        loadingStatus,
        contextualResult,
    };

    static constexpr const char* scenarioVariable = "KESTROVA_OVERLAY_AUTORUN_SCENARIO";
    static constexpr const char* repeatVariable = "KESTROVA_OVERLAY_AUTORUN_REPEAT";
    static constexpr const char* autoQuitVariable = "KESTROVA_OVERLAY_AUTORUN_AUTO_QUIT";
    static constexpr const char* stepSecondsVariable = "KESTROVA_OVERLAY_AUTORUN_STEP_SECONDS";
    static constexpr const char* screenIndexVariable = "KESTROVA_OVERLAY_AUTORUN_SCREEN_INDEX";
    static constexpr double defaultStepSeconds = 0.18;
    static constexpr double minimumStepSeconds = 0.05;
    // Every pause is a small multiple of the step and is slept as a 64-bit nanosecond count; larger steps are cut
    // to this, and an infinite step counts as invalid (the default).
    static constexpr double maximumStepSeconds = 1.0e6;

    std::vector<Scenario> scenarios; // never empty
    std::int64_t repeatCount = 1;    // at least 1
    bool autoQuit = false;
    double stepSeconds = defaultStepSeconds; // at least minimumStepSeconds
    std::optional<std::int64_t> screenIndex; // non-negative

    bool operator==(const OverlayAutomationPlan&) const = default;

    static std::optional<OverlayAutomationPlan> fromEnvironment(const Environment& environment);
    // Lenient token reading: trimmed, lower-cased, "_" as "-", then raw values and the short tokens.
    static std::optional<Scenario> scenario(const std::string& token);
};

template <>
struct RawValues<OverlayAutomationPlan::Scenario> {
    using S = OverlayAutomationPlan::Scenario;
    static constexpr std::array<RawValueCase<S>, 9> cases{{
        {S::fullCycle, "full-cycle"},
        {S::liveTranscript, "live-transcript"},
        {S::miniCapture, "mini-capture"},
        {S::cursorFollow, "cursor-follow"},
        {S::selectedTextQuestion, "selected-text-question"},
        {S::mouseContextQuestion, "mouse-context-question"},
        {S::quickShortcut, "quick-shortcut"},
        {S::loadingStatus, "loading-status"},
        {S::contextualResult, "contextual-result"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<OverlayAutomationPlan::Scenario>());

} // namespace kestrova
