/*
 * Picks how strongly a final dictation rewrite may change the transcript and supplies the prompt
 * texts that go with that choice. The decision runs from the operation name, through a list test
 * on the trimmed text, to a comparison of its length with two thresholds taken from the
 * application profile. The resulting tier is the key for both text lookups, so a clause and its
 * examples match when the same tier is passed to each. The lookups keep no state and return views
 * of string literals, which stay valid for the whole run.
 */
#include "KestrovaCore/Rewriting/VoiceRewritePromptTierPolicy.h"

#include <cstddef>

#include "KestrovaCore/Rewriting/VoiceStructureSignal.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Lengths in characters; `exact` applies below `exactBelow`, `polish` above `cleanUpTo`.
struct LengthBands {
    // Zero switches `exact` off for a profile, since an unsigned length is never below it.
    std::size_t exactBelow;
    std::size_t cleanUpTo;
};

// For `agentCollaboration`, 60 characters give `exact`, 61 to 220 give `clean` and 221 gives
// `polish`.
LengthBands bands(VoiceApplicationRewriteProfile profile) {
    switch (profile) {
    case VoiceApplicationRewriteProfile::agentCollaboration:
        return {61, 220};
    case VoiceApplicationRewriteProfile::emailReply:
        return {0, 120};
    case VoiceApplicationRewriteProfile::socialConversation:
        return {0, 180};
    case VoiceApplicationRewriteProfile::workChat:
        return {0, 240};
    case VoiceApplicationRewriteProfile::general:
        break;
    }
    // Reached by `general` and by any value outside the enumerators: 14 characters are `exact`, 15
    // to 260 `clean`, 261 `polish`.
    return {15, 260};
}

} // namespace

std::string_view systemPromptClause(VoiceRewritePromptTier tier) {
    switch (tier) {
    case VoiceRewritePromptTier::exact:
        return "改动幅度：贴切模式（最保守）\n"
            "- 只做最小必要的修正：口头禅（呃/嗯/啊/那个/就是）、明显同音错字、断句和标点。\n"
            "- 不要重排语序，不要合并或拆分句子，不要改写表达方式，不要润色措辞。\n"
            "- 保留用户原始的用词、缩略、专业术语、代码片段、命令、变量名和拼写。\n"
            "- 输出长度应接近原文；如果原文只有一句短话，就只输出这一句短话。\n"
            "- 不要新增连接词、总结句、过渡句、结论句。";
    case VoiceRewritePromptTier::clean:
        return "改动幅度：清理模式（默认）\n"
            "- 修正错字、口头禅、重复和明显停顿；理顺一遍语序、断句、标点。\n"
            "- 允许在不改变原意的前提下小幅调整表达节奏、让句子更顺。\n"
            "- 不要重组段落结构，不要新增小标题或编号，除非用户原文已明显分点。\n"
            "- 不要扩写、总结、发表判断，也不要提炼要点。\n"
            "- 输出应比原文更清晰，但长度和信息密度大体保持一致。";
    case VoiceRewritePromptTier::polish:
        return "改动幅度：精修模式（力度最大）\n"
            "- 在保留原意、事实、立场和语气强弱的前提下，允许重组语序、合并近义句、清晰化因果与转折。\n"
            "- 内容包含任务、步骤、要求、问题、原因或方案对比时，允许整理成清楚的结构（自然分段或编号），但不要虚构结构。\n"
            "- 允许把明显啰嗦的表达凝练成更紧凑的书面语；允许根据当前工作流（邮件/社交/开发协作）匹配得体节奏。\n"
            "- 不要扩写事实，不要替用户下判断，不要新增用户没提到的观点或结论。";
    }
    // Only a value outside the three enumerators gets here; the empty view then adds no text.
    return {};
}

