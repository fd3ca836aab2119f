/*
 * Follows a short text through quick translation. The text and a context go into profile(), which
 * settles the target language, the content kind and the app workflow; the register line, the
 * output form and the identity retry then work from that profile. A workflow provider, when
 * installed, is asked before the built-in rules. It is state outside the context, so it is held in
 * a scoped object.
 */
#include "KestrovaCore/Rewriting/VoiceQuickTranslatePolicy.h"

#include <string>

#include <gtest/gtest.h>

#include "RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using testing::ContextFields;
using testing::makeContext;
using testing::ScopedWorkflowProvider;
using Kind = VoiceQuickTranslateContentKind;
using Language = VoiceOutputLanguage;

TEST(VoiceQuickTranslatePolicy, ProfileChoosesDirectionAndContentKind) {
    struct Case {
        std::string source;
        Language target;
        Kind kind;
    };
    // Han anywhere sends the text to English, so "API 网关" goes there although it starts in Latin
    // script, while kana alone goes to Chinese. A term has one to six pieces, at most 48
    // characters and no sentence punctuation: "front-end/back-end" splits into four pieces and
    // stays a term, but "你好，世界" fails on its comma alone.
    const Case cases[] = {
        {"Kubernetes", Language::simplifiedChinese, Kind::termLike},
        {"深度学习", Language::english, Kind::termLike},
        {"这个方案下周上线。", Language::english, Kind::passage},
        {"set up the new build for today", Language::simplifiedChinese, Kind::passage},  // seven words
        {"set up the new build today", Language::simplifiedChinese, Kind::termLike},     // six words
        {"front-end/back-end", Language::simplifiedChinese, Kind::termLike},
        {"a_b-c/d e\tf g", Language::simplifiedChinese, Kind::passage},                  // seven pieces
        {"  Kubernetes  \n", Language::simplifiedChinese, Kind::termLike},               // trimmed first
        {std::string(48, 'x'), Language::simplifiedChinese, Kind::termLike},
        {std::string(49, 'x'), Language::simplifiedChinese, Kind::passage},
        {"e.g", Language::simplifiedChinese, Kind::passage},                             // a full stop
        {"你好，世界", Language::english, Kind::passage},
        {"API 网关", Language::english, Kind::termLike},
        {"㐀", Language::english, Kind::termLike},                                       // extension A
        {"豈", Language::english, Kind::termLike},                                       // compatibility block
        {"こんにちは", Language::simplifiedChinese, Kind::termLike},                       // kana is not Han
        {"", Language::simplifiedChinese, Kind::passage},
        {" \n ", Language::simplifiedChinese, Kind::passage},
    };
    const auto context = makeContext();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto profile = VoiceQuickTranslatePolicy::profile(c.source, context);
        EXPECT_EQ(profile.targetLanguage, c.target);
        EXPECT_EQ(profile.contentKind, c.kind);
        EXPECT_EQ(profile.workflow.identifier, "general");
    }
}

TEST(VoiceQuickTranslatePolicy, WorkflowComesFromTheHookOrTheRules) {
    const auto slack = makeContext(ContextFields{.appName = "Slack"});
    EXPECT_EQ(VoiceQuickTranslatePolicy::profile("ship it", slack).workflow.identifier, "work-chat");
    {
        // The name Slack gives work-chat, yet the profile reports email-reply while this object
        // lives. The block ends its lifetime before silentHook is built, so the two do not
        // overlap.
        ScopedWorkflowProvider hook([](const VoiceRewriteContext&) -> std::optional<VoiceAppWorkflow> {
            return VoiceAppWorkflowPolicy::workflow("email-reply");
        });
        EXPECT_EQ(VoiceQuickTranslatePolicy::profile("ship it", slack).workflow.identifier, "email-reply");
    }
    // An empty optional means that the provider has no answer, not that the workflow is general,
    // so the Slack rule applies again.
    ScopedWorkflowProvider silentHook([](const VoiceRewriteContext&) { return std::optional<VoiceAppWorkflow>(); });
    EXPECT_EQ(VoiceQuickTranslatePolicy::profile("ship it", slack).workflow.identifier, "work-chat");
}

