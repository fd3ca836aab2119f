/*
 * Builds the automation plan from environment text, forgiving bad values instead of reporting
 * them. The scenario list decides whether there is a plan at all; the other variables only adjust
 * it, and an unreadable one falls back to its default. The small parsers return none for text they
 * cannot read, which lets the caller choose that default.
 */
#include "KestrovaCore/DeveloperCommands/OverlayAutomationPlan.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

using Scenario = OverlayAutomationPlan::Scenario;

std::optional<bool> parseBool(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto text = text::lowercased(text::trimmed(*value));
    if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return false;
    return std::nullopt;
}

std::optional<std::int64_t> parseInteger(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return eval_internal::decimalInteger(*value);
}

// The whole text must be the number; leading blanks are not skipped.
std::optional<double> parseDouble(const std::optional<std::string>& value) {
    // strtod would skip leading blanks by itself, so they have to be refused beforehand.
    if (!value || value->empty() || text::isWhitespace(static_cast<unsigned char>(value->front()))) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double result = std::strtod(value->c_str(), &end);
    // Rejects trailing text such as "0.5s", where parsing stops before the end.
    if (end != value->c_str() + value->size()) return std::nullopt;
    return result;
}

} // namespace

std::optional<Scenario> OverlayAutomationPlan::scenario(const std::string& token) {
    static const std::map<std::string, Scenario> shortTokens{
        {"full", Scenario::fullCycle},
        {"transcript", Scenario::liveTranscript},
        {"expanded", Scenario::liveTranscript},
        {"mini", Scenario::miniCapture},
        {"cursor", Scenario::cursorFollow},
        {"selected", Scenario::selectedTextQuestion},
        {"selection", Scenario::selectedTextQuestion},
        {"mouse-context", Scenario::mouseContextQuestion},
        {"mouse-question", Scenario::mouseContextQuestion},
        {"mouse", Scenario::mouseContextQuestion},
        {"quick", Scenario::quickShortcut},
        {"shortcut", Scenario::quickShortcut},
        {"loading", Scenario::loadingStatus},
        {"result", Scenario::contextualResult},
    };
    // For example, " Mouse_Context " becomes "mouse-context", which is no raw value but is found
    // among the short tokens.
    const auto normalised = text::replacingAll(text::lowercased(text::trimmed(token)), "_", "-");
    if (const auto exact = fromRawValue<Scenario>(normalised)) return exact;
    const auto found = shortTokens.find(normalised);
    if (found == shortTokens.end()) return std::nullopt;
    return found->second;
}

std::optional<OverlayAutomationPlan> OverlayAutomationPlan::fromEnvironment(const Environment& environment) {
    const auto scenarioText = environmentValue(environment, scenarioVariable);
    if (!scenarioText) return std::nullopt;
    const auto trimmedScenarios = text::trimmed(*scenarioText);
    if (trimmedScenarios.empty()) return std::nullopt;

    OverlayAutomationPlan plan;
    for (const auto& piece : text::split(trimmedScenarios, ",")) {
        if (piece.empty()) continue;
        // Unknown names are dropped while order and repeats are kept: "mini,unknown,mini" plays
        // the mini capture twice.
        if (const auto found = scenario(piece)) plan.scenarios.push_back(*found);
    }
    // A list made up only of unknown names counts as no plan, which keeps scenarios non-empty.
    if (plan.scenarios.empty()) return std::nullopt;

    // Missing or unreadable text gives 1, and zero or negative counts are raised to 1.
    plan.repeatCount = std::max<std::int64_t>(1, parseInteger(environmentValue(environment, repeatVariable)).value_or(1));
    plan.autoQuit = parseBool(environmentValue(environment, autoQuitVariable)).value_or(false);

    auto step = parseDouble(environmentValue(environment, stepSecondsVariable));
    // Catches a written "inf" as well as a number too large for a double, such as "1e999".
    if (step && std::isinf(*step)) step.reset();
    const double stepValue = step.value_or(defaultStepSeconds);
    // strtod also accepts "nan". It needs its own branch because every comparison with NaN is
    // false, so this min/max pair would turn it into the maximum step. Ordinary values are
    // clamped: 0.01 becomes 0.05.
    plan.stepSeconds = std::isnan(stepValue) ? minimumStepSeconds
                                             : std::min(maximumStepSeconds, std::max(stepValue, minimumStepSeconds));

    const auto screen = parseInteger(environmentValue(environment, screenIndexVariable));
    // A negative index leaves the field unset, just as a missing or unreadable one does.
    if (screen && *screen >= 0) plan.screenIndex = screen;
    return plan;
}

} // namespace kestrova
