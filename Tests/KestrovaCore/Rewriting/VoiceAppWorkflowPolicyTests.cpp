/*
 * Checks how a workflow is chosen from what is known about the focused application, and how an
 * installed hook can take over that choice. Lookup by identifier is exact, while the rules search
 * the application name, bundle, description and preview for keywords. A hook is asked first, and
 * the rules apply when there is none or it returns nothing. The hook is shared by the whole
 * process, so the tests remove it when they finish, and one test replaces it while other threads
 * resolve. The last test covers the text and JSON forms of the rewrite profiles.
 */
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using testing::ContextFields;
using testing::makeContext;
using testing::ScopedWorkflowProvider;

// The size check ties the table to the rows here, so a workflow added to the policy needs a row as
// well. Titles and profiles are compared in full; for the hints, one exact text stands beside a
// check that none is empty.
TEST(VoiceAppWorkflowPolicy, TableHoldsTheFiveWorkflowsAndLooksThemUpExactly) {
    struct Row {
        const char* identifier;
        const char* title;
        VoiceApplicationRewriteProfile profile;
    };
    const Row rows[] = {
        {"general", "通用输入", VoiceApplicationRewriteProfile::general},
        {"work-chat", "即时沟通", VoiceApplicationRewriteProfile::workChat},
        {"social", "社交发布", VoiceApplicationRewriteProfile::socialConversation},
        {"email-reply", "邮件回复", VoiceApplicationRewriteProfile::emailReply},
        {"agent-collaboration", "开发协作", VoiceApplicationRewriteProfile::agentCollaboration},
    };
    ASSERT_EQ(VoiceAppWorkflowPolicy::allWorkflows().size(), std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.identifier);
        // The explicit string_view selects the lookup by identifier, which may find nothing. The
        // overload with four optional inputs runs the keyword rules and returns a workflow
        // directly.
        const auto workflow = VoiceAppWorkflowPolicy::workflow(std::string_view(row.identifier));
        ASSERT_TRUE(workflow.has_value());
        EXPECT_EQ(workflow->identifier, row.identifier);
        EXPECT_EQ(workflow->title, row.title);
        EXPECT_EQ(workflow->profile, row.profile);
        EXPECT_FALSE(workflow->promptHint.empty());
    }
    EXPECT_EQ(VoiceAppWorkflowPolicy::workflow(std::string_view("email-reply"))->promptHint,
              "邮件工作流：表达礼貌清楚、有分寸；补齐必要称呼或收尾时要克制，不要模板化。");
    // Near misses by case, by blanks, by separator and by a shortened name: nothing is normalised
    // before the lookup.
    for (const char* other : {"General", " general", "general ", "work_chat", "email", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(VoiceAppWorkflowPolicy::workflow(std::string_view(other)).has_value());
    }
}

