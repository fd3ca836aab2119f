/*
 * Pins how dictation and command prompts are put together: which sections appear, in what order,
 * and what fills them when the input is blank or the context is null. Most expectations are built
 * from the same instruction functions the prompts use, so these tests follow structure and leave
 * exact wording to literals at a few fixed places. Tests that care about the tier choice install a
 * workflow provider with a call counter, which shows whether the choice was made at all. The
 * remaining tests call the policy directly and compare the strings it returns.
 */
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceRewritePromptTierPolicy.h"
#include "KestrovaCore/Rewriting/VoiceStructureSignal.h"
#include "KestrovaCore/Rewriting/VoiceUtteranceIntent.h"
#include "KestrovaCore/Shared/Text.h"
#include "RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using testing::ContextFields;
using testing::makeContext;
using testing::ScopedWorkflowProvider;
using Language = VoiceOutputLanguage;
using Style = VoiceRewriteStyle;
using Tier = VoiceRewritePromptTier;
using P = VoiceRewritePromptPolicy;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
// The size check must come first: with a suffix longer than the text, the unsigned subtraction
// would wrap to a huge position and compare would throw.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(VoiceRewritePromptPolicy, TieredSystemPromptIsBasePlusClausePlusExamples) {
    for (auto tier : allCases<Tier>()) {
        SCOPED_TRACE(std::string(rawValue(tier)));
        EXPECT_EQ(P::systemPrompt(tier), std::string(P::systemPrompt()) + "\n\n" + std::string(systemPromptClause(tier)) +
                                             "\n\n" + std::string(fewShotBlock(tier)));
    }
}

// The transcript is worded to give the mixed intent and the explicitList signal, and its outer
// spaces and line break must be gone in the source section.
TEST(VoiceRewritePromptPolicy, UserPromptIsTheSectionsInOrder) {
    const auto context = makeContext(ContextFields{.appName = "Slack", .role = "AXTextArea", .preview = "上一条消息"});
    const std::string transcript = "  帮我看一下这个问题吗 首先 \n";
    const std::string prompt = P::userPrompt(transcript, Language::english, Style::calm, &context);
    // Cuts off the language section, so the comparison starts at the blank continuous-rewrite
    // slot. If the anchor is missing, find returns npos and substr throws, which fails the test.
    const std::string afterLanguage = prompt.substr(prompt.find("\n\n\n\n语义动作：\n"));
    EXPECT_EQ(afterLanguage, std::string("\n\n\n\n语义动作：\n") +
                                 std::string(promptInstruction(VoiceUtteranceIntent::mixed)) + "\n\n模式：\n" +
                                 std::string(promptInstruction(Style::calm)) + "\n\n结构信号：\n" +
                                 std::string(promptInstruction(VoiceStructureSignal::explicitList)) + "\n\n" +
                                 context.promptBlock() + "\n\n原文：\n帮我看一下这个问题吗 首先");
    EXPECT_TRUE(prompt.starts_with("语言：\nFinal output must be natural American English."));
}

// The block depends on the three labels being present, not on their order: the reordered
// transcript still gets it, while the one with two labels does not.
TEST(VoiceRewritePromptPolicy, ContinuousRewriteBlockNeedsAllThreeLabels) {
    const std::string all = "连续改写输入：\n\n已有输入框草稿：\n明天开会\n\n本轮新增语音：\n改到后天";
    const std::string twoOnly = "已有输入框草稿：明天开会 本轮新增语音：改到后天";
    const std::string reordered = "本轮新增语音：改到后天 已有输入框草稿：明天 连续改写输入：";
    const auto withBlock = P::userPrompt(all, Language::simplifiedChinese, Style::standard, nullptr);
    EXPECT_TRUE(contains(withBlock, "\n\n连续改写：\n- 这是一次基于当前输入框草稿的连续改写"));
    // The heading searched for cannot come from the transcript itself, because there 连续改写 is
    // followed by 输入 and not by the colon.
    EXPECT_TRUE(contains(P::userPrompt(reordered, Language::simplifiedChinese, Style::standard, nullptr), "连续改写：\n"));

    const auto without = P::userPrompt(twoOnly, Language::simplifiedChinese, Style::standard, nullptr);
    EXPECT_FALSE(contains(without, "连续改写："));
    // An absent block leaves an empty string between two separators of two line breaks each, hence
    // four in a row.
    EXPECT_TRUE(contains(without, "\n\n\n\n语义动作：\n"));
    // The labels stay in the source section as spoken text.
    EXPECT_TRUE(endsWith(without, "\n\n原文：\n" + twoOnly));
}

