#include "KestrovaCore/Rewriting/VoiceRewritePromptTierPolicy.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Text.h"
#include "RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using testing::ContextFields;
using testing::makeContext;
using testing::ScopedWorkflowProvider;

// `count` user-perceived characters mixing Han, Latin, a combining accent and emoji that are several scalars each
// (skin-tone modifier, ZWJ family), so that a count of bytes or scalars would land on the wrong side of an edge.
std::string characters(std::size_t count) {
    static const char* const pieces[] = {"字", "a", "👍🏽", "e\u0301", "👨\u200D👩\u200D👧", "文", " ", "b"};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pieces[i % std::size(pieces)];
    // Never end on the space: surrounding white space is trimmed before counting.
    if (count > 0 && text.back() == ' ') text.back() = 'c';
    return text;
}

VoiceRewriteContext contextFor(const char* appName) {
    return makeContext(ContextFields{.appName = appName ? std::optional<std::string>(appName) : std::nullopt});
}

TEST(VoiceRewritePromptTierPolicy, LengthEdgesPerWorkflowProfile) {
    ASSERT_EQ(text::graphemeCount(characters(261)), 261u);
    ASSERT_GT(characters(14).size(), 14u * 2);
    using T = VoiceRewritePromptTier;
    struct Case {
        const char* app;
        std::size_t length;
        T expected;
    };
    const Case cases[] = {
        {nullptr, 1, T::exact},      {nullptr, 14, T::exact},     {nullptr, 15, T::clean},
        {nullptr, 260, T::clean},    {nullptr, 261, T::polish},   {"Cursor", 60, T::exact},
        {"Cursor", 61, T::clean},    {"Cursor", 220, T::clean},   {"Cursor", 221, T::polish},
        {"Mail", 1, T::clean},       {"Mail", 120, T::clean},     {"Mail", 121, T::polish},
        {"Reddit", 1, T::clean},     {"Reddit", 180, T::clean},   {"Reddit", 181, T::polish},
        {"Slack", 1, T::clean},      {"Slack", 240, T::clean},    {"Slack", 241, T::polish},
    };
    for (const auto& c : cases) {
        const auto context = contextFor(c.app);
        const std::string transcript = characters(c.length);
        SCOPED_TRACE(std::string(c.app ? c.app : "general") + " " + std::to_string(c.length));
        EXPECT_EQ(VoiceRewritePromptTierPolicy::tier(transcript, "final_rewrite", context), c.expected);
        // White space and line breaks around the text do not count.
        EXPECT_EQ(VoiceRewritePromptTierPolicy::tier(" \n\t" + transcript + "\u3000\r\n ", "final_rewrite", context),
                  c.expected);
    }
}

TEST(VoiceRewritePromptTierPolicy, InnerSpacesCount) {
    const auto context = contextFor(nullptr);
    // 14 characters, one of them a space in the middle: still exact; one more inner space makes 15.
    EXPECT_EQ(VoiceRewritePromptTierPolicy::tier("明天 下午三点开会大家都来了 ", "final_rewrite", context),
              VoiceRewritePromptTier::exact);
    EXPECT_EQ(VoiceRewritePromptTierPolicy::tier("明天 下午 三点开会大家都来了", "final_rewrite", context),
              VoiceRewritePromptTier::clean);
}

TEST(VoiceRewritePromptTierPolicy, AListingSpeakerGetsPolishInEveryWorkflow) {
    for (const char* app : {static_cast<const char*>(nullptr), "Cursor", "Mail", "Reddit", "Slack"}) {
        SCOPED_TRACE(app ? app : "general");
        EXPECT_EQ(VoiceRewritePromptTierPolicy::tier("首先改一下", "final_rewrite", contextFor(app)),
                  VoiceRewritePromptTier::polish);
    }
}

TEST(VoiceRewritePromptTierPolicy, OnlyFinalRewritesAreTieredAndOnlyTheyAskTheWorkflowHook) {
    std::atomic<int> calls{0};
    ScopedWorkflowProvider hook([&](const VoiceRewriteContext&) -> std::optional<VoiceAppWorkflow> {
        ++calls;
        return VoiceAppWorkflowPolicy::workflow("agent-collaboration");
    });
    const auto context = contextFor(nullptr);
    for (const char* operation : {"speculative_rewrite", "final_rewrite_cleanup_retry", "Final_rewrite", ""}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(VoiceRewritePromptTierPolicy::tier("嗯", operation, context), VoiceRewritePromptTier::clean);
        EXPECT_EQ(VoiceRewritePromptTierPolicy::tier(characters(400), operation, context),
                  VoiceRewritePromptTier::clean);
    }
    EXPECT_EQ(calls.load(), 0);

    // The hook's workflow decides the row (agent collaboration: 60 is exact, where general would say clean).
    EXPECT_EQ(VoiceRewritePromptTierPolicy::tier(characters(60), "final_rewrite", context),
              VoiceRewritePromptTier::exact);
    EXPECT_EQ(calls.load(), 1);
    // Asked even when a list marker decides alone.
    EXPECT_EQ(VoiceRewritePromptTierPolicy::tier("第一点", "final_rewrite", context), VoiceRewritePromptTier::polish);
    EXPECT_EQ(calls.load(), 2);
}

} // namespace
} // namespace kestrova