// When several groups match, the order decides: agent collaboration, then email, then social, then
// work chat, and general when nothing matches.
TEST(VoiceAppWorkflowPolicy, KeywordRulesClassifyApplicationsBundlesAndSites) {
    struct Case {
        const char* name;
        std::optional<std::string> app;
        std::optional<std::string> bundle;
        std::optional<std::string> description;
        std::optional<std::string> preview;
        const char* expected;
    };
    // The mixed rows pin that order. "Slack" with a "mail thread" description gives email, "Slack"
    // with a YouTube preview gives social, and "Mail helper" with a Codex bundle gives agent
    // collaboration. Matching ignores case and accepts parts of words, as in "Email Composer". The
    // letter x is the exception: it counts as the entire name, so "Xmind" stays general.
    const Case cases[] = {
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "general"},
        {"unknown app", "TextEdit", "com.apple.TextEdit", std::nullopt, std::nullopt, "general"},
        {"single letter x", "x", std::nullopt, std::nullopt, std::nullopt, "social"},
        {"single capital X", "X", std::nullopt, std::nullopt, std::nullopt, "social"},
        {"name starting with x", "Xmind", std::nullopt, std::nullopt, std::nullopt, "general"},
        {"xcode in a name", "Xcode-beta", std::nullopt, std::nullopt, std::nullopt, "agent-collaboration"},
        {"codex bundle beats mail", "Mail helper", "COM.OpenAI.Codex", std::nullopt, std::nullopt,
         "agent-collaboration"},
        {"cursor wins over everything", "Cursor", "com.todesktop.cursor", "slack mail", "youtube",
         "agent-collaboration"},
        {"visual studio code", "Visual Studio Code", std::nullopt, std::nullopt, std::nullopt, "agent-collaboration"},
        {"claude in preview", "Notes", std::nullopt, std::nullopt, "ask Claude later", "agent-collaboration"},
        {"mail app", "Mail", "com.apple.mail", std::nullopt, std::nullopt, "email-reply"},
        {"gmail page title", "Gmail - Inbox", std::nullopt, std::nullopt, std::nullopt, "email-reply"},
        {"email inside a word", "Email Composer", std::nullopt, std::nullopt, std::nullopt, "email-reply"},
        {"slack and mail", "Slack", std::nullopt, "mail thread", std::nullopt, "email-reply"},
        {"outlook", "Microsoft Outlook", std::nullopt, std::nullopt, std::nullopt, "email-reply"},
        {"twitter", "Twitter", std::nullopt, std::nullopt, std::nullopt, "social"},
        {"x domain in preview", "Browser", std::nullopt, std::nullopt, "https://x.com/home", "social"},
        {"reddit", "Reddit", std::nullopt, std::nullopt, std::nullopt, "social"},
        {"comment box description", "Unknown", std::nullopt, "Comment box", std::nullopt, "social"},
        {"post composer", "Unknown", std::nullopt, "Post composer", std::nullopt, "social"},
        {"youtube mentioned in a chat", "Slack", std::nullopt, std::nullopt, "see this youtube video", "social"},
        {"slack", "Slack", "com.tinyspeck.slackmacgap", std::nullopt, std::nullopt, "work-chat"},
        {"wechat bundle", "微信", "com.tencent.xinWeChat", std::nullopt, std::nullopt, "work-chat"},
        {"feishu", "Feishu", std::nullopt, std::nullopt, std::nullopt, "work-chat"},
        {"enterprise wechat in preview", "Notes", std::nullopt, std::nullopt, "发到企业微信群", "work-chat"},
        {"enterprise wechat bundle only", "企业通讯", "com.tencent.WeWorkMac", std::nullopt, std::nullopt,
         "work-chat"},
        {"telegram", "Telegram", std::nullopt, std::nullopt, std::nullopt, "work-chat"},
        {"domain plays no part", "Safari", "com.apple.Safari", std::nullopt, std::nullopt, "general"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs are passed separately, so a row can leave out a field and show which one
        // carried the keyword.
        EXPECT_EQ(VoiceAppWorkflowPolicy::workflow(c.app, c.bundle, c.description, c.preview).identifier, c.expected);
    }
}

TEST(VoiceAppWorkflowPolicy, HookWinsWhenItAnswersAndRulesApplyOtherwise) {
    const auto mail = makeContext({.appName = "Mail", .bundleIdentifier = "com.apple.mail"});
    // The answer of the rules without a hook, which the hook's "social" below has to replace.
    EXPECT_EQ(VoiceAppWorkflowPolicy::resolvedWorkflow(mail).identifier, "email-reply");
    {
        // The hook is in place until the end of this block, where the scope object takes it out
        // again.
        ScopedWorkflowProvider hook([](const VoiceRewriteContext&) {
            return VoiceAppWorkflowPolicy::workflow(std::string_view("social"));
        });
        EXPECT_TRUE(VoiceAppWorkflowPolicy::resolvedWorkflowProvider());
        EXPECT_EQ(VoiceAppWorkflowPolicy::resolvedWorkflow(mail).identifier, "social");
    }
    {
        // An empty answer means the hook has no opinion, so the result equals the one without a
        // hook.
        ScopedWorkflowProvider hook([](const VoiceRewriteContext&) { return std::optional<VoiceAppWorkflow>(); });
        EXPECT_EQ(VoiceAppWorkflowPolicy::resolvedWorkflow(mail).identifier, "email-reply");
    }
    EXPECT_FALSE(VoiceAppWorkflowPolicy::resolvedWorkflowProvider());
    EXPECT_EQ(VoiceAppWorkflowPolicy::resolvedWorkflow(mail).identifier, "email-reply");
}

