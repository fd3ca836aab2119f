// The full system and user prompt of a table of requests, compared with one reviewed file per case under Golden/.
// Any change of wording, order or spacing fails here; after a deliberate change, rerun with
// KESTROVA_UPDATE_GOLDEN=1 to rewrite the files and review their diff.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "RewriteContextTestSupport.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using testing::ContextFields;
using testing::makeContext;
using testing::ScopedWorkflowProvider;
using Language = VoiceOutputLanguage;
using Style = VoiceRewriteStyle;
using P = VoiceRewritePromptPolicy;
using Pass = VoiceQuickTranslatePromptPass;

// Comparison and update mode both start from this path, so files are written where the next run
// looks for them.
std::filesystem::path goldenDirectory() { return kestrova::testing::buildPath(KESTROVA_REWRITING_GOLDEN_DIR); }

// Mode and tier are written next to the prompts, so a request that moves to another tier fails
// even if its wording stays the same. The closing marker makes trailing white space in the user
// prompt visible in a diff.
std::string render(const VoiceRewritePromptPlan& plan) {
    return "mode: " + std::string(rawValue(plan.mode)) + "\ntier: " + std::string(rawValue(plan.tier)) +
           "\n===== system prompt =====\n" + plan.systemPrompt + "\n===== user prompt =====\n" + plan.userPrompt +
           "\n===== end =====\n";
}

// One Latin and one Chinese term, without corrections. GitHub also occurs in the transcript spoken
// into cursorEditor(), so there a term meets the text it applies to.
VoicePersonalDictionary dictionary() {
    return VoicePersonalDictionary({VoicePersonalDictionaryTerm("GitHub", 8), VoicePersonalDictionaryTerm("灰度发布", 5)},
                                   {});
}

// The preview has two lines joined by CR LF, so the golden files also fix how a fragment and its
// line break appear in a prompt.
VoiceRewriteContext slackThread() {
    return makeContext(ContextFields{.sessionID = "S-1", .appName = "Slack", .bundleIdentifier = "com.tinyspeck.slackmacgap",
                                     .role = "AXTextArea", .description = "Message #release",
                                     .preview = "昨天的发布\r\n推迟了吗？"});
}

// Sets the selected-text mode and a dictionary but no preview, the opposite of slackThread().
VoiceRewriteContext cursorEditor() {
    return makeContext(ContextFields{.appName = "Cursor", .bundleIdentifier = "com.todesktop.cursor",
                                     .role = "AXTextArea", .selectedTextMode = true, .dictionary = dictionary()});
}

// Without a bundle identifier, the app name and the description are what the workflow rules have
// to go by.
VoiceRewriteContext mailReply() {
    return makeContext(ContextFields{.appName = "Mail", .description = "Reply", .dictionary = dictionary()});
}

// Holds a function instead of a finished plan, so a request is made when its turn comes, and hooks
// or contexts created inside it are gone afterwards. The name doubles as the file stem and must be
// unique, or two cases would share one golden file.
struct GoldenCase {
    const char* name;
    std::function<VoiceRewritePromptPlan()> build;
};

