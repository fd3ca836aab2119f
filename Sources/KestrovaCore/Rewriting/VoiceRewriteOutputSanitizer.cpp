/*
 * Strips what a model wraps around its answer and returns the bare text. The steps go from whole
 * text to lines and back: labels are removed first, then fence lines and line prefixes one line at
 * a time, then emphasis and preambles on the joined text, since those patterns may span lines or
 * match at any line start. Plain replacements finish off what the patterns left.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteOutputSanitizer.h"

#include <vector>

#include "KestrovaCore/Rewriting/Internal/ContinuousRewriteLabels.h"
#include "KestrovaCore/Rewriting/Internal/LineText.h"
#include "KestrovaCore/Rewriting/Internal/PatternReplacement.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

using rewriting_internal::PatternReplacement;

// A heading mark needs white space after it, so "# 标题" becomes "标题" while "#标签" stays as it is.
const std::vector<PatternReplacement>& linePrefixRules() {
    static const auto rules = rewriting_internal::compileRules({
        {R"re(^\s{0,3}#{1,6}\s+)re", ""},
        {R"re(^\s{0,3}>\s?)re", ""},
    });
    return rules;
}

// The lazy groups stop at the nearest closing marker, and (?s) lets a pair close on a later line.
// Inline code must open and close on the same line.
const std::vector<PatternReplacement>& emphasisRules() {
    static const auto rules = rewriting_internal::compileRules({
        {R"re((?s)\*\*(.*?)\*\*)re", "$1"},
        {R"re((?s)__(.*?)__)re", "$1"},
        {R"re((?s)~~(.*?)~~)re", "$1"},
        {R"re(`([^`\n]+)`)re", "$1"},
    });
    return rules;
}

const std::vector<PatternReplacement>& preambleRules() {
    static const auto rules = rewriting_internal::compileRules({
        {R"re((?m)^\s*根据你的指令[，,:：]\s*)re", ""},
        {R"re((?m)^\s*以下是(?:整理后|改写后|翻译后)?(?:的)?(?:内容|文本|结果)?[，,:：]?\s*)re", ""},
        {R"re((?im)^\s*Here(?:'s|’s| is)\s+(?:the\s+)?(?:(?:rewritten|polished|translated|final|cleaned[- ]?up)\s+)?(?:text|version|result)?(?:\s+of\s+(?:your|the)\s+input)?[,:：]?\s*)re",
         ""},
        {R"re((?m)^\s*Sure[,.]\s*)re", ""},
        {R"re((?m)^\s*Certainly[,.]\s*)re", ""},
    });
    return rules;
}

} // namespace

std::string VoiceRewriteOutputSanitizer::sanitize(std::string_view answer) {
    std::string result = text::normalizedLineBreaks(answer);
    // Models echo the labels of the continuous-rewrite input; the text after them is the answer.
    for (std::string_view label : rewriting_internal::continuousRewriteLabels) {
        result = text::replacingAll(result, label, "");
    }

    std::vector<std::string> kept;
    for (auto& line : text::split(result, "\n")) {
        // Only the fence line itself is dropped; the lines between two fences stay in the answer.
        if (text::startsWith(rewriting_internal::trimmedOfSpaces(line), "```")) continue;
        kept.push_back(rewriting_internal::applyInOrder(linePrefixRules(), std::move(line)));
    }
    result = text::join(kept, "\n");

    result = rewriting_internal::applyInOrder(emphasisRules(), std::move(result));
    result = rewriting_internal::applyInOrder(preambleRules(), std::move(result));

    // Runs after the paired rules, so only markers without a partner are left to delete here.
    result = text::replacingAll(result, "**", "");
    result = text::replacingAll(result, "__", "");
    // Two spaces before a line feed are a Markdown hard break, which means nothing in plain text.
    result = text::replacingAll(result, "  \n", "\n");
    return text::trimmed(result);
}

} // namespace kestrova
