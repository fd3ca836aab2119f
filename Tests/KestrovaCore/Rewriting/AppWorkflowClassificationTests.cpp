/*
 * Both sides of an exchange that classifies an app's workflow are checked: the prompts that are
 * sent and the reading of the reply. Reading cuts the JSON object out of the surrounding text,
 * decodes it and validates the result, with one error type for text that cannot be decoded and
 * another for a workflow outside the known set. The prompts are compared with literal text, so a
 * change to their wording or line layout has to be repeated here.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/AppWorkflowClassification.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using Prompt = AppWorkflowClassificationPrompt;

TEST(AppWorkflowClassification, ReadsTheObjectOutOfProseAndFences) {
    struct Case {
        const char* name;
        std::string reply;
        AppWorkflowClassification expected;
    };
    // Confidence is clamped to the range 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0 instead
    // of failing the reply. A missing reason stays unset, and missing signals give an empty list.
    const Case cases[] = {
        {"fenced with a remark", "好的，结果如下：\n```json\n{\"workflow\":\"email-reply\",\"confidence\":0.8,"
                                 "\"reason\":\"邮件客户端\"}\n```\n",
         {"email-reply", 0.8, "邮件客户端", {}}},
        {"confidence above one", R"({"workflow":"work-chat","confidence":1.7})", {"work-chat", 1.0, std::nullopt, {}}},
        {"confidence below zero", R"({"workflow":"social","confidence":-0.2,"signals":["评论"]})",
         {"social", 0.0, std::nullopt, {"评论"}}},
        {"unknown keys ignored", R"({"workflow":"general","confidence":0.1,"extra":{"a":1}})",
         {"general", 0.1, std::nullopt, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Prompt::classification(c.reply), c.expected) << c.name;
}

TEST(AppWorkflowClassification, RejectsBadReplies) {
    struct Case {
        const char* name;
        std::string reply;
        bool invalidResponse; // else a decoding error
    };
    // An unknown identifier sits in well-formed JSON and therefore gets the other error type; case
    // has to match too. Confidence has no default and must be a number, so "0.9" in quotes is
    // refused.
    const Case cases[] = {
        {"unknown workflow", R"({"workflow":"coding","confidence":0.9})", true},
        {"identifier case differs", R"({"workflow":"Work-Chat","confidence":0.9})", true},
        {"confidence missing", R"({"workflow":"general"})", false},
        {"confidence as text", R"({"workflow":"general","confidence":"0.9"})", false},
        {"no brace at all", "general, 0.9", false},
        {"closing before opening", "} {", false},
        {"signals not texts", R"({"workflow":"social","confidence":0.5,"signals":[1]})", false},
    };
    for (const auto& c : cases) {
        if (c.invalidResponse) {
            EXPECT_THROW(Prompt::classification(c.reply), DeepSeekFinalRewriteError) << c.name;
        } else {
            EXPECT_THROW(Prompt::classification(c.reply), AppWorkflowClassificationDecodingError) << c.name;
        }
    }
    // Text without an object comes back trimmed instead of raising an error at this step; the
    // decoding that follows is what rejects it.
    EXPECT_EQ(Prompt::extractJSONObject("  no object here \n"), "no object here");
}

TEST(AppWorkflowClassification, UserPromptShowsUnknownFieldsAndTheRuleGuess) {
    const auto empty = testing::makeContext();
    const std::string prompt = Prompt::appWorkflowClassificationUserPrompt(empty);
    // Absent fields read 未知 and an absent preview reads 无, so the layout stays the same when
    // nothing is known. The check stops after "general / " and leaves the text that follows open.
    EXPECT_TRUE(prompt.starts_with("App 名称：未知\nBundle ID：未知\n焦点角色：未知\n焦点说明：未知\n输入框片段：\n无\n\n"
                                   "本地规则初判：general / "))
        << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\n返回 JSON：\n{\"workflow\":\"work-chat\",\"confidence\":0.0,\"reason\":"
                                 "\"一句话原因\",\"signals\":[\"最多 3 个关键信号\"]}"));

    const auto mail = testing::makeContext({.appName = "Mail", .bundleIdentifier = "com.apple.mail",
                                            .role = "AXTextArea", .preview = "Hi"});
    const std::string mailPrompt = Prompt::appWorkflowClassificationUserPrompt(mail);
    EXPECT_NE(mailPrompt.find("App 名称：Mail\nBundle ID：com.apple.mail\n焦点角色：AXTextArea\n焦点说明：未知\n"
                              "输入框片段：\nHi\n\n本地规则初判：email-reply / "),
              std::string::npos)
        << mailPrompt;

    const auto& system = Prompt::systemPrompt();
    // The prompt ends without a line break, so 15 of them mean 16 lines.
    EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 15);
    EXPECT_TRUE(system.ends_with("不要加 Markdown。"));
    EXPECT_NE(system.find("- general\n\n规则："), std::string::npos);
}

} // namespace
} // namespace kestrova