std::string_view fewShotBlock(VoiceRewritePromptTier tier) {
    switch (tier) {
    case VoiceRewritePromptTier::exact:
        return "示例（贴切模式）：\n"
            "\n"
            "示例 1\n"
            "原文：呃 帮我把这个函数改成 async 的 然后把 error 那个分支去掉\n"
            "输出：帮我把这个函数改成 async 的，然后把 error 那个分支去掉。\n"
            "\n"
            "示例 2\n"
            "原文：嗯 就是 那个 fetchUser 现在返回 null 但是我期望是空对象\n"
            "输出：fetchUser 现在返回 null，但是我期望是空对象。\n"
            "\n"
            "示例 3\n"
            "原文：npm install 之后跑 npm run dev 会报 Cannot find module fs promises\n"
            "输出：npm install 之后跑 npm run dev，会报 Cannot find module fs/promises。\n"
            "\n"
            "示例 4\n"
            "原文：改一下 就 直接改 别问了\n"
            "输出：改一下，直接改，别问了。";
    case VoiceRewritePromptTier::clean:
        return "示例（清理模式）：\n"
            "\n"
            "示例 1\n"
            "原文：呃 我今天想跟你说一下 就是 那个项目啊 我觉得可能得延期一下 因为后端还没搞完\n"
            "输出：我今天想跟你说一下项目的事，我觉得可能得延期一下，因为后端还没搞完。\n"
            "\n"
            "示例 2\n"
            "原文：嗯 明天下午三点开会 就 大家都过来一下 然后带上上周的方案\n"
            "输出：明天下午三点开会，大家都过来一下，带上上周的方案。\n"
            "\n"
            "示例 3\n"
            "原文：这个方案我觉得吧 就是 呃 还行 但是有点贵 你看看能不能砍一下预算\n"
            "输出：这个方案我觉得还行，但是有点贵，你看看能不能砍一下预算。";
    case VoiceRewritePromptTier::polish:
        // The numbered lines in the first example fit VoiceRewriteQualityGate, which does not
        // count an ordinal such as "1. " at the head of a candidate's line as an introduced
        // literal.
        return "示例（精修模式）：\n"
            "\n"
            "示例 1（分点内容 → 结构化）\n"
            "原文：跟你说几个事啊 第一个是那个订单接口现在超时特别严重 第二个是我们那个用户登录 有时候会掉线 还有就是那个支付回调 有时候会重复回调\n"
            "输出：\n"
            "跟你说几个事：\n"
            "1. 订单接口现在超时特别严重。\n"
            "2. 用户登录有时候会掉线。\n"
            "3. 支付回调有时候会重复回调。\n"
            "\n"
            "示例 2（长句子 → 分段更清楚）\n"
            "原文：这个需求我理解一下啊 就是产品那边希望我们把首页那个卡片改成瀑布流 但是我担心性能问题 因为现在数据量已经很大了 而且我们还没做虚拟滚动 所以我建议是不是可以先做一个分页版本 等验证过再上瀑布流\n"
            "输出：\n"
            "这个需求我理解一下：产品那边希望我们把首页那个卡片改成瀑布流。\n"
            "\n"
            "但我担心性能问题，因为现在数据量已经很大，而且还没做虚拟滚动。\n"
            "\n"
            "我建议先做一个分页版本，等验证过再上瀑布流。\n"
            "\n"
            "示例 3（邮件回复 → 清晰得体）\n"
            "原文：那个 收到你的邮件了 关于合同的事情我这边还得再看一下 大概明天下午能给到你答复 你先别催\n"
            "输出：\n"
            "收到你的邮件了。关于合同的事情，我这边还需要再确认一下，大概明天下午可以给到你答复。";
    }
    return {};
}

VoiceRewritePromptTier VoiceRewritePromptTierPolicy::tier(std::string_view transcript, std::string_view operation,
                                                         const VoiceRewriteContext& context) {
    // The match is exact and case-sensitive, and returning here means other operations never
    // resolve the profile.
    if (operation != "final_rewrite") return VoiceRewritePromptTier::clean;
    // Trimming first keeps surrounding whitespace from lifting a short transcript over a
    // threshold.
    const std::string trimmed = text::trimmed(transcript);
    const std::size_t length = text::graphemeCount(trimmed);
    // Resolved before the list test on purpose: the workflow hook hears about every final rewrite.
    const auto profile = context.applicationProfile();
    // Tested before length, so even a list short enough for `exact` gets the tier whose clause
    // permits numbering.
    if (voicestructuresignal::infer(trimmed) == VoiceStructureSignal::explicitList) {
        return VoiceRewritePromptTier::polish;
    }
    const LengthBands band = bands(profile);
    // The order matters: the `clean` test has no lower bound and would also take the short texts.
    // An empty, non-list transcript gives `exact` under `general` but `clean` under `emailReply`.
    if (length < band.exactBelow) return VoiceRewritePromptTier::exact;
    if (length <= band.cleanUpTo) return VoiceRewritePromptTier::clean;
    return VoiceRewritePromptTier::polish;
}

} // namespace kestrova
