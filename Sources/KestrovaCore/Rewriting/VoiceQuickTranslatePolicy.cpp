/*
 * Classifies captured text for quick translation and supplies the prompt wording that fits the
 * result. profile() comes first: it fixes direction, content kind and workflow, and the other
 * methods read these from the profile instead of examining the text again. After an answer
 * arrives, shouldRetryForIdentityOutput() compares it with the source in a reduced form.
 */
#include "KestrovaCore/Rewriting/VoiceQuickTranslatePolicy.h"

#include <algorithm>
#include <vector>

#include "KestrovaCore/Rewriting/Internal/OutputLanguageText.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

constexpr std::size_t longestTermCharacters = 48;
constexpr std::size_t mostWordsOfTerm = 6;
constexpr std::u32string_view passageMarks = U"\n。！？.!?，,";
constexpr std::u32string_view identityTrimmedCharacters = U"\"'`“”‘’()[]{}<>《》「」『』";

bool containsHanCharacters(std::string_view text) { return rewriting_internal::hanCharacterCount(text) > 0; }

bool isWordSeparator(char32_t scalar) {
    return text::isWhitespace(scalar) || scalar == U'/' || scalar == U'-' || scalar == U'_';
}

// Expects trimmed text. Chinese written without spaces counts as one word, so there the length and
// the marks decide.
bool looksTermLike(std::string_view text) {
    if (text.empty() || text::graphemeCount(text) > longestTermCharacters) return false;
    const std::u32string scalars = text::codePoints(text);
    // A single mark anywhere makes the text a passage, even inside a name: "node.js" holds a full
    // stop.
    if (scalars.find_first_of(passageMarks) != std::u32string::npos) return false;
    std::size_t words = 0;
    bool inWord = false;
    for (char32_t scalar : scalars) {
        const bool separator = isWordSeparator(scalar);
        // Counts only the step from separator to word, so a run of separators splits once: "read /
        // write" gives 2.
        if (!separator && !inWord) ++words;
        inWord = !separator;
    }
    return words <= mostWordsOfTerm;
}

// White space goes first so that quotes at the ends are exposed. Then any mix of the listed
// characters is stripped from both ends, while those inside stay. "Foo" in quotes and a bare foo
// compare equal.
std::string normalizedForIdentityComparison(std::string_view input) {
    std::u32string scalars = text::codePoints(text::trimmed(input));
    const auto first = scalars.find_first_not_of(identityTrimmedCharacters);
    // Text made only of quotes and brackets has no first or last position to cut at, so it ends
    // here as empty.
    if (first == std::u32string::npos) return "";
    const auto last = scalars.find_last_not_of(identityTrimmedCharacters);
    return rewriting_internal::collapsedLowercasedWords(
        text::normalizedLineBreaks(text::fromCodePoints(std::u32string_view(scalars).substr(first, last - first + 1))));
}

} // namespace

VoiceQuickTranslateProfile VoiceQuickTranslatePolicy::profile(std::string_view sourceText,
                                                              const VoiceRewriteContext& context) {
    const std::string trimmed = text::trimmed(sourceText);
    // The initializers follow the field order of VoiceQuickTranslateProfile. Language and kind are
    // judged independently: "用 Docker 部署" holds Han characters and three words, so it is a term
    // going into English.
    return VoiceQuickTranslateProfile{
        containsHanCharacters(trimmed) ? VoiceOutputLanguage::english : VoiceOutputLanguage::simplifiedChinese,
        looksTermLike(trimmed) ? VoiceQuickTranslateContentKind::termLike : VoiceQuickTranslateContentKind::passage,
        VoiceAppWorkflowPolicy::resolvedWorkflow(context),
    };
}

std::string_view VoiceQuickTranslatePolicy::workflowRegisterInstruction(const VoiceQuickTranslateProfile& profile) {
    const bool term = profile.contentKind == VoiceQuickTranslateContentKind::termLike;
    // The general profile leaves the switch for the shared texts below. Without a default label
    // the compiler can warn when a new profile has no case. The returned views point at string
    // literals and stay valid.
    switch (profile.workflow.profile) {
    case VoiceApplicationRewriteProfile::general:
        break;
    case VoiceApplicationRewriteProfile::agentCollaboration:
        return term ? "技术/开发场景：优先使用开发者真正会用的术语译法；命令、代码符号、API 名和路径保持字面不变。"
                    : "技术/开发场景：说明文字要自然准确；代码、命令、文件路径、仓库名、API 名和标识符保持不变。";
    case VoiceApplicationRewriteProfile::socialConversation:
        return term ? "社交场景：短词结果要自然、常见，不要书面化。"
                    : "社交场景：像真人发帖/评论，不要翻译腔、营销腔或教科书语气。";
    case VoiceApplicationRewriteProfile::emailReply:
        return term ? "邮件场景：术语结果以清楚、稳妥为主，不玩花样。"
                    : "邮件场景：清楚、礼貌、有分寸，但不要模板腔。";
    case VoiceApplicationRewriteProfile::workChat:
        return term ? "即时沟通场景：术语结果保持短、清楚、能一眼看懂。"
                    : "即时沟通场景：像真实聊天消息，简洁直接，不写成正式文档。";
    }
    return term ? "通用场景：短词结果优先让用户马上看懂。"
                : "通用场景：用自然日常的目标语言表达。";
}

std::string_view VoiceQuickTranslatePolicy::outputFormInstruction(const VoiceQuickTranslateProfile& profile) {
    const bool term = profile.contentKind == VoiceQuickTranslateContentKind::termLike;
    if (profile.targetLanguage == VoiceOutputLanguage::english) {
        return term ? "Output form: if there is a standard English term, return it directly. If not, return a short natural English gloss that helps the user understand it. Never return the Chinese source text alone."
                    : "Output form: return natural American English only. Keep it fluent and native, not literal or textbook-like.";
    }
    // For a term without a settled translation this asks for the source word plus a gloss. Such an
    // answer differs from the source, so the identity check lets it through.
    return term ? "输出形式：如果有通行中文译法，直接给中文译法；如果没有稳定直译，输出“原词 + 极短中文释义”，例如 `Foo（某种...）`。绝不能只返回原词。"
                : "输出形式：只给自然、准确、口语化的简体中文结果；不要解释翻译过程。";
}

bool VoiceQuickTranslatePolicy::shouldRetryForIdentityOutput(std::string_view sourceText, std::string_view outputText,
                                                             const VoiceQuickTranslateProfile& profile) {
    // For a passage the answer is false whatever the output, so the texts are not even normalized.
    if (profile.contentKind != VoiceQuickTranslateContentKind::termLike) return false;
    return normalizedForIdentityComparison(sourceText) == normalizedForIdentityComparison(outputText);
}

} // namespace kestrova
