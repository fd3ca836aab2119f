/*
 * Pins the rules that decide whether a partial transcript starts a speculative rewrite, and which
 * provider and prompt tier an attempt gets. A session state carries the request count, the last
 * speculated text and a window of recent partials; the policy reads it together with the partial
 * and a stability flag and returns either a trigger or a hold with its reason. The state tests
 * feed that window directly, and the strategy tests watch which provider is asked about before a
 * plan comes back.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewritePolicy.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteTierStrategy.h"

#include <gtest/gtest.h>

namespace kestrova {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// decision type and outside the unnamed one. The reason is dereferenced for holds alone, which
// relies on a hold carrying one.
void PrintTo(const VoiceSpeculativeRewriteDecision& decision, std::ostream* out) {
    *out << (decision.isTrigger() ? "trigger" : "hold " + std::string(rawValue(*decision.holdReason())));
}

namespace {

using Hold = VoiceSpeculativeRewriteHoldReason;

// The count is in units, not bytes: the default unit takes three bytes in UTF-8, so characters(9)
// is 27 bytes and would pass a limit of 10 if the policy measured bytes.
std::string characters(int count, const std::string& unit = "字") {
    std::string result;
    for (int index = 0; index < count; ++index) result += unit;
    return result;
}

VoiceSpeculativeRewriteSessionState stateWith(int requests, std::optional<std::string> last,
                                              std::vector<std::string> window) {
    // The values are positional: request count, last speculated text, window.
    return {requests, std::move(last), std::move(window)};
}

TEST(VoiceSpeculativeRewritePolicy, FirstFailingRuleDecides) {
    const std::string ten = characters(10);
    struct Case {
        const char* name;
        std::string partial;
        bool stable;
        VoiceSpeculativeRewriteSessionState state;
        VoiceSpeculativeRewriteDecision expected;
    };
    // Rows sit on both sides of the limits. After a 20-character attempt, 27 characters add 7 and
    // hold while 28 add 8 and trigger; a shorter partial holds as well. Without the stable mark,
    // the text must be in the window twice, though the two entries need not be adjacent.
    const Case cases[] = {
        {"9 characters", characters(9), true, {}, VoiceSpeculativeRewriteDecision::hold(Hold::partialTooShort)},
        {"9 characters padded with blanks", "  " + characters(9) + "\n", true, {},
         VoiceSpeculativeRewriteDecision::hold(Hold::partialTooShort)},
        {"10 characters marked stable", ten, true, {}, VoiceSpeculativeRewriteDecision::trigger()},
        {"a long partial after three attempts", characters(60), true, stateWith(3, characters(20), {}),
         VoiceSpeculativeRewriteDecision::hold(Hold::reachedSessionQuota)},
        {"27 characters after 20", characters(27), true, stateWith(1, characters(20), {}),
         VoiceSpeculativeRewriteDecision::hold(Hold::deltaTooSmall)},
        {"28 characters after 20", characters(28), true, stateWith(1, characters(20), {}),
         VoiceSpeculativeRewriteDecision::trigger()},
        {"shorter than the last partial", characters(12), true, stateWith(1, characters(20), {}),
         VoiceSpeculativeRewriteDecision::hold(Hold::deltaTooSmall)},
        {"first attempt is never held for its delta", ten, true, stateWith(0, std::nullopt, {}),
         VoiceSpeculativeRewriteDecision::trigger()},
        {"seen once, not marked", ten, false, stateWith(0, std::nullopt, {ten}),
         VoiceSpeculativeRewriteDecision::hold(Hold::notYetStable)},
        {"seen twice, not marked", ten, false, stateWith(0, std::nullopt, {ten, "别的", ten}),
         VoiceSpeculativeRewriteDecision::trigger()},
        {"the window holds the trimmed form", " " + ten + " ", false, stateWith(0, std::nullopt, {ten, ten}),
         VoiceSpeculativeRewriteDecision::trigger()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VoiceSpeculativeRewritePolicy::evaluate(c.partial, c.stable, c.state), c.expected) << c.name;
    }
}

TEST(VoiceSpeculativeRewriteSessionState, WindowKeepsTheNewestSixTrimmedPartials) {
    VoiceSpeculativeRewriteSessionState state;
    // Blank partials must not enter the window, or they would push out real ones.
    state.recordPartial("  \n\t");
    state.recordPartial("");
    EXPECT_TRUE(state.recentPartialWindow.empty());

    // Seven entries go into six places, so "one", stored without its blanks, is the one that drops
    // out.
    for (const char* partial : {" one ", "two", "three", "four", "five", "six", "seven"}) state.recordPartial(partial);
    EXPECT_EQ(state.recentPartialWindow,
              (std::vector<std::string>{"two", "three", "four", "five", "six", "seven"}));
    EXPECT_EQ(state.repetitionCount("one"), 0);
    EXPECT_EQ(state.repetitionCount("two"), 1);
    // The lookup compares its argument as given, so callers have to trim before counting.
    EXPECT_EQ(state.repetitionCount(" two"), 0);

    // A new entry pushes out the oldest, so "two" arriving again still counts once.
    state.recordPartial("two");
    EXPECT_EQ(state.repetitionCount("two"), 1);
    state.recordPartial("four");
    // The window is now four, five, six, seven, two, four: the older "four" was still inside when
    // the new one arrived.
    EXPECT_EQ(state.repetitionCount("four"), 2);

    state.recordSpeculativeRequest("  a partial  ");
    state.recordSpeculativeRequest("another");
    EXPECT_EQ(state.speculativeRequestsSoFar, 2);
    // The latest request replaces the text of the one before, while the counter keeps adding up.
    EXPECT_EQ(state.lastSpeculatedPartialText, "another");

    state.reset();
    EXPECT_EQ(state, VoiceSpeculativeRewriteSessionState());
}

TEST(VoiceSpeculativeRewriteTierStrategy, PlansByAttemptWithDeepSeekAsFallback) {
    struct Case {
        int attempt;
        bool available;
        VoiceSpeculativeRewriteTierStrategy::Plan expected;
        std::string asked;
    };
    // Attempts 0 and 1 have their own tiers, and the other numbers tried, including -1 and 7, get
    // polish. An unavailable provider changes the provider of the plan but not its tier.
    const Case cases[] = {
        {0, true, {"deepseek", VoiceRewritePromptTier::exact}, "deepseek"},
        {0, false, {"deepseek", VoiceRewritePromptTier::exact}, "deepseek"},
        {1, true, {"tokenhub_deepseek_v4_flash", VoiceRewritePromptTier::clean}, "tokenhub_deepseek_v4_flash"},
        {1, false, {"deepseek", VoiceRewritePromptTier::clean}, "tokenhub_deepseek_v4_flash"},
        {2, true, {"deepseek", VoiceRewritePromptTier::polish}, "deepseek"},
        {2, false, {"deepseek", VoiceRewritePromptTier::polish}, "deepseek"},
        {-1, true, {"deepseek", VoiceRewritePromptTier::polish}, "deepseek"},
        {7, true, {"deepseek", VoiceRewritePromptTier::polish}, "deepseek"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        const auto plan = VoiceSpeculativeRewriteTierStrategy::plan(c.attempt, [&](std::string_view provider) {
            // The name is copied into a string because the view need not outlive the call.
            asked.emplace_back(provider);
            return c.available;
        });
        EXPECT_EQ(plan, c.expected) << "attempt " << c.attempt << " available " << c.available;
        // Comparing with a one-element list also proves that the availability check runs exactly
        // once: the fallback is used without being asked about.
        EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << "attempt " << c.attempt;
    }
}

} // namespace
} // namespace kestrova