TEST(VoiceQuickTranslatePolicy, RegisterAndOutputFormFollowTheProfile) {
    const auto slack = makeContext(ContextFields{.appName = "Slack"});
    // The mark 。 makes this a passage, whereas 灰度 below is a term; one workflow therefore yields
    // two register lines.
    EXPECT_EQ(VoiceQuickTranslatePolicy::workflowRegisterInstruction(
                  VoiceQuickTranslatePolicy::profile("这个方案下周上线。", slack)),
              "即时沟通场景：像真实聊天消息，简洁直接，不写成正式文档。");
    EXPECT_EQ(VoiceQuickTranslatePolicy::workflowRegisterInstruction(VoiceQuickTranslatePolicy::profile("灰度", slack)),
              "即时沟通场景：术语结果保持短、清楚、能一眼看懂。");
    EXPECT_EQ(VoiceQuickTranslatePolicy::outputFormInstruction(VoiceQuickTranslatePolicy::profile("灰度", slack)),
              "Output form: if there is a standard English term, return it directly. If not, return a short natural "
              "English gloss that helps the user understand it. Never return the Chinese source text alone.");
    EXPECT_EQ(VoiceQuickTranslatePolicy::outputFormInstruction(
                  VoiceQuickTranslatePolicy::profile("Ship it today. Then rest.", slack)),
              "输出形式：只给自然、准确、口语化的简体中文结果；不要解释翻译过程。");
    EXPECT_DOUBLE_EQ(VoiceQuickTranslatePolicy::temperature, 0.05);
}

TEST(VoiceQuickTranslatePolicy, OnlyATermAnsweredWithItselfIsRetried) {
    const auto context = makeContext();
    const auto term = VoiceQuickTranslatePolicy::profile("API", context);
    const auto passage = VoiceQuickTranslatePolicy::profile("Call the API. Then wait.", context);
    // If the classification changed, the true rows below would fail for a reason that has nothing
    // to do with comparing texts.
    ASSERT_EQ(term.contentKind, Kind::termLike);
    struct Case {
        const char* source;
        const char* output;
        bool retryTerm;
    };
    // Source and output are compared after quotes, backticks, letter case and white space are
    // levelled. An answer that merely contains the source, such as "API 接口", is not an identity.
    // An empty answer counts as one only when the source also shrinks to nothing.
    const Case cases[] = {
        {"API", "“API”", true},
        {"API", "api", true},
        {"API", " `API` \n", true},
        {"API", "《API》", true},
        {"front end", "「Front\r\n  End」", true},  // white space collapsed, line breaks normalised
        {"API", "应用程序接口", false},
        {"API", "API 接口", false},
        {"API", "", false},
        {"“”", "", true},                           // both are nothing once the quotes go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.output);
        EXPECT_EQ(VoiceQuickTranslatePolicy::shouldRetryForIdentityOutput(c.source, c.output, term), c.retryTerm);
        // The same pairs must all be refused for a passage, however alike the two texts are.
        EXPECT_FALSE(VoiceQuickTranslatePolicy::shouldRetryForIdentityOutput(c.source, c.output, passage));
    }
}

TEST(VoiceQuickTranslatePolicy, RawValuesAndEquality) {
    EXPECT_EQ(fromRawValue<VoiceQuickTranslateContentKind>("termLike"), Kind::termLike);
    // The whole raw value has to match, so a prefix gives no value instead of the nearest kind.
    EXPECT_FALSE(fromRawValue<VoiceQuickTranslateContentKind>("term").has_value());
    EXPECT_EQ(fromRawValue<VoiceQuickTranslatePromptPass>("identityRetry"), VoiceQuickTranslatePromptPass::identityRetry);
    EXPECT_FALSE(fromRawValue<VoiceQuickTranslatePromptPass>("retry").has_value());

    const auto context = makeContext();
    auto profile = VoiceQuickTranslatePolicy::profile("API", context);
    auto other = profile;
    EXPECT_EQ(profile, other);
    // Equality reaches into the nested workflow: one more character in its hint is enough to tell
    // two profiles apart.
    other.workflow.promptHint += "!";
    EXPECT_NE(profile, other);
}

} // namespace
} // namespace kestrova
