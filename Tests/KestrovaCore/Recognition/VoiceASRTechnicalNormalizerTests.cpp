/*
 * The tests check how spoken technical terms in a transcript are rewritten to their written form.
 * One rule applies with or without a context; the others run when the context resolves to the
 * agent workflow, either by keyword or through a provider hook that takes precedence. The hook is
 * shared by the whole process, so the fixture clears it after each test. The main table sends the
 * same rows through an agent context, no context and a work chat, and expects the agent rules to
 * show in the first alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "KestrovaCore/Recognition/VoiceASRTechnicalNormalizer.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

namespace kestrova {
namespace {

// Fills in nothing but the app name, so that name decides the workflow unless a hook answers
// first.
VoiceRewriteContext contextFor(const char* appName) {
    return VoiceRewriteContext(std::nullopt, appName, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, false, VoicePersonalDictionary());
}

class VoiceASRTechnicalNormalizerTest : public ::testing::Test {
protected:
    // The provider is set through a static method and outlives the test object; left in place, it
    // would decide the workflow of later tests in the same process.
    void TearDown() override { VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({}); }

    const VoiceRewriteContext agent = contextFor("Cursor");     // keyword rules: agent-collaboration
    const VoiceRewriteContext workChat = contextFor("Slack");   // keyword rules: work-chat
};

TEST_F(VoiceASRTechnicalNormalizerTest, AgentRulesInOrder) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Rules see the output of earlier ones. "斜杠api i" first becomes "/api i", which the api rule
    // then shortens to "/api"; "combined publisher" first gets its capital P and then turns into
    // "Combine Publisher". Latin terms match beside Chinese characters and digits but not inside a
    // longer Latin word, so "use effect3" changes while "reuse effect" and "use effects" stay.
    // "restart", "/api items", "shushed" and "sha-256" guard against matches that reach too far.
    const Case cases[] = {
        {"main branch", "切到命令分支再合并", "切到main 分支再合并"},
        {"slash", "路径斜杠api斜杠v1", "路径/api/v1"},
        {"slash before the api rule", "调斜杠api i 接口", "调/api 接口"},
        {"use effect", "Use Effect 和 useeffect、use  effect", "useEffect 和 useEffect、useEffect"},
        {"use effect beside Chinese and digits", "在use effect里2use effect3", "在useEffect里2useEffect3"},
        {"use effect inside a longer word", "reuse effect, use effects", "reuse effect, use effects"},
        {"declarative UI framework", "swift ui 和 Swift UI 和 swiftui", "SwiftUI 和 SwiftUI 和 SwiftUI"},
        {"crash loop", "pod 在 crash loop back off", "pod 在 CrashLoopBackOff"},
        {"any cancellable", "存成 any cancellable", "存成 AnyCancellable"},
        {"grpc", "用 g rpc 或 GRPC 调", "用 gRPC 或 gRPC 调"},
        {"rest", "Rest 接口，rest api，不 restart", "REST 接口，REST api，不 restart"},
        {"observable", "改成 observable 宏", "改成 Observable 宏"},
        {"publisher", "返回 publisher", "返回 Publisher"},
        {"combined publisher after capitalising", "用 combined publisher", "用 Combine Publisher"},
        {"own identifier", "COM.KESTRAVA.HOST 的日志", "com.kestrova.host 的日志"},
        {"disable sandbox", "加 disable sandbox", "加 disable-sandbox"},
        {"api i", "调 /api i 接口，/api items", "调 /api 接口，/api items"},
        {"sha", "算 s sha a 256 和 sha256 和 SHA 256", "算 SHA256 和 SHA256 和 SHA256"},
        {"sha with hyphen", "sha-256", "sha-256"},
        {"hush", "算 hush 值", "算 hash 值"},
        {"hush inside words", "shushed hushed", "shushed hushed"},
        {"test token", "abc 123 def 456", "abc123def456"},
        {"code host", "打开 https. github.com 和 HTTPS:github.com",
         "打开 https://github.com 和 https://github.com"},
        {"drop down", "做个 drop down", "做个 dropdown"},
        {"compose", "docker compose app dash d", "docker compose up dash d"},
        {"ins install", "npm ins install", "npm install"},
        {"npm", "NPM run 和 Npm", "npm run 和 npm"},
        {"untouched, whitespace kept", "  no rule here \n", "  no rule here \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize(c.input, &agent), c.expected);
        // Outside the agent workflow every row but the general one comes back as it went in.
        const bool general = c.input.find("命令分支") != std::string::npos;
        // The general row is recognised by the phrase in its input, so a new row that contains
        // 命令分支 is expected to come back rewritten here as well.
        EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize(c.input), general ? c.expected : c.input);
        EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize(c.input, &workChat), general ? c.expected : c.input);
    }
}

// The phrase stands at both ends of the input to show that each occurrence is replaced, with agent
// terms between them that have to stay as they are.
TEST_F(VoiceASRTechnicalNormalizerTest, OnlyTheGeneralRuleOutsideTheAgentWorkflow) {
    const std::string input = "命令分支 use effect 斜杠 grpc rest 命令分支";
    const std::string expected = "main 分支 use effect 斜杠 grpc rest main 分支";
    EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize(input), expected);
    EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize(input, &workChat), expected);
}

TEST_F(VoiceASRTechnicalNormalizerTest, TheWorkflowHookWinsOverKeywords) {
    // By keyword, Cursor resolves to the agent workflow; the hook's "general" switches the agent
    // rules off. The next hook does the reverse for Slack.
    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(
        [](const VoiceRewriteContext&) { return VoiceAppWorkflowPolicy::workflow("general"); });
    EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize("use effect", &agent), "use effect");

    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(
        [](const VoiceRewriteContext&) { return VoiceAppWorkflowPolicy::workflow("agent-collaboration"); });
    EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize("use effect", &workChat), "useEffect");

    // A hook that does not answer leaves the choice to the keyword rules.
    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(
        [](const VoiceRewriteContext&) { return std::optional<VoiceAppWorkflow>(); });
    EXPECT_EQ(VoiceASRTechnicalNormalizer::normalize("use effect", &agent), "useEffect");
}

} // namespace
} // namespace kestrova