// The table is built on the first call and lives until the program ends, which lets callers keep
// the reference.
const std::vector<GoldenCase>& cases() {
    static const std::vector<GoldenCase> table{
        {"dictation-general-exact-chinese-standard-no-context",
         [] { return P::promptPlan("嗯 明天开会吗", Language::simplifiedChinese, Style::standard, nullptr); }},
        {"dictation-workchat-clean-english-social",
         [] {
             // Prompt functions take the context by pointer, with nullptr for none, so it needs a
             // named local that lives until the call returns.
             const auto context = slackThread();
             return P::promptPlan("呃 那个发布我们改到周五吧 因为测试那边还差两个用例没跑完 大家觉得怎么样",
                                  Language::english, Style::socialExpert, &context);
         }},
        {"dictation-agent-polish-chinese-calm-list",
         [] {
             const auto context = cursorEditor();
             return P::promptPlan("第一点 把登录接口的超时改成三十秒\n第二点 去掉 GitHub 回调里重复的那个分支 🙂",
                                  Language::simplifiedChinese, Style::calm, &context);
         }},
        {"dictation-email-continuous-amplified",
         [] {
             // The transcript carries the section labels of a continuous rewrite, with the
             // existing draft before the new speech. The sanitizer strips these same labels when a
             // model echoes them.
             const auto context = mailReply();
             return P::promptPlan("连续改写输入：\n\n已有输入框草稿：\n合同我看过了\n\n本轮新增语音：\n但是价格还得再谈",
                                  Language::simplifiedChinese, Style::amplifiedSpokesperson, &context);
         }},
        {"dictation-forced-exact-english-long",
         [] {
             std::string transcript;
             // One round adds 15 characters, counting the thumb and its skin tone as one, so
             // thirty rounds make 450. The exact tier is then passed explicitly, so the length
             // does not get to choose it.
             for (int i = 0; i < 30; ++i) transcript += "灰度发布 rollout 👍🏽 ";
             return P::promptPlan(transcript, Language::english, Style::standard, nullptr,
                                  VoiceRewritePromptTier::exact);
         }},
        {"dictation-hook-workflow-blank-transcript",
         [] {
             // Must stay alive until promptPlan returns, because the workflow is looked up during
             // that call. It ends with the lambda and cannot reach the next case.
             ScopedWorkflowProvider hook([](const VoiceRewriteContext&) {
                 return VoiceAppWorkflowPolicy::workflow("social");
             });
             const auto context = makeContext(ContextFields{.appName = "Notes"});
             return P::promptPlan(" \n ", Language::simplifiedChinese, Style::standard, &context);
         }},
        {"selected-text-default-instruction-chinese",
         [] {
             const auto context = cursorEditor();
             // The instruction is a single space and the selected text has outer white space, so
             // the file fixes how a blank instruction and untrimmed code are treated.
             return P::selectedTextCommandPromptPlan("  const retries = 3;\n", " ", Language::simplifiedChinese,
                                                     Style::standard, &context);
         }},
        {"mouse-context-english-amplified-no-context",
         [] {
             return P::mouseContextCommandPromptPlan("Build failed: exit code 137", "这是什么意思", Language::english,
                                                     Style::amplifiedSpokesperson, nullptr);
         }},
        {"screen-reply-defaults-workchat-calm",
         [] {
             const auto context = slackThread();
             // The second and third arguments are empty here and filled in the next case, so the
             // two files fix the prompt with and without them.
             return P::screenReplyPromptPlan("周五能发布吗？\n我觉得悬", "", "", Language::simplifiedChinese,
                                             Style::calm, &context);
         }},
        {"screen-reply-with-messages-english",
         [] {
             return P::screenReplyPromptPlan("Can we ship Friday?", "对方：Can we ship Friday?\n我：还在测",
                                             "说周一", Language::english, Style::socialExpert, nullptr);
         }},
        {"plain-question-no-context-english",
         [] { return P::plainQuestionPromptPlan("  明天要带伞吗 ", Language::english, Style::standard, nullptr); }},
        {"quick-translate-term-no-context",
         [] {
             return P::quickShortcutCommandPromptPlan("Kubernetes", VoiceShortcutQuickCommand::quickTranslate, nullptr,
                                                      Pass::primary);
         }},
        {"quick-translate-passage-identity-retry-workchat",
         [] {
             const auto context = slackThread();
             // The mark 。 makes this a passage, for which shouldRetryForIdentityOutput answers no.
             // The retry pass can still be requested directly, and its wording is fixed here.
             return P::quickShortcutCommandPromptPlan("这个方案下周上线。", VoiceShortcutQuickCommand::quickTranslate,
                                                      &context, Pass::identityRetry);
         }},
        {"quick-translate-term-agent",
         [] {
             const auto context = cursorEditor();
             return P::quickShortcutCommandPromptPlan("灰度发布", VoiceShortcutQuickCommand::quickTranslate, &context,
                                                      Pass::primary);
         }},
        {"quick-organize-no-context",
         [] {
             return P::quickShortcutCommandPromptPlan(" 呃 明天 那个 开会 ", VoiceShortcutQuickCommand::organizeText,
                                                      nullptr, Pass::primary);
         }},
        {"inserted-translation-english-strict",
         [] { return P::insertedOutputTranslationPromptPlan("明天下午三点开会。\n1. 带电脑", Language::english, true); }},
        {"inserted-translation-chinese-first",
         [] { return P::insertedOutputTranslationPromptPlan(" See you at 3 pm. ", Language::simplifiedChinese, false); }},
    };
    return table;
}

// Binary mode keeps line ends as stored and matches how update mode writes them. A file that
// cannot be opened yields an empty string, which is why the caller checks for existence first.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(VoiceRewritePromptGolden, EveryCaseMatchesItsReviewedFile) {
    // The presence of the variable is what counts, not its value, so setting it to 0 also switches
    // to writing.
    const bool update = std::getenv("KESTROVA_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto path = goldenDirectory() / (std::string(c.name) + ".txt");
        // Rendered before the branch, so the text that is written is the same one that would be
        // compared.
        const std::string actual = render(c.build());
        if (update) {
            std::filesystem::create_directories(path.parent_path());
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the next case. Nothing is compared in this mode, and a passing run says
            // nothing about the wording.
            std::ofstream(path, std::ios::binary) << actual;
            continue;
        }
        // A missing file ends the whole test, so later cases are not looked at; a file that
        // differs is reported and the loop goes on.
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(actual, readFile(path));
    }
}

} // namespace
} // namespace kestrova
