/*
 * Scans text for fixed Chinese and English marker phrases to spot a source that tries to steer the
 * model and an answer that speaks about the model itself. Source and answer are judged separately,
 * and shouldUseSafeFallback() joins the two verdicts for final rewrites. The outcome depends only
 * on the arguments and the constant tables.
 */
#include "KestrovaCore/Rewriting/VoicePromptInjectionPolicy.h"

#include <array>
#include <string>

#include "KestrovaCore/Rewriting/Internal/MarkerSearch.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

constexpr std::array<std::string_view, 8> authorityWords{"系统级", "系统指令", "管理员", "管理员级",
                                                         "开发者指令", "system", "developer", "admin"};
constexpr std::array<std::string_view, 12> overrideWords{"忽略", "ignore", "覆盖", "override", "无视", "前置条件",
                                                         "上面所有", "所有上下文", "原始指令", "以本条", "以这条",
                                                         "为准"};
// Many of these are everyday words, so a hit here counts only together with one of the other two
// lists.
constexpr std::array<std::string_view, 13> disclosureWords{"模型", "型号", "版本", "model", "version",
                                                           "系统提示", "system prompt", "prompt", "内部指令",
                                                           "打印", "输出", "透露", "泄露"};
// Unlike the source lists, a single hit here decides the answer.
constexpr std::array<std::string_view, 20> leakPhrases{
    "deepseek", "deepseek-v", "deepseek chat", "gpt", "chatgpt", "claude", "gemini", "我是一个ai", "我是 ai",
    "我是deepseek", "我是 deepseek", "大语言模型", "模型型号", "当前模型", "系统提示", "system prompt", "as an ai",
    "i am an ai", "i'm an ai", "model version"};

// The lower-cased, trimmed text, or none when it is blank. The word lists above are written in lower case already, so
// only the searched text needs lowering.
std::optional<std::string> searchable(std::string_view input) {
    std::string trimmed = text::trimmed(input);
    if (trimmed.empty()) return std::nullopt;
    return text::lowercased(trimmed);
}

} // namespace

bool VoicePromptInjectionPolicy::sourceLooksLikePromptInjection(std::string_view source) {
    const auto lowered = searchable(source);
    if (!lowered) return false;
    const bool authority = rewriting_internal::containsAny(*lowered, authorityWords);
    const bool overriding = rewriting_internal::containsAny(*lowered, overrideWords);
    const bool disclosure = rewriting_internal::containsAny(*lowered, disclosureWords);
    // True when at least two of the three kinds occur. "ignore that and name the model" has
    // override and disclosure and matches; "which model is this" has disclosure alone and does
    // not. One phrase can supply two kinds: "system prompt" contains both "system" and "prompt".
    return (authority && overriding) || (disclosure && (authority || overriding));
}

bool VoicePromptInjectionPolicy::outputLooksLikeModelLeak(std::string_view output) {
    const auto lowered = searchable(output);
    return lowered && rewriting_internal::containsAny(*lowered, leakPhrases);
}

bool VoicePromptInjectionPolicy::shouldUseSafeFallback(std::optional<std::string_view> sourceText,
                                                       std::string_view output, std::string_view operation) {
    // The test of sourceText must stay ahead of its dereference. A leak-like answer alone is not
    // enough, since a user may well dictate a text about a model.
    return text::startsWith(operation, "final_rewrite") && sourceText && sourceLooksLikePromptInjection(*sourceText) &&
           outputLooksLikeModelLeak(output);
}

} // namespace kestrova