TEST(VoiceRewritePromptPolicy, PlanWithoutContextSaysUnknownAndTiersForAnEmptyContext) {
    // Declared before the hook, whose lambda holds a reference to it; locals are destroyed in
    // reverse order, so the counter outlives the hook.
    std::atomic<int> calls{0};
    ScopedWorkflowProvider hook([&](const VoiceRewriteContext& context) -> std::optional<VoiceAppWorkflow> {
        ++calls;
        // The null context is replaced by the empty one before the provider is asked, so the
        // provider receives a real object.
        EXPECT_EQ(context, P::emptyContext());
        return std::nullopt;
    });
    const auto plan = P::promptPlan("明天开会", Language::simplifiedChinese, Style::standard, nullptr);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(plan.mode, VoiceRewritePromptMode::full);
    EXPECT_EQ(plan.tier, Tier::exact);  // four characters in a general application
    EXPECT_EQ(plan.systemPrompt, P::systemPrompt(Tier::exact));
    // The tier choice worked with an empty context, yet the prompt text still reports the context
    // as unknown. The two uses of a null context differ on purpose in the expected output.
    EXPECT_TRUE(contains(plan.userPrompt, "\n\n当前上下文：未知\n\n原文：\n明天开会"));
    EXPECT_TRUE(P::emptyContext().personalDictionary().isEmpty());
}

// A forced tier must bypass the provider altogether, not merely override its answer, so the call
// count has to stay at zero.
TEST(VoiceRewritePromptPolicy, ForcedTierWinsAndSkipsTheTierChoice) {
    std::atomic<int> calls{0};
    ScopedWorkflowProvider hook([&](const VoiceRewriteContext&) -> std::optional<VoiceAppWorkflow> {
        ++calls;
        return std::nullopt;
    });
    const auto context = makeContext();
    const auto plan = P::promptPlan("首先", Language::english, Style::standard, nullptr, Tier::exact);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(plan.tier, Tier::exact);
    EXPECT_EQ(plan.systemPrompt, P::systemPrompt(Tier::exact));
    // The same words without a forced tier give polish, which proves that exact came from the
    // argument. This call stays after the zero check, because an unforced plan can consult the
    // provider.
    EXPECT_EQ(P::promptPlan("首先", Language::english, Style::standard, &context).tier, Tier::polish);
}

// A transcript of whitespace trims to nothing. The source heading is still written, with no text
// after it, and the intent falls back to statement.
TEST(VoiceRewritePromptPolicy, BlankTranscriptLeavesAnEmptySourceSection) {
    const auto plan = P::promptPlan(" \n\t ", Language::simplifiedChinese, Style::standard, nullptr);
    EXPECT_TRUE(endsWith(plan.userPrompt, "\n\n原文：\n"));
    EXPECT_TRUE(contains(plan.userPrompt, promptInstruction(VoiceUtteranceIntent::statement)));
    EXPECT_EQ(plan.mode, VoiceRewritePromptMode::full);
}

TEST(VoiceRewritePromptPolicy, ContextualPlansUseTheirSystemPromptsTierCleanAndNoTierText) {
    const auto context = makeContext(ContextFields{.appName = "Slack", .selectedTextMode = true});
    // The plan is stored by value, but the expected prompt is only a view, so it must refer to
    // text that outlives the table.
    struct Case {
        const char* name;
        VoiceRewritePromptPlan plan;
        std::string_view systemPrompt;
    };
    // The rows mix null and real contexts, blank and filled instructions, and first and retry
    // passes, since none of these may move the tier away from clean. Screen reply is the row that
    // reuses the dictation system prompt, in its form without a tier.
    const Case cases[] = {
        {"selected text", P::selectedTextCommandPromptPlan("文本", "翻译", Language::english, Style::standard, &context),
         P::contextQuestionSystemPrompt},
        {"mouse context", P::mouseContextCommandPromptPlan("文本", "", Language::english, Style::standard, nullptr),
         P::contextQuestionSystemPrompt},
        {"screen reply", P::screenReplyPromptPlan("文本", "", "", Language::english, Style::calm, &context),
         P::systemPrompt()},
        {"plain question", P::plainQuestionPromptPlan("几点了", Language::english, Style::standard, nullptr),
         P::contextQuestionSystemPrompt},
        {"quick translate", P::quickShortcutCommandPromptPlan("API", VoiceShortcutQuickCommand::quickTranslate,
                                                              nullptr, VoiceQuickTranslatePromptPass::primary),
         P::quickShortcutCommandSystemPrompt},
        {"quick organize", P::quickShortcutCommandPromptPlan("呃 明天开会", VoiceShortcutQuickCommand::organizeText,
                                                             &context, VoiceQuickTranslatePromptPass::identityRetry),
         P::quickOrganizeCommandSystemPrompt},
        {"inserted translation", P::insertedOutputTranslationPromptPlan("Hello", Language::simplifiedChinese, true),
         P::insertedOutputTranslationSystemPrompt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.plan.mode, VoiceRewritePromptMode::full);
        EXPECT_EQ(c.plan.tier, Tier::clean);
        EXPECT_EQ(c.plan.systemPrompt, c.systemPrompt);
        // Equality above already ties the plan to its constant, so these two checks are really
        // about the constants: none may contain the tier headings.
        EXPECT_FALSE(contains(c.plan.systemPrompt, "改动幅度："));
        EXPECT_FALSE(contains(c.plan.systemPrompt, "示例（"));
    }
}

