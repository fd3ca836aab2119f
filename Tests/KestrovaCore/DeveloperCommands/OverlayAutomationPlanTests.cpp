/*
 * Checks how text settings become an automation plan, first for a single scenario token and then
 * for a whole environment. The table test starts from a plan with one scenario and default values,
 * and each row states only how its result differs from that. Without at least one recognised
 * scenario there is no plan at all, whatever the other variables say.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KestrovaCore/DeveloperCommands/OverlayAutomationPlan.h"

namespace kestrova {
namespace {

using Scenario = OverlayAutomationPlan::Scenario;
using Plan = OverlayAutomationPlan;

TEST(OverlayAutomationPlanTest, ScenarioTokens) {
    struct Case {
        const char* token;
        std::optional<Scenario> expected;
    };
    // Tokens are trimmed, case is ignored and an underscore is accepted as a separator, but an
    // inner space is not, so "full cycle" finds nothing. Several words can lead to one scenario's
    // name, as "expanded" does for the live transcript.
    const Case cases[] = {
        {"Full_Cycle", Scenario::fullCycle},       {" MINI \n", Scenario::miniCapture},
        {"Mouse_Question", Scenario::mouseContextQuestion}, {"expanded", Scenario::liveTranscript},
        {"selection", Scenario::selectedTextQuestion}, {"cursor", Scenario::cursorFollow},
        {"shortcut", Scenario::quickShortcut},     {"loading", Scenario::loadingStatus},
        {"result", Scenario::contextualResult},    {"full cycle", std::nullopt},
        {"mini-capture-x", std::nullopt},          {"all", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Plan::scenario(c.token), c.expected) << c.token;
    // The raw value lookup does none of the clean-up that the token lookup does.
    EXPECT_FALSE(fromRawValue<Scenario>("Full-Cycle")) << "raw values are exact";
}

TEST(OverlayAutomationPlanTest, EnvironmentTable) {
    // Supplies a valid scenario, so that a row tests its own variable and not the missing-scenario
    // rule.
    const auto base = [](Environment extra) {
        extra.emplace(Plan::scenarioVariable, "full");
        return extra;
    };
    struct Case {
        const char* name;
        Environment environment;
        std::optional<Plan> expected;
    };
    const Plan defaults{.scenarios = {Scenario::fullCycle}};
    // Changes a copy of the defaults, which leaves the shared plan intact for the following rows.
    const auto with = [&](auto change) {
        Plan plan = defaults;
        change(plan);
        return std::optional<Plan>(plan);
    };
    // Unparsable numbers fall back to the default, while numbers out of range may be clamped: a
    // step of "abc" keeps the default, 0.01 is raised to 0.05 and 1e12 is cut to the maximum.
    // Infinity keeps the default, yet nan ends at the 0.05 floor. Numbers are not trimmed, so " 2"
    // is refused, whereas the quit flag " YES " is accepted. Only commas separate scenarios, so
    // "full;mini" is one unknown token.
    const Case cases[] = {
        {"absent", {}, std::nullopt},
        {"blank", {{Plan::scenarioVariable, " \n "}}, std::nullopt},
        {"only bogus", {{Plan::scenarioVariable, "bogus,nothing"}, {Plan::repeatVariable, "x"}}, std::nullopt},
        {"commas", {{Plan::scenarioVariable, ",,,"}}, std::nullopt},
        {"semicolon", {{Plan::scenarioVariable, "full;mini"}}, std::nullopt},
        {"list", {{Plan::scenarioVariable, "full, MINI ,bogus"}},
         with([](Plan& p) { p.scenarios = {Scenario::fullCycle, Scenario::miniCapture}; })},
        {"repeats kept", {{Plan::scenarioVariable, "full,full,Loading_Status"}},
         with([](Plan& p) { p.scenarios = {Scenario::fullCycle, Scenario::fullCycle, Scenario::loadingStatus}; })},
        {"repeat 0", base({{Plan::repeatVariable, "0"}}), defaults},
        {"repeat -3", base({{Plan::repeatVariable, "-3"}}), defaults},
        {"repeat +2", base({{Plan::repeatVariable, "+2"}}), with([](Plan& p) { p.repeatCount = 2; })},
        {"repeat blank 2", base({{Plan::repeatVariable, " 2"}}), defaults},
        {"repeat 2.0", base({{Plan::repeatVariable, "2.0"}}), defaults},
        {"repeat +-2", base({{Plan::repeatVariable, "+-2"}}), defaults},
        {"repeat overflow", base({{Plan::repeatVariable, "99999999999999999999"}}), defaults},
        {"step 0.01", base({{Plan::stepSecondsVariable, "0.01"}}), with([](Plan& p) { p.stepSeconds = 0.05; })},
        {"step abc", base({{Plan::stepSecondsVariable, "abc"}}), defaults},
        {"step blank 0.3", base({{Plan::stepSecondsVariable, " 0.3"}}), defaults},
        {"step 0.3 blank", base({{Plan::stepSecondsVariable, "0.3 "}}), defaults},
        {"step 1e-1", base({{Plan::stepSecondsVariable, "1e-1"}}), with([](Plan& p) { p.stepSeconds = 0.1; })},
        {"step nan", base({{Plan::stepSecondsVariable, "nan"}}), with([](Plan& p) { p.stepSeconds = 0.05; })},
        {"step inf", base({{Plan::stepSecondsVariable, "inf"}}), defaults},
        {"step huge", base({{Plan::stepSecondsVariable, "1e12"}}),
         with([](Plan& p) { p.stepSeconds = Plan::maximumStepSeconds; })},
        {"quit yes", base({{Plan::autoQuitVariable, " YES "}}), with([](Plan& p) { p.autoQuit = true; })},
        {"quit maybe", base({{Plan::autoQuitVariable, "maybe"}}), defaults},
        {"quit 0", base({{Plan::autoQuitVariable, "0"}}), defaults},
        {"screen -1", base({{Plan::screenIndexVariable, "-1"}}), defaults},
        {"screen one", base({{Plan::screenIndexVariable, "one"}}), defaults},
        {"screen 7", base({{Plan::screenIndexVariable, "7"}}), with([](Plan& p) { p.screenIndex = 7; })},
    };
    // Whole plans are compared, so a variable that disturbs an unrelated field fails its row as
    // well.
    for (const auto& c : cases) EXPECT_EQ(Plan::fromEnvironment(c.environment), c.expected) << c.name;
}

} // namespace
} // namespace kestrova
