/*
 * Exercises the context object that rewrite prompts draw on. Its texts are normalised at
 * construction, and the copy operations return a new object instead of changing the old one.
 * Hotword keys, the diagnostics summary and the prompt block are derived from the stored fields
 * plus the application workflow. That workflow is looked up when asked for, first from an
 * installed provider and then from rules over fields such as the app name or the preview, so one
 * context can answer differently while a hook is alive.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/RewriteContextTestSupport.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

using testing::ContextFields;
using testing::makeContext;
using testing::ScopedWorkflowProvider;

// Yields the distinct terms Term0 up to Term(count - 1) and no corrections, so a summary has to
// report exactly count terms. Zero gives an empty dictionary.
VoicePersonalDictionary dictionaryWithTerms(int count) {
    std::vector<VoicePersonalDictionaryTerm> terms;
    for (int index = 0; index < count; ++index) terms.emplace_back("Term" + std::to_string(index), 8);
    return VoicePersonalDictionary(std::move(terms), {});
}

TEST(VoiceRewriteContext, NormalisesTextsOnConstruction) {
    // Blank texts become absent rather than empty, and trimming covers the ideographic space
    // U+3000 as well as ASCII white space. The domain is also lower-cased, while app name and
    // bundle identifier keep their case, as the second context shows.
    const auto context = makeContext({.sessionID = "  s-1 \n",
                                      .appName = " \t ",
                                      .bundleIdentifier = "\n",
                                      .browserDomain = "  GitHub.COM ",
                                      .role = "\u3000AXTextArea\u3000",
                                      .description = "",
                                      .preview = "\n\r\n"});
    EXPECT_EQ(context.sessionID(), "s-1");
    EXPECT_FALSE(context.sourceApplicationName().has_value());
    EXPECT_FALSE(context.sourceApplicationBundleIdentifier().has_value());
    EXPECT_EQ(context.browserDomain(), "github.com");
    EXPECT_EQ(context.focusedElementRole(), "AXTextArea");
    EXPECT_FALSE(context.focusedElementDescription().has_value());
    EXPECT_FALSE(context.focusedTextPreview().has_value());

    const auto kept = makeContext({.appName = " Visual Studio Code ", .bundleIdentifier = "Com.Microsoft.VSCode"});
    EXPECT_EQ(kept.sourceApplicationName(), "Visual Studio Code");
    EXPECT_EQ(kept.sourceApplicationBundleIdentifier(), "Com.Microsoft.VSCode");
}

TEST(VoiceRewriteContext, PreviewIsCutAtSevenHundredCharactersWithPlainLineFeeds) {
    struct Case {
        const char* name;
        std::string preview;
        std::string expected;
    };
    // This is 700 characters but 702 bytes, since 汉 takes three bytes in UTF-8; a limit counted in
    // bytes would cut it.
    const std::string seven = std::string(699, 'a') + "汉";
    const std::string flag = "🇨🇳"; // one character of two scalars
    // 699 letters and one flag make 700 characters, so the second flag is dropped whole and the
    // first is not split between its scalars. The three dots come on top of the 700.
    const Case cases[] = {
        {"exactly 700 kept", seven, seven},
        {"701 cut", seven + "b", seven + "..."},
        {"characters not bytes", std::string(699, 'a') + flag + flag, std::string(699, 'a') + flag + "..."},
        {"CR LF and lone CR", "one\r\ntwo\rthree", "one\ntwo\nthree"},
        {"trimmed before counting", "  " + seven + "  \n", seven},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = makeContext({.preview = c.preview});
        // Has to stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(context.focusedTextPreview().has_value());
        EXPECT_EQ(*context.focusedTextPreview(), c.expected);
        // The copy operations run the rule again and must not grow a cut preview.
        EXPECT_EQ(context.withSessionMetadata("s", std::nullopt).focusedTextPreview(), context.focusedTextPreview());
    }
}

TEST(VoiceRewriteContext, CopyOperations) {
    const auto source = makeContext({.sessionID = "old",
                                     .appName = "Slack",
                                     .bundleIdentifier = "com.tinyspeck.slackmacgap",
                                     .browserDomain = "example.com",
                                     .role = "AXTextArea",
                                     .description = "Message",
                                     .preview = "hello",
                                     .selectedTextMode = true,
                                     .dictionary = dictionaryWithTerms(2)});

    const auto withoutPreview = source.removingFocusedTextPreview();
    EXPECT_FALSE(withoutPreview.focusedTextPreview().has_value());
    // Comparing with a context built without a preview shows that the other fields, including the
    // selected-text mode and the dictionary, came through unchanged.
    EXPECT_EQ(withoutPreview,
              makeContext({.sessionID = "old", .appName = "Slack", .bundleIdentifier = "com.tinyspeck.slackmacgap",
                           .browserDomain = "example.com", .role = "AXTextArea", .description = "Message",
                           .selectedTextMode = true, .dictionary = dictionaryWithTerms(2)}));
    // The label has to go together with the text, otherwise the prompt would announce a fragment
    // and show none.
    EXPECT_EQ(withoutPreview.promptBlock().find("输入框片段"), std::string::npos);

    // nullopt means two things here: as session ID it clears the value, as domain it keeps the old
    // one. This call therefore keeps example.com, and the next one, with the arguments the other
    // way round, drops the session.
    const auto keptDomain = source.withSessionMetadata("new", std::nullopt);
    EXPECT_EQ(keptDomain.sessionID(), "new");
    EXPECT_EQ(keptDomain.browserDomain(), "example.com");
    EXPECT_EQ(keptDomain.focusedTextPreview(), "hello");

    // A replacement domain is trimmed and lower-cased just like one given at construction.
    const auto cleared = source.withSessionMetadata(std::nullopt, " Docs.Google.COM ");
    EXPECT_FALSE(cleared.sessionID().has_value());
    EXPECT_EQ(cleared.browserDomain(), "docs.google.com");
    EXPECT_EQ(cleared.personalDictionary(), source.personalDictionary());
    EXPECT_NE(cleared, source);
}

TEST(VoiceRewriteContext, HotwordKeysAndSummaryForATableOfContexts) {
    // Holds one term and one correction. The last row expects dictionary_terms_1 and not 2, so
    // corrections are left out of the count.
    VoicePersonalDictionary correctionsOnly(
        {VoicePersonalDictionaryTerm("GitHub", 8)},
        {VoicePersonalDictionaryCorrection("get hub", "GitHub", std::nullopt, 0.9)});
    struct Case {
        const char* name;
        ContextFields fields;
        std::vector<std::string> keys;
        std::string key;
        std::string summary;
    };
    // Keys run in the order domain, bundle, app, workflow, and absent fields are skipped. Even an
    // empty context yields its workflow key, so there is a first entry to serve as the single key.
    // Keys are lower-cased, while the summary keeps the stored case: Com.Microsoft.VSCode becomes
    // com.microsoft.vscode only in the key.
    const Case cases[] = {
        {"nothing known", {}, {"workflow:general"}, "workflow:general",
         "unknown_app|unknown_bundle|general|normal_input|no_dictionary"},
        {"app and bundle in mixed case",
         {.appName = "Visual Studio Code", .bundleIdentifier = "Com.Microsoft.VSCode"},
         {"bundle:com.microsoft.vscode", "app:visual studio code", "workflow:agent-collaboration"},
         "bundle:com.microsoft.vscode",
         "Visual Studio Code|Com.Microsoft.VSCode|agent-collaboration|normal_input|no_dictionary"},
        {"browser page",
         {.appName = "Safari", .bundleIdentifier = "com.apple.Safari", .browserDomain = "Mail.Google.com"},
         {"domain:mail.google.com", "bundle:com.apple.safari", "app:safari", "workflow:general"},
         "domain:mail.google.com", "Safari|com.apple.Safari|general|normal_input|no_dictionary"},
        {"app name only, selected text, dictionary",
         {.appName = "Slack", .selectedTextMode = true, .dictionary = dictionaryWithTerms(3)},
         {"app:slack", "workflow:work-chat"}, "app:slack", "Slack|unknown_bundle|work-chat|selected_text|dictionary_terms_3"},
        {"workflow from the preview",
         {.preview = "reply on reddit"}, {"workflow:social"}, "workflow:social",
         "unknown_app|unknown_bundle|social|normal_input|no_dictionary"},
        {"dictionary counts terms", {.dictionary = correctionsOnly}, {"workflow:general"}, "workflow:general",
         "unknown_app|unknown_bundle|general|normal_input|dictionary_terms_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = makeContext(c.fields);
        EXPECT_EQ(context.hotwordContextKeys(), c.keys);
        EXPECT_EQ(context.hotwordContextKey(), c.key);
        EXPECT_EQ(context.diagnosticsSummary(), c.summary);
    }
}

TEST(VoiceRewriteContext, PromptBlockLines) {
    const auto full = makeContext({.appName = "Slack",
                                   .role = "AXTextArea",
                                   .description = "Message #general",
                                   .preview = "line one\r\nline two",
                                   .selectedTextMode = true});
    // The field lines have a fixed order, and the preview comes last, where its own line breaks
    // cannot be mistaken for further fields. Its CR LF is already a plain line feed here.
    EXPECT_EQ(full.promptBlock(),
              "当前上下文：\n"
              "- 应用：Slack\n"
              "- 工作流：即时沟通\n"
              "- 类型：即时沟通工作流：简洁自然，行动明确，少铺垫；不要把短消息扩写成正式文档。\n"
              "- 模式：选中文本+语音指令\n"
              "- 焦点：AXTextArea\n"
              "- 说明：Message #general\n"
              "- 输入框片段（只作上下文，除非原文要求引用/续写，否则不要写入结果）：\n"
              "line one\nline two");

    const auto role = makeContext({.role = "AXTextField", .description = "Search", .selectedTextMode = true});
    // Heading, app, workflow, type and mode make five lines; role and description add one each,
    // which gives seven. The absent preview adds none.
    EXPECT_EQ(text::split(role.promptBlock(), "\n").size(), 7u);
    const auto bare = makeContext({.bundleIdentifier = "com.example.secret", .browserDomain = "secret.example"});
    // Neither the bundle identifier nor the domain is put into the prompt, and with just these two
    // set the app is still reported as unknown.
    EXPECT_EQ(bare.promptBlock(),
              "当前上下文：\n- 应用：未知\n- 工作流：通用输入\n- 类型：通用输入工作流：清晰自然，少加工，可直接发送。\n"
              "- 模式：普通语音输入");
}

TEST(VoiceRewriteContext, HookDrivesEveryDerivedMemberAndIsReadAfresh) {
    // Built before any hook exists and used unchanged below, so the different answers can only
    // come from a lookup at the time of each call.
    const auto context = makeContext({.appName = "Mail", .bundleIdentifier = "com.apple.mail"});
    EXPECT_EQ(context.applicationProfile(), VoiceApplicationRewriteProfile::emailReply);
    {
        ScopedWorkflowProvider hook([](const VoiceRewriteContext&) {
            return VoiceAppWorkflowPolicy::workflow(std::string_view("social"));
        });
        EXPECT_EQ(context.applicationWorkflow().identifier, "social");
        EXPECT_EQ(context.applicationProfile(), VoiceApplicationRewriteProfile::socialConversation);
        // The workflow key closes the list, after the bundle and app keys of Mail, which the hook
        // does not touch.
        EXPECT_EQ(context.hotwordContextKeys().back(), "workflow:social");
        EXPECT_EQ(context.diagnosticsSummary(), "Mail|com.apple.mail|social|normal_input|no_dictionary");
        EXPECT_NE(context.promptBlock().find("- 工作流：社交发布"), std::string::npos);
    }
    {
        // A provider without an answer hands the choice back to the rules, which take this context
        // for email-reply again.
        ScopedWorkflowProvider hook([](const VoiceRewriteContext&) { return std::optional<VoiceAppWorkflow>(); });
        EXPECT_EQ(context.hotwordContextKeys().back(), "workflow:email-reply");
        EXPECT_NE(context.promptBlock().find("- 工作流：邮件回复"), std::string::npos);
    }
}

} // namespace
} // namespace kestrova
