// Every prompt text is the system's own wording and must reach the model byte for byte: each is pinned by its byte
// length and SHA-256. Texts private to the prompt builders are cut out of the prompts at their fixed neighbours.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceQuickTranslatePolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptTierPolicy.h"
#include "KestrovaCore/Rewriting/VoiceStructureSignal.h"
#include "KestrovaCore/Rewriting/VoiceUtteranceIntent.h"
#include "KestrovaCore/Shared/Crypto.h"

namespace kestrova {
namespace {

// The text strictly between the first `before` and the next `after`; a missing anchor fails the test.
std::string between(const std::string& text, std::string_view before, std::string_view after) {
    // Takes the first occurrence, so a left anchor must not appear earlier in the prompt than the
    // place it is meant to mark.
    const auto start = text.find(before);
    if (start == std::string::npos) {
        // Records the failure without stopping. The fatal ASSERT macros return without a value, so
        // they cannot be used in a function that returns a string.
        ADD_FAILURE() << "missing anchor: " << before;
        return {};
    }
    const auto from = start + before.size();
    // The search begins behind the left anchor, so an earlier copy of the right anchor is ignored
    // and the shortest matching span is taken.
    const auto end = text.find(after, from);
    if (end == std::string::npos) {
        ADD_FAILURE() << "missing anchor: " << after;
        return {};
    }
    return text.substr(from, end - from);
}

// Builds a whole dictation prompt and keeps only the instruction under its first heading. The
// sentence is an ordinary statement, and the language is the one input that varies.
std::string dictationLanguageInstruction(VoiceOutputLanguage language) {
    const auto prompt = VoiceRewritePromptPolicy::userPrompt("今天天气不错", language, VoiceRewriteStyle::standard,
                                                             nullptr);
    // An ordinary dictation has no continuous-rewrite block: four line breaks follow the instruction.
    return between(prompt, "语言：\n", "\n\n\n\n语义动作：\n");
}

// The transcript carries the three labels that switch the block on; without them there would be
// nothing between the anchors.
std::string continuousRewriteBlock() {
    const auto prompt = VoiceRewritePromptPolicy::userPrompt(
        "连续改写输入：\n\n已有输入框草稿：\n明天开会\n\n本轮新增语音：\n改到后天", VoiceOutputLanguage::simplifiedChinese,
        VoiceRewriteStyle::standard, nullptr);
    // The complete language instruction serves as the left anchor, because the block follows it
    // directly after one blank line. The result therefore includes the block's own heading, which
    // the digest covers too.
    return between(prompt, dictationLanguageInstruction(VoiceOutputLanguage::simplifiedChinese) + "\n\n",
                   "\n\n语义动作：\n");
}

// Selection, style and context are fixed, so prompts from this helper differ only by language and
// instruction.
std::string selectedTextPrompt(VoiceOutputLanguage language, std::string_view instruction) {
    return VoiceRewritePromptPolicy::selectedTextCommandPrompt("选中的一段话", instruction, language,
                                                               VoiceRewriteStyle::standard, nullptr);
}

// The instruction for command prompts is a separate text from the dictation one, so it is cut from
// a selected-text prompt between the output language and output mode headings.
std::string contextualLanguageInstruction(VoiceOutputLanguage language) {
    return between(selectedTextPrompt(language, "翻译"), "输出语言：\n", "\n\n输出模式：\n");
}

// Covers the fixed text from just after the opening words up to the language instruction. The
// result starts with the colon after 划词问答 and ends with the output language heading. The opening
// words are the anchor and are not hashed; the mouse prompt opens with 鼠标问答 in their place.
std::string questionFrame() {
    return between(selectedTextPrompt(VoiceOutputLanguage::english, "翻译"), "划词问答",
                   contextualLanguageInstruction(VoiceOutputLanguage::english));
}

// The visible text and the structured messages get the same sentence, since the texts cut from
// this prompt lie outside both sections.
std::string screenReplyPrompt(std::string_view instruction) {
    return VoiceRewritePromptPolicy::screenReplyPrompt("对方：周五见？", "对方：周五见？", instruction,
                                                       VoiceOutputLanguage::simplifiedChinese,
                                                       VoiceRewriteStyle::standard, nullptr);
}

// The frame runs from the first byte of the prompt to the language instruction, so its opening
// words are part of the digest.
std::string screenReplyFrame() {
    const auto prompt = screenReplyPrompt("好的");
    // The instruction is cut from a selected-text prompt and then looked up here, so this works
    // only while both prompts share that text. If it is not found, find returns npos and the whole
    // prompt is returned; no anchor is reported, and the length and digest checks have to catch
    // it.
    return prompt.substr(0, prompt.find(contextualLanguageInstruction(VoiceOutputLanguage::simplifiedChinese)));
}

// Works like the screen-reply frame but with the English instruction as its end, so the two
// languages are both used as end marks.
std::string plainQuestionFrame() {
    const auto prompt = VoiceRewritePromptPolicy::plainQuestionPrompt("几点了", VoiceOutputLanguage::english,
                                                                      VoiceRewriteStyle::standard, nullptr);
    return prompt.substr(0, prompt.find(contextualLanguageInstruction(VoiceOutputLanguage::english)));
}

// A blank instruction makes the builder insert its default, which is then cut out. The 15
// characters of 简要解释这段上下文在表达什么。 take three bytes each in UTF-8, giving the 45 bytes in the table.
std::string defaultContextInstruction() {
    return between(selectedTextPrompt(VoiceOutputLanguage::english, " \n "), "用户语音指令：\n", "\n\n选中文本：\n");
}

// Screen reply has its own default for a blank instruction: 无。请按当前可见上下文生成自然回复。 has 18 characters
// of three bytes, so 54 bytes.
std::string defaultScreenReplyInstruction() {
    return between(screenReplyPrompt("  "), "用户语音指令：\n", "\n\n结构化可见消息：\n");
}

// Selects which variable line of the quick-translate prompt is cut out.
enum class QuickLine { target, kind, pass };

// The context is null, so the source text and the pass are the inputs that decide the result. The
// target language is not passed in: the table expects an English target for 深度学习 and a Chinese one
// for Kubernetes.
std::string quickTranslateLine(std::string_view source, VoiceQuickTranslatePromptPass pass, QuickLine line) {
    const auto plan = VoiceRewritePromptPolicy::quickShortcutCommandPromptPlan(
        source, VoiceShortcutQuickCommand::quickTranslate, nullptr, pass);
    switch (line) {
    case QuickLine::target:
        return between(plan.userPrompt, "快捷指令：快速翻译\n\n", "\n\n内容类型：\n- ");
    case QuickLine::kind:
        // The right anchor of one part is the heading of the next, so these cuts also depend on
        // the order of the sections. The list dash belongs to the anchor and is not hashed.
        return between(plan.userPrompt, "\n\n内容类型：\n- ", "\n\n场景语域：\n- ");
    case QuickLine::pass:
        // The pass line has no heading of its own, so the end of the sentence before it is the
        // left anchor. Rewording that sentence breaks this cut even if the pass text is unchanged.
        // For the primary pass the result is 本次是首轮翻译。, eight characters or 24 bytes.
        return between(plan.userPrompt, "不能把上下文内容抄进结果。\n- ", "\n\n参考上下文（只做术语和语域参考）：\n");
    }
    // The switch has no default, and an enum can hold a value outside its named ones, so the
    // function still needs a return here.
    return {};
}

// Selects between the two adjacent lines of the inserted-output prompt, target language first and
// pass second.
enum class InsertedLine { target, pass };

// The target line depends on the language and the pass line on the retry flag, which is why the
// table varies one at a time.
std::string insertedTranslationLine(VoiceOutputLanguage language, bool strictRetry, InsertedLine line) {
    const auto plan = VoiceRewritePromptPolicy::insertedOutputTranslationPromptPlan("原文", language, strictRetry);
    // This excerpt holds both lines, with one line break between them.
    const auto lines = between(plan.userPrompt, "输出后 Shift 双语切换：\n", "\n\n已定稿正文：\n");
    const auto split = lines.find('\n');
    // The target is what precedes the first line break and the pass is everything after it. For an
    // English first pass that gives 52 bytes for the target sentence and 21 for 这是首轮翻译。. Without a
    // line break, npos plus one wraps to zero, so both choices return the full excerpt and the
    // digest check fails.
    return line == InsertedLine::target ? lines.substr(0, split) : lines.substr(split + 1);
}

// Builds a profile directly, without classifying a source text, so each instruction can be
// requested for an exact combination. Fields not set here keep their defaults.
VoiceQuickTranslateProfile profileOf(VoiceOutputLanguage target, VoiceQuickTranslateContentKind kind,
                                     VoiceApplicationRewriteProfile workflowProfile) {
    VoiceQuickTranslateProfile profile;
    profile.targetLanguage = target;
    profile.contentKind = kind;
    // The register instruction is chosen through this nested field, so the register rows vary it
    // while the output-form rows leave it at general.
    profile.workflow.profile = workflowProfile;
    return profile;
}

// The digests fix the wording itself, which structural tests built from the same functions cannot
// do. After an intended change of wording, both the length and the digest of its row have to be
// updated.
TEST(VoiceRewritePromptTexts, EveryTextIsPinnedByLengthAndDigest) {
    struct Case {
        const char* name;
        // Owns its text, because several rows are filled from helpers that return temporary
        // strings; a view would be left dangling.
        std::string text;
        // Counts UTF-8 bytes, not characters, so a Chinese character usually adds three.
        std::size_t bytes;
        const char* sha256;
    };
    // The helpers run while this table is being filled, before any row name is traced, so a
    // missing anchor is reported by its text alone. The output-form rows combine two languages
    // with two content kinds, and the register rows combine five profiles with those two kinds,
    // all with English as the target.
    const Case cases[] = {
        {"dictation system prompt", std::string(VoiceRewritePromptPolicy::systemPrompt()), 2911, "4d74882430f02477979384955b29edaf92ac2a2d4e3d3b0df35426a7a1999e1f"},
        {"exact clause", std::string(systemPromptClause(VoiceRewritePromptTier::exact)), 520, "5bddd3592fe286f2152e457f4e88258429d57c2785f01c923ec7c6c20330d16e"},
        {"exact examples", std::string(fewShotBlock(VoiceRewritePromptTier::exact)), 649, "5939506a0e8b06fa24fea79f727090d8c20ce8b38280226d1c4a38da83544f88"},
        {"clean clause", std::string(systemPromptClause(VoiceRewritePromptTier::clean)), 459, "29abd5a450b04f05996be8026e748850f18b89c02496e5addd76eca9a7e4316f"},
        {"clean examples", std::string(fewShotBlock(VoiceRewritePromptTier::clean)), 662, "51760d27ccd6103c5865dd6a829693a40d3a35e64dc2d58e5194d530853f92e7"},
        {"polish clause", std::string(systemPromptClause(VoiceRewritePromptTier::polish)), 584, "2781fac08128d664eb34c0da21b3d5af7ee6f7ebfa2e66d34f7a1b3e72faca0f"},
        {"polish examples", std::string(fewShotBlock(VoiceRewritePromptTier::polish)), 1342, "43d7a87f841112f96cebddf7254923dc1a0e610adb1fb790be97e67d0f92dbfa"},
        {"intent question", std::string(promptInstruction(VoiceUtteranceIntent::question)), 88, "16732f621a941731d7170217b26ab289f6b44e93fa217a836f2e2c9d9ff4799e"},
        {"intent request", std::string(promptInstruction(VoiceUtteranceIntent::request)), 81, "39f1e74e16484be7cff32442b7c9e0dbe87e37db1428e27ff5b78cf602c6faa1"},
        {"intent instruction", std::string(promptInstruction(VoiceUtteranceIntent::instruction)), 90, "a3ebd36a93692ab82c71b4116150efaf9fb07efec9fc90a487b8c256413fe50a"},
        {"intent statement", std::string(promptInstruction(VoiceUtteranceIntent::statement)), 78, "9e767fb40a0d7f0dd06169583a1f9c30e89d2e16b22efc42901428ad744c11eb"},
        {"intent mixed", std::string(promptInstruction(VoiceUtteranceIntent::mixed)), 120, "2d90278cccd378596e5ec18e1910eb0645b95e4afe23106f9b9e4f4351f4589d"},
        {"structure explicitList", std::string(promptInstruction(VoiceStructureSignal::explicitList)), 141, "239f69f33f2c81df08a4a2fb597051e20373ebd9d6f6025b13c53d0c1c71fd3f"},
        {"structure naturalFlow", std::string(promptInstruction(VoiceStructureSignal::naturalFlow)), 165, "fd589a5029fd837576425139b7ac94bdf8eef3a39076e7b775348a6e7c5d801f"},
        {"contextQuestionSystemPrompt", std::string(VoiceRewritePromptPolicy::contextQuestionSystemPrompt), 482, "69965f3ddfb315f16ca6369f5005edef932728632f2113e46f1667ac5b26fe85"},
        {"quickShortcutCommandSystemPrompt", std::string(VoiceRewritePromptPolicy::quickShortcutCommandSystemPrompt), 748, "9a396543ac07d8be02eab7e4d3639902fd38fdf51f8bcd620765e331c7440142"},
        {"quickOrganizeCommandSystemPrompt", std::string(VoiceRewritePromptPolicy::quickOrganizeCommandSystemPrompt), 898, "0098a9837ea298a97440aec31fb8ea2fd5b968c7fb9b526f5ebff2f7b228dfd1"},
        {"insertedOutputTranslationSystemPrompt", std::string(VoiceRewritePromptPolicy::insertedOutputTranslationSystemPrompt), 1102, "45a1812cd57ba496915c80e4bec94c0510dfe5ef30a853c108251d0d7dadd848"},
        {"dictation English instruction", dictationLanguageInstruction(VoiceOutputLanguage::english), 1007, "7b5ef73a99f92038b3a3740fd2b2b11fc9791f22092813d4c3470bae02132737"},
        {"dictation Chinese instruction", dictationLanguageInstruction(VoiceOutputLanguage::simplifiedChinese), 305, "32bbd2e2e9afa4fd959a3faecbcd052f7b48652cbc1f894353a3a91dae8a46f2"},
        {"continuous-rewrite instruction", continuousRewriteBlock(), 850, "6133558df0800e4761183f543ca0afa03d0ea06228e526566bd24a370889cc93"},
        {"contextual English instruction", contextualLanguageInstruction(VoiceOutputLanguage::english), 277, "3f35c63e3e03695533893785d06faaec24677e60e67e12d2fe8a8b92e5ab076e"},
        {"contextual Chinese instruction", contextualLanguageInstruction(VoiceOutputLanguage::simplifiedChinese), 189, "452839a763ae05021a71811385f2f73a703706dd12d2874de9d13313986cc6ba"},
        {"question frame", questionFrame(), 651, "9e8c6781c1f06fb36b8ea95d028b6131ab33a6f1a555624459ff617efa55a32a"},
        {"screen-reply frame", screenReplyFrame(), 1762, "9a52f3557707abdbd2ba8d4c44c3c4cd06e7c351b1a61b3b60a277ae2e2f8c4a"},
        {"plain-question frame", plainQuestionFrame(), 453, "488c302a897424eea06cb82e94d19a35839f32b4817374899d96b8c90d89f147"},
        {"default context instruction", defaultContextInstruction(), 45, "312ea35a1de245db8da9533e19caedd4776137401c097701aa02eb7b35d15d01"},
        {"default screen-reply instruction", defaultScreenReplyInstruction(), 54, "fb6ab69ed6cc404ecb17430e66dd26b6bf83ef0add27df05c619adaa082ee13a"},
        {"quick target English", quickTranslateLine("深度学习", VoiceQuickTranslatePromptPass::primary, QuickLine::target), 40, "560ead3bf0921cfe9ab28de64fd2cb40182b4a1fd0294af7ee64b7597327ef5c"},
        {"quick target Chinese", quickTranslateLine("Kubernetes", VoiceQuickTranslatePromptPass::primary, QuickLine::target), 36, "d7d8a7dde30d61155882226d5ed54ddd9b4b4f9a29d35d96c9a500e3bbf9f1b4"},
        {"quick kind term", quickTranslateLine("Kubernetes", VoiceQuickTranslatePromptPass::primary, QuickLine::kind), 19, "1af691d9b30b645d9df66d91d0917da3ceb8d8193dcb353ed70d0efe99899ff7"},
        {"quick kind passage", quickTranslateLine("Ship it today. Then rest.", VoiceQuickTranslatePromptPass::primary, QuickLine::kind), 19, "11d5aa118862ecf0294402db4d9fbaa322370ffdb7268abd3a4ba135deec1d85"},
        {"quick pass primary", quickTranslateLine("Kubernetes", VoiceQuickTranslatePromptPass::primary, QuickLine::pass), 24, "a7809fb95a430af0ee808834a0a5e3ec45ea4ca2be4b4d969b9fef5ad6a233bc"},
        {"quick pass identity retry", quickTranslateLine("Kubernetes", VoiceQuickTranslatePromptPass::identityRetry, QuickLine::pass), 123, "3969b805e559b22b516bcaa11ee7b5c32e37d29c1faf7b20c03642d32da9a2f8"},
        {"inserted target English", insertedTranslationLine(VoiceOutputLanguage::english, false, InsertedLine::target), 52, "6261cc4fe9cf23b10e59fd6947990b9586caa0759e34b3a832d9a3b5f5ec8295"},
        {"inserted target Chinese", insertedTranslationLine(VoiceOutputLanguage::simplifiedChinese, false, InsertedLine::target), 48, "787ab28faf346baf530292887c40093babf25bd02ab1370442ce6284f37d7b69"},
        {"inserted first pass", insertedTranslationLine(VoiceOutputLanguage::english, false, InsertedLine::pass), 21, "996f3d17ef22bf1b476de5596a3e375a64befa32ac10b7316bbf791e9903ec94"},
        {"inserted strict retry", insertedTranslationLine(VoiceOutputLanguage::english, true, InsertedLine::pass), 334, "8dd5dfef55e3b382d3d0171083b7c8199a53c8095c94860ec8badcbdce365d54"},
        {"output form english passage", std::string(VoiceQuickTranslatePolicy::outputFormInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::general))), 107, "54ac02870ae87672f8ec10924e2bd00274b70d3ce60d7b4f8a2ae36c7a11b80c"},
        {"output form english termLike", std::string(VoiceQuickTranslatePolicy::outputFormInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::general))), 193, "2a5e79137e915822d8d07424767b846f96c42a30c0e0e04e6f66d18b472a8939"},
        {"output form simplifiedChinese passage", std::string(VoiceQuickTranslatePolicy::outputFormInstruction(profileOf(VoiceOutputLanguage::simplifiedChinese, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::general))), 99, "93ab3ef5f7c3d10207822edd39e9a03f2ce2d32e04facae7ceb00ec429657ad5"},
        {"output form simplifiedChinese termLike", std::string(VoiceQuickTranslatePolicy::outputFormInstruction(profileOf(VoiceOutputLanguage::simplifiedChinese, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::general))), 195, "7b4ff321e2c90015975479276627129ae2e3f60f3d79fdc15ad71d73a75efbc9"},
        {"register general passage", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::general))), 54, "d46966f6abbbb265ff98efb8a895358f4168e47fffdc20693dc87436806cb240"},
        {"register general termLike", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::general))), 57, "2a1bdd82a788855657898fd3d924ae6a54bb62ad4de255780e877e3c6743f38f"},
        {"register agentCollaboration passage", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::agentCollaboration))), 131, "b083dbb21b0f54a8d77e3f99bd1cfd567a0c0d9ca43378c1a8df69d6c57793bf"},
        {"register agentCollaboration termLike", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::agentCollaboration))), 134, "432778e44fb1f0b85dc3c0aa348daded5a04e7060a8db1f704293f423b86da38"},
        {"register socialConversation passage", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::socialConversation))), 88, "047db25fcd4ec3efc737532cfda30b180143725312754d640b099974bfb18e15"},
        {"register socialConversation termLike", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::socialConversation))), 66, "7f9f7ebb5cf20219c809d5287eaaf87ac243bfe954f2b7225f3501e366f245d3"},
        {"register emailReply passage", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::emailReply))), 66, "cc7b7a02ab452f3a65b7dd59abe9935807f762a85a3ec5de2c60c29fb0f4795f"},
        {"register emailReply termLike", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::emailReply))), 69, "35acd5888bd3930eb6ad225e67aa29f83c1d051d7a84f02191e0f3ccedb71279"},
        {"register workChat passage", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::passage, VoiceApplicationRewriteProfile::workChat))), 84, "0dd779629e50f9ad5cea40f0920ecf211d3a630bd7106fc40fef1aab5f3eda11"},
        {"register workChat termLike", std::string(VoiceQuickTranslatePolicy::workflowRegisterInstruction(profileOf(VoiceOutputLanguage::english, VoiceQuickTranslateContentKind::termLike, VoiceApplicationRewriteProfile::workChat))), 72, "8cedd691f789fd4245db9ccbb8548a435f66d8f3ef0b49368d3a52b5651d84c5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not fatal, so the digest is still compared and the remaining rows still run. A length
        // that differs shows at once that text was added or lost.
        EXPECT_EQ(c.text.size(), c.bytes);
        // Needed beside the length, as different texts can be equally long: the term and passage
        // kind lines are both 19 bytes. The comparison is case-sensitive and the table uses
        // lowercase hex digits.
        EXPECT_EQ(crypto::hex(crypto::sha256(c.text)), c.sha256);
    }
}

} // namespace
} // namespace kestrova
