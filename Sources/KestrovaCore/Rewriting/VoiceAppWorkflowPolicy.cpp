/*
 * Chooses a workflow for the place where text is being entered, from a fixed table of workflows.
 * Keyword rules search the lower-cased application and focus details and pick a table identifier,
 * with the general workflow as the default. A process-wide provider can be installed to answer
 * first; resolvedWorkflow asks it and uses the rules when it is absent or gives no answer. The
 * provider slot is shared state guarded by a mutex, while the table is built once and then only
 * read.
 */
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"

#include <array>
#include <memory>
#include <mutex>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// These identifiers link the rules to the table rows and are also what the assignment store saves,
// so changing one makes entries already stored under it unknown.
constexpr std::string_view kGeneral = "general";
constexpr std::string_view kWorkChat = "work-chat";
constexpr std::string_view kSocial = "social";
constexpr std::string_view kEmailReply = "email-reply";
constexpr std::string_view kAgentCollaboration = "agent-collaboration";

// Keywords must be lower-case, because they are compared with lower-cased text and the search
// itself is case-sensitive.
constexpr std::array<std::string_view, 7> kAgentKeywords{"cursor",  "xcode",  "vscode",  "visual studio code",
                                                         "chatgpt", "claude", "windsurf"};
constexpr std::array<std::string_view, 5> kEmailKeywords{"mail", "outlook", "spark", "airmail", "gmail"};
constexpr std::array<std::string_view, 7> kSocialKeywords{"twitter", "x.com",   "tweet",       "reddit",
                                                          "youtube", "threads", "post composer"};
constexpr std::string_view kSocialCommentBox = "comment box";
constexpr std::array<std::string_view, 11> kWorkChatKeywords{"slack",  "discord", "telegram", "wechat",
                                                             "weixin", "wework",  "wecom",    "wxwork",
                                                             "企业微信", "lark",    "feishu"};

template <std::size_t N>
bool containsAny(const std::string& haystack, const std::array<std::string_view, N>& keywords) {
    for (auto keyword : keywords) {
        if (haystack.find(keyword) != std::string::npos) return true;
    }
    return false;
}

// A function-local static is created on first use, so the provider can be installed even during
// the start-up of other static objects.
std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch the slot only while holding providerMutex, as currentProvider and
// setResolvedWorkflowProvider do.
std::shared_ptr<const VoiceAppWorkflowPolicy::ResolvedWorkflowProvider>& providerSlot() {
    static std::shared_ptr<const VoiceAppWorkflowPolicy::ResolvedWorkflowProvider> slot;
    return slot;
}

// Copying the shared pointer under the lock lets the caller run the provider after the lock is
// released, and keeps it alive if another thread replaces it meanwhile.
std::shared_ptr<const VoiceAppWorkflowPolicy::ResolvedWorkflowProvider> currentProvider() {
    std::lock_guard lock(providerMutex());
    return providerSlot();
}

} // namespace

const std::vector<VoiceAppWorkflow>& VoiceAppWorkflowPolicy::allWorkflows() {
    static const std::vector<VoiceAppWorkflow> table{
        {std::string(kGeneral), "通用输入", VoiceApplicationRewriteProfile::general,
         "通用输入工作流：清晰自然，少加工，可直接发送。"},
        {std::string(kWorkChat), "即时沟通", VoiceApplicationRewriteProfile::workChat,
         "即时沟通工作流：简洁自然，行动明确，少铺垫；不要把短消息扩写成正式文档。"},
        {std::string(kSocial), "社交发布", VoiceApplicationRewriteProfile::socialConversation,
         "社交工作流：像真人自然发言，避免翻译腔、营销腔和过度正式；允许更强的网感。"},
        {std::string(kEmailReply), "邮件回复", VoiceApplicationRewriteProfile::emailReply,
         "邮件工作流：表达礼貌清楚、有分寸；补齐必要称呼或收尾时要克制，不要模板化。"},
        {std::string(kAgentCollaboration), "开发协作", VoiceApplicationRewriteProfile::agentCollaboration,
         "开发协作工作流：保留用户的任务、约束、判断和问题边界；不要把需求改成泛泛建议。"},
    };
    return table;
}

std::optional<VoiceAppWorkflow> VoiceAppWorkflowPolicy::workflow(std::string_view identifier) {
    for (const auto& row : allWorkflows()) {
        if (row.identifier == identifier) return row;
    }
    return std::nullopt;
}

// The first matching group wins, in the order agent, email, social, work chat. With the
// application "Slack" and the preview "Forward this mail", the joined text contains "mail", so the
// result is email-reply and the "slack" keyword is never tried.
VoiceAppWorkflow VoiceAppWorkflowPolicy::workflow(const std::optional<std::string>& appName,
                                                  const std::optional<std::string>& bundleIdentifier,
                                                  const std::optional<std::string>& focusedElementDescription,
                                                  const std::optional<std::string>& focusedTextPreview) {
    std::vector<std::string> parts;
    for (const auto* part : {&appName, &bundleIdentifier, &focusedElementDescription, &focusedTextPreview}) {
        if (*part) parts.push_back(text::lowercased(**part));
    }
    // The space between parts stops a one-word keyword from matching across the end of one part
    // and the start of the next.
    const std::string haystack = text::join(parts, " ");
    // Bundle and application name are also kept apart from the joined text, for the tests that
    // need a whole value and not a substring.
    const std::string bundle = bundleIdentifier ? text::lowercased(*bundleIdentifier) : std::string();
    const std::string app = appName ? text::lowercased(*appName) : std::string();

    std::string_view identifier = kGeneral;
    if (bundle == "com.openai.codex" || containsAny(haystack, kAgentKeywords)) {
        identifier = kAgentCollaboration;
    } else if (containsAny(haystack, kEmailKeywords)) {
        identifier = kEmailReply;
    } else if (app == "x" || containsAny(haystack, kSocialKeywords) ||
               haystack.find(kSocialCommentBox) != std::string::npos) {
        identifier = kSocial;
    } else if (containsAny(haystack, kWorkChatKeywords) || bundle == "com.tencent.weworkmac") {
        identifier = kWorkChat;
    }
    // The dereference relies on every identifier assigned above having a row in allWorkflows. A
    // new constant used here needs its row too, or the lookup returns an empty optional.
    return *workflow(identifier);
}

VoiceAppWorkflowPolicy::ResolvedWorkflowProvider VoiceAppWorkflowPolicy::resolvedWorkflowProvider() {
    auto provider = currentProvider();
    // Returns a copy of the installed function, or an empty function when none is installed, so
    // test it before calling.
    return provider ? *provider : ResolvedWorkflowProvider();
}

void VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(ResolvedWorkflowProvider provider) {
    // An empty function is stored as a null pointer, which is how a caller uninstalls the
    // provider; currentProvider then returns null and the rules apply.
    auto stored = provider ? std::make_shared<const ResolvedWorkflowProvider>(std::move(provider)) : nullptr;
    std::lock_guard lock(providerMutex());
    providerSlot() = std::move(stored);
}

VoiceAppWorkflow VoiceAppWorkflowPolicy::resolvedWorkflow(const VoiceRewriteContext& context) {
    // The provider runs without the mutex held, so it may itself read or replace the installed
    // provider without deadlock.
    if (auto provider = currentProvider()) {
        // A provider that returns no workflow leaves the decision to the keyword rules below.
        if (auto resolved = (*provider)(context)) return *resolved;
    }
    return workflow(context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
                    context.focusedElementDescription(), context.focusedTextPreview());
}

} // namespace kestrova