TEST(VoiceAppWorkflowPolicy, HookMayReadContextsItself) {
    // A resolver that derives its answer from the context's own members must not deadlock on the hook's lock.
    ScopedWorkflowProvider hook([](const VoiceRewriteContext& context) -> std::optional<VoiceAppWorkflow> {
        // Ends the recursion. Resolving "Outer" calls the hook, which resolves "Inner" and so
        // calls the hook again; this second call returns nothing, the rules find "slack" in the
        // preview, and "work-chat" travels back out as the answer for "Outer".
        if (context.sourceApplicationName() == "Inner") return std::nullopt;
        const auto inner = makeContext({.appName = "Inner", .preview = "slack"});
        return inner.applicationWorkflow();
    });
    EXPECT_EQ(makeContext({.appName = "Outer"}).applicationWorkflow().identifier, "work-chat");
}

TEST(VoiceAppWorkflowPolicy, HookCanBeReplacedWhileOtherThreadsReadIt) {
    // One constant context is read by the four threads at once, so the hook is the part that
    // changes under them.
    const auto context = makeContext({.appName = "Mail"});
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int index = 0; index < 4; ++index) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto identifier = context.applicationWorkflow().identifier;
                // These are the possible answers: "email-reply" from the rules while no hook is
                // set, and the two that the hooks give. Mismatches are counted here and checked
                // once after the threads have ended.
                if (identifier != "email-reply" && identifier != "social" && identifier != "work-chat") ++unexpected;
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // Points to a string literal, so the copy of the pointer inside the hook stays valid
        // however long a reader keeps using it.
        const char* answer = round % 2 == 0 ? "social" : "work-chat";
        VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(
            [answer](const VoiceRewriteContext&) { return VoiceAppWorkflowPolicy::workflow(std::string_view(answer)); });
        // Removes the hook on rounds 0, 3, 6 and so on, which are even and odd in turn. Readers
        // can therefore meet the change to no hook after either answer.
        if (round % 3 == 0) VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({});
    }
    stop = true;
    // The readers use the local context and counters by reference, so they must end before this
    // function returns.
    for (auto& reader : readers) reader.join();
    // The last round, 1999, is not divisible by three and leaves its hook installed, which would
    // otherwise carry over into later tests.
    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({});
    EXPECT_EQ(unexpected.load(), 0);
}

TEST(VoiceApplicationRewriteProfile, RawValuesAndHints) {
    // Runs over the declared cases, so a new profile is checked without an edit here. Raw text
    // must lead back to the same case, and JSON must use that same text.
    for (auto profile : allCases<VoiceApplicationRewriteProfile>()) {
        SCOPED_TRACE(std::string(rawValue(profile)));
        EXPECT_EQ(fromRawValue<VoiceApplicationRewriteProfile>(rawValue(profile)), profile);
        EXPECT_EQ(nlohmann::json(profile).get<std::string>(), rawValue(profile));
        EXPECT_FALSE(promptHint(profile).empty());
    }
    // Checked while compiling, so a raw value list out of step with the enum stops the build.
    static_assert(rawValuesFollowDeclarationOrder<VoiceApplicationRewriteProfile>());
    EXPECT_EQ(rawValue(VoiceApplicationRewriteProfile::agentCollaboration), "agentCollaboration");
    EXPECT_EQ(promptHint(VoiceApplicationRewriteProfile::workChat), "即时沟通：简洁自然，行动明确，少铺垫。");
    EXPECT_FALSE(fromRawValue<VoiceApplicationRewriteProfile>("AgentCollaboration").has_value());
    // "work-chat" names a workflow, not a profile. JSON decoding throws on unknown text, whereas
    // fromRawValue returns an empty optional.
    EXPECT_THROW((void)nlohmann::json("work-chat").get<VoiceApplicationRewriteProfile>(), nlohmann::json::exception);
}

} // namespace
} // namespace kestrova
