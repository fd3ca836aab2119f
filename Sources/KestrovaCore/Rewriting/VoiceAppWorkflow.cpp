/*
 * Maps a rewrite profile to a fixed Chinese hint, returned as a view of a string literal and so
 * valid for the whole run.
 */
#include "KestrovaCore/Rewriting/VoiceAppWorkflow.h"

namespace kestrova {

std::string_view promptHint(VoiceApplicationRewriteProfile profile) {
    switch (profile) {
    case VoiceApplicationRewriteProfile::general: return "通用：清晰自然，少加工，可直接发送。";
    case VoiceApplicationRewriteProfile::agentCollaboration:
        return "Agent/开发协作：保留提问、判断、任务和约束；仅真实清单才编号。";
    case VoiceApplicationRewriteProfile::socialConversation:
        return "社交评论：像真人自然发言，避免翻译腔、营销腔和过度正式。";
    case VoiceApplicationRewriteProfile::emailReply: return "邮件回复：礼貌清楚、有分寸，不模板化。";
    case VoiceApplicationRewriteProfile::workChat: return "即时沟通：简洁自然，行动明确，少铺垫。";
    }
    // A value outside the listed enumerators gets an empty hint.
    return {};
}

} // namespace kestrova
