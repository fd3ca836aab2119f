/*
 * Holds a cleaned snapshot of where dictated text came from and derives workflow, hotword keys, a
 * diagnostics line and a prompt block from it. The constructor does all the cleaning, and the two
 * copying methods go back through it, so the derived methods can rely on fields being either
 * absent or non-blank. The workflow is not stored: each request goes to VoiceAppWorkflowPolicy,
 * whose process-wide hook can change the answer between calls.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Blank and absent become the same thing, so later code needs only one test per field.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto trimmed = text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Idempotent: a cut preview ends in "..." within limit + 3 characters, so cutting it again keeps it whole.
std::optional<std::string> preview(const std::optional<std::string>& value, std::size_t limit) {
    auto trimmed = trimmedOrAbsent(value);
    if (!trimmed) return std::nullopt;
    auto normalized = text::normalizedLineBreaks(*trimmed);
    // Length is counted in graphemes, not bytes, so the cut cannot split a character. A text of
    // exactly the limit stays uncut and gets no dots.
    if (text::graphemeCount(normalized) <= limit) return normalized;
    return text::graphemePrefix(normalized, limit) + "...";
}

} // namespace

VoiceRewriteContext::VoiceRewriteContext(std::optional<std::string> sessionID,
                                         std::optional<std::string> sourceApplicationName,
                                         std::optional<std::string> sourceApplicationBundleIdentifier,
                                         std::optional<std::string> browserDomain,
                                         std::optional<std::string> focusedElementRole,
                                         std::optional<std::string> focusedElementDescription,
                                         std::optional<std::string> focusedTextPreview, bool selectedTextMode,
                                         VoicePersonalDictionary personalDictionary)
    : sessionID_(trimmedOrAbsent(sessionID)),
      sourceApplicationName_(trimmedOrAbsent(sourceApplicationName)),
      sourceApplicationBundleIdentifier_(trimmedOrAbsent(sourceApplicationBundleIdentifier)),
      browserDomain_(trimmedOrAbsent(browserDomain)),
      focusedElementRole_(trimmedOrAbsent(focusedElementRole)),
      focusedElementDescription_(trimmedOrAbsent(focusedElementDescription)),
      focusedTextPreview_(preview(focusedTextPreview, focusedTextPreviewLimit)),
      selectedTextMode_(selectedTextMode),
      personalDictionary_(std::move(personalDictionary)) {
    // Lower-casing happens after trimming and only for the domain; names and bundle identifiers
    // keep their case here and are lowered when keys are built.
    if (browserDomain_) browserDomain_ = text::lowercased(*browserDomain_);
}

// Everything but the preview is passed on. The values were cleaned before, and trimming them again
// changes nothing.
VoiceRewriteContext VoiceRewriteContext::removingFocusedTextPreview() const {
    return VoiceRewriteContext(sessionID_, sourceApplicationName_, sourceApplicationBundleIdentifier_, browserDomain_,
                               focusedElementRole_, focusedElementDescription_, std::nullopt, selectedTextMode_,
                               personalDictionary_);
}

// The two arguments treat none differently: a missing session ID clears the stored one, while a
// missing domain keeps the current one. The stored preview passes through the cut a second time,
// which works only because preview() is idempotent.
VoiceRewriteContext VoiceRewriteContext::withSessionMetadata(std::optional<std::string> sessionID,
                                                             std::optional<std::string> browserDomain) const {
    return VoiceRewriteContext(std::move(sessionID), sourceApplicationName_, sourceApplicationBundleIdentifier_,
                               browserDomain ? std::move(browserDomain) : browserDomain_, focusedElementRole_,
                               focusedElementDescription_, focusedTextPreview_, selectedTextMode_,
                               personalDictionary_);
}

// A hook that calls this on the context it was given would re-enter itself. The same goes for the
// methods below that ask for the workflow.
VoiceAppWorkflow VoiceRewriteContext::applicationWorkflow() const {
    return VoiceAppWorkflowPolicy::resolvedWorkflow(*this);
}

VoiceApplicationRewriteProfile VoiceRewriteContext::applicationProfile() const {
    return applicationWorkflow().profile;
}

// Keys run from the most specific to the broadest, for example "domain:example.com",
// "bundle:com.example.browser", "app:browser", "workflow:general". The workflow key is added
// unconditionally, so the list is never empty.
std::vector<std::string> VoiceRewriteContext::hotwordContextKeys() const {
    std::vector<std::string> keys;
    if (browserDomain_) keys.push_back("domain:" + text::lowercased(*browserDomain_));
    if (sourceApplicationBundleIdentifier_) {
        keys.push_back("bundle:" + text::lowercased(*sourceApplicationBundleIdentifier_));
    }
    if (sourceApplicationName_) keys.push_back("app:" + text::lowercased(*sourceApplicationName_));
    keys.push_back("workflow:" + applicationWorkflow().identifier);
    return keys;
}

// Must give the same string as the first entry of hotwordContextKeys(), so prefixes and order have
// to change in both places together.
std::string VoiceRewriteContext::hotwordContextKey() const {
    // The first key is built without resolving the workflow when a field supplies it.
    if (browserDomain_) return "domain:" + text::lowercased(*browserDomain_);
    if (sourceApplicationBundleIdentifier_) return "bundle:" + text::lowercased(*sourceApplicationBundleIdentifier_);
    if (sourceApplicationName_) return "app:" + text::lowercased(*sourceApplicationName_);
    return "workflow:" + applicationWorkflow().identifier;
}

// With no fields set and the general workflow this reads
// "unknown_app|unknown_bundle|general|normal_input|no_dictionary". The position of each part is
// fixed, with placeholders for absent values. The preview, session ID and dictionary phrases are
// left out; only the number of terms appears.
std::string VoiceRewriteContext::diagnosticsSummary() const {
    const bool hasDictionary = !personalDictionary_.isEmpty();
    return text::join(
        {
            sourceApplicationName_.value_or("unknown_app"),
            sourceApplicationBundleIdentifier_.value_or("unknown_bundle"),
            applicationWorkflow().identifier,
            selectedTextMode_ ? "selected_text" : "normal_input",
            hasDictionary ? "dictionary_terms_" + std::to_string(personalDictionary_.terms().size())
                          : std::string("no_dictionary"),
        },
        "|");
}

std::string VoiceRewriteContext::promptBlock() const {
    // Resolved once, so title and hint come from the same answer even if the hook is replaced
    // meanwhile.
    const auto workflow = applicationWorkflow();
    std::vector<std::string> lines{
        "当前上下文：",
        "- 应用：" + sourceApplicationName_.value_or("未知"),
        "- 工作流：" + workflow.title,
        "- 类型：" + workflow.promptHint,
        std::string("- 模式：") + (selectedTextMode_ ? "选中文本+语音指令" : "普通语音输入"),
    };
    // Unlike the application name, which falls back to a placeholder, absent focus details produce
    // no line at all.
    if (focusedElementRole_) lines.push_back("- 焦点：" + *focusedElementRole_);
    if (focusedElementDescription_) lines.push_back("- 说明：" + *focusedElementDescription_);
    if (focusedTextPreview_ && !focusedTextPreview_->empty()) {
        // The preview may span several lines, so it starts on its own line and comes last. The
        // label tells the model to treat it as context and not copy it into the result.
        lines.push_back("- 输入框片段（只作上下文，除非原文要求引用/续写，否则不要写入结果）：\n" +
                        *focusedTextPreview_);
    }
    return text::join(lines, "\n");
}

} // namespace kestrova
