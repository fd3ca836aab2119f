/*
 * Asks a language model which workflow an application belongs to and reads its answer. The user
 * prompt describes the application and includes the local rule's own guess; the reply is cut down
 * to its JSON object, decoded strictly and checked against the workflow table. A reply that fails
 * any of these steps ends in an exception, so no partly filled classification comes back.
 */
#include "KestrovaCore/Rewriting/AppWorkflowClassification.h"

#include <algorithm>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

// The two required members are checked before the optional ones, so an answer lacking "workflow"
// is reported as such whatever else is wrong with it.
AppWorkflowClassificationPayload AppWorkflowClassificationPayload::decode(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) throw AppWorkflowClassificationDecodingError("the answer is no JSON object");
    AppWorkflowClassificationPayload payload;
    auto workflow = json::stringMember(*parsed, "workflow");
    if (!workflow) throw AppWorkflowClassificationDecodingError("\"workflow\" is missing or no text");
    auto confidence = json::numberMember(*parsed, "confidence");
    if (!confidence) throw AppWorkflowClassificationDecodingError("\"confidence\" is missing or no number");
    payload.workflow = std::move(*workflow);
    payload.confidence = *confidence;
    // A missing or null reason is accepted as none, but a reason of another type refuses the whole
    // answer. The signals below follow the same rule.
    if (const auto reason = parsed->find("reason"); reason != parsed->end() && !reason->is_null()) {
        if (!reason->is_string()) throw AppWorkflowClassificationDecodingError("\"reason\" is no text");
        payload.reason = reason->get<std::string>();
    }
    if (const auto signals = parsed->find("signals"); signals != parsed->end() && !signals->is_null()) {
        if (!signals->is_array()) throw AppWorkflowClassificationDecodingError("\"signals\" is no list");
        std::vector<std::string> list;
        for (const auto& item : *signals) {
            if (!item.is_string()) throw AppWorkflowClassificationDecodingError("a signal is no text");
            list.push_back(item.get<std::string>());
        }
        payload.signals = std::move(list);
    }
    return payload;
}

// The text is built on the first call and lives until the program ends, so the returned reference
// stays valid. The ids listed in it have to agree with the policy's table, because classification
// refuses an id the table does not hold.
const std::string& AppWorkflowClassificationPrompt::systemPrompt() {
    static const std::string prompt = text::join(
        {
            "你是桌面输入场景分类器。请根据应用名、bundle id、焦点元素说明和少量输入框上下文，把当前 App 归到一个最合适的工作流。",
            "只允许返回以下 workflow id 之一：",
            "- agent-collaboration",
            "- email-reply",
            "- social",
            "- work-chat",
            "- general",
            "",
            "规则：",
            "- 如果证据明显不足，返回 general，并把 confidence 压低。",
            "- 不要因为文本里偶尔出现“代码”或“邮件”字样就误判，要结合 App 本身用途。",
            "- 即时沟通适用于聊天、私信、群聊、频道讨论、IM 输入框。",
            "- 社交发布适用于公开帖子、评论、发帖框。",
            "- 邮件回复适用于邮件客户端和邮件网页输入框。",
            "- 开发协作适用于 IDE、AI coding、终端协作、代码问答类产品。",
            "- 只返回 JSON，不要解释，不要加 Markdown。",
        },
        "\n");
    return prompt;
}

std::string AppWorkflowClassificationPrompt::appWorkflowClassificationUserPrompt(const VoiceRewriteContext& context) {
    const std::string unknown = "未知";
    // The local rule runs on the same context and its result goes into the prompt as a first
    // guess; the model's answer is not compared with it afterwards.
    const VoiceAppWorkflow rule =
        VoiceAppWorkflowPolicy::workflow(context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
                                         context.focusedElementDescription(), context.focusedTextPreview());
    std::string prompt;
    prompt += "App 名称：" + context.sourceApplicationName().value_or(unknown);
    prompt += "\nBundle ID：" + context.sourceApplicationBundleIdentifier().value_or(unknown);
    prompt += "\n焦点角色：" + context.focusedElementRole().value_or(unknown);
    prompt += "\n焦点说明：" + context.focusedElementDescription().value_or(unknown);
    prompt += "\n输入框片段：\n" + context.focusedTextPreview().value_or("无");
    prompt += "\n\n本地规则初判：" + rule.identifier + " / " + rule.title;
    prompt += "\n\n返回 JSON：\n{\"workflow\":\"work-chat\",\"confidence\":0.0,\"reason\":\"一句话原因\","
              "\"signals\":[\"最多 3 个关键信号\"]}";
    return prompt;
}

// Drops prose or a code fence around the object: from "Result: {...} Done" only the braces and
// what lies between them remain. Braces are not paired up, so text between two objects is kept
// too.
std::string AppWorkflowClassificationPrompt::extractJSONObject(std::string_view reply) {
    const std::string trimmed = text::trimmed(reply);
    const auto first = trimmed.find('{');
    const auto last = trimmed.rfind('}');
    // Without a usable pair of braces, as in "} {", the trimmed reply is passed on, and decode is
    // left to refuse it.
    if (first == std::string::npos || last == std::string::npos || last < first) return trimmed;
    return trimmed.substr(first, last - first + 1);
}

AppWorkflowClassification AppWorkflowClassificationPrompt::classification(std::string_view reply) {
    const auto payload = AppWorkflowClassificationPayload::decode(extractJSONObject(reply));
    const auto workflow = VoiceAppWorkflowPolicy::workflow(payload.workflow);
    if (!workflow) throw DeepSeekFinalRewriteError::invalidResponse();
    // A confidence of 1.4 becomes 1.0 and -0.2 becomes 0.0. Missing signals turn into an empty
    // list, so callers cannot tell them from a list that was sent empty.
    return {workflow->identifier, std::clamp(payload.confidence, 0.0, 1.0), payload.reason,
            payload.signals.value_or(std::vector<std::string>{})};
}

} // namespace kestrova