TEST(VoiceRewritePromptPolicy, ContextualPromptsFillDefaultsAndMissingContexts) {
    // A blank instruction is replaced by a request to explain the passage briefly, and the
    // selected text is trimmed before it is placed last.
    const auto selected = P::selectedTextCommandPrompt("  选中的话 \n", " \n", Language::simplifiedChinese,
                                                       Style::standard, nullptr);
    EXPECT_TRUE(selected.starts_with("划词问答：下面是一段上下文和用户语音指令。"));
    EXPECT_TRUE(endsWith(selected, "\n\n当前上下文：未知\n\n用户语音指令：\n简要解释这段上下文在表达什么。\n\n选中文本：\n"
                                   "选中的话"));
    const auto mouse = P::mouseContextCommandPrompt("OCR 字", "  翻译一下 ", Language::english, Style::standard, nullptr);
    EXPECT_TRUE(mouse.starts_with("鼠标问答："));
    EXPECT_TRUE(endsWith(mouse, "\n\n用户语音指令：\n翻译一下\n\n鼠标附近 OCR 文字：\nOCR 字"));

    // The first argument ends up under the OCR heading and the second under the structured
    // messages. The second is blank here, so its heading is followed by three line breaks: its own
    // and the two of the separator.
    const auto reply = P::screenReplyPrompt(" 可见文字 ", " ", "", Language::simplifiedChinese, Style::standard, nullptr);
    EXPECT_TRUE(endsWith(reply, "\n\n当前上下文：未知\n\n用户语音指令：\n无。请按当前可见上下文生成自然回复。\n\n"
                                "结构化可见消息：\n\n\nOCR 原始可见文字：\n可见文字"));

    // A blank question gets no default instruction, unlike the selected-text and screen-reply
    // prompts, and a null context has its own wording here.
    const auto plain = P::plainQuestionPrompt("  ", Language::english, Style::standard, nullptr);
    EXPECT_TRUE(endsWith(plain, "\n\n当前上下文：无额外上下文\n\n用户语音指令：\n"));

    // The quick command embeds the prompt block of an empty context when none is given.
    const auto quick = P::quickShortcutCommandPromptPlan(" 呃 明天开会 ", VoiceShortcutQuickCommand::organizeText, nullptr,
                                                         VoiceQuickTranslatePromptPass::primary);
    // Only the outer spaces are removed. The filler 呃 stays in the prompt, because cleaning up the
    // words is left to the model.
    EXPECT_EQ(quick.userPrompt, "快捷指令：整理文本\n\n场景参考（只用于语域和术语判断，不能抄进结果）：\n" +
                                    P::emptyContext().promptBlock() + "\n\n待整理文本：\n呃 明天开会");

    const auto inserted = P::insertedOutputTranslationPromptPlan(" 你好 ", Language::english, false);
    EXPECT_EQ(inserted.userPrompt, "输出后 Shift 双语切换：\nTarget language: natural, accurate American English.\n"
                                   "这是首轮翻译。\n\n已定稿正文：\n你好");
    // This plan takes no context argument, so no context heading may show up.
    EXPECT_FALSE(contains(inserted.userPrompt, "当前上下文"));
}

TEST(VoiceRewritePromptPolicy, RetriesChangeOnlyTheirOneLine) {
    const auto context = makeContext(ContextFields{.appName = "Slack"});
    const auto first = P::quickShortcutCommandPromptPlan("深度学习", VoiceShortcutQuickCommand::quickTranslate,
                                                         &context, VoiceQuickTranslatePromptPass::primary);
    const auto retry = P::quickShortcutCommandPromptPlan("深度学习", VoiceShortcutQuickCommand::quickTranslate,
                                                         &context, VoiceQuickTranslatePromptPass::identityRetry);
    EXPECT_EQ(first.systemPrompt, retry.systemPrompt);
    // Swapping the first-pass sentence for the retry sentence must reproduce the retry prompt
    // exactly, which rules out a second difference elsewhere.
    EXPECT_EQ(text::replacingAll(first.userPrompt, "本次是首轮翻译。",
                                 "上一次结果过于接近原文。本次必须把意思翻出来，让用户能直接看懂；绝不能只返回原文。"),
              retry.userPrompt);

    const auto plain = P::insertedOutputTranslationPromptPlan("Hello", Language::simplifiedChinese, false);
    const auto strict = P::insertedOutputTranslationPromptPlan("Hello", Language::simplifiedChinese, true);
    EXPECT_EQ(plain.systemPrompt, strict.systemPrompt);
    const auto plainLines = text::split(plain.userPrompt, "\n");
    const auto strictLines = text::split(strict.userPrompt, "\n");
    // Has to be fatal: the loop indexes both lists by the length of the first and would read past
    // the end of a shorter second one.
    ASSERT_EQ(plainLines.size(), strictLines.size());
    int differing = 0;
    // The comparison yields a bool that adds 0 or 1, so the sum is the number of differing lines.
    for (std::size_t i = 0; i < plainLines.size(); ++i) differing += plainLines[i] != strictLines[i];
    EXPECT_EQ(differing, 1);
}

} // namespace
} // namespace kestrova
