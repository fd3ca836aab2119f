/*
 * Turns a transcript into usable text without a model. The transcript first goes through the
 * answer sanitizer, is then cut into lines, and each line runs through an ordered rule list that
 * removes fillers, collapses repeated punctuation and closes stray spaces. The lines are joined
 * again, runs of blank lines shrink, and the sanitized text is the last resort if nothing remains.
 * The rule tables are shared, read-only after they are built on first use.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"

#include <vector>

#include "KestrovaCore/Rewriting/Internal/LineText.h"
#include "KestrovaCore/Rewriting/Internal/PatternReplacement.h"
#include "KestrovaCore/Rewriting/VoiceRewriteOutputSanitizer.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

using rewriting_internal::PatternReplacement;

// Applied to every line in this order; each sees the output of the one before.
const std::vector<PatternReplacement>& lineRules() {
    // Order matters: "好。。然后走" first has its doubled stop collapsed to "好。然后走", and only then can
    // the last rule turn the stop into a comma, giving "好，然后走".
    static const auto rules = rewriting_internal::compileRules({
        {R"re([\t ]+)re", " "},
        // Fillers at the start of a line, then after punctuation or a space, then right before a common opener.
        {R"re(^(?:呃+|嗯+|啊+|额+)(?=$|[，,、\s]|(?:这个|那个|然后|就是|我|我们|其实|所以|但是|还要|需要|想要|感觉|觉得|认为|可能|应该|可以|你|它|他|她))[，,、\s]*)re",
         ""},
        {R"re(([，,。！？；;\s])(?:呃+|嗯+|啊+|额+)(?=$|[，,、\s]|(?:这个|那个|然后|就是|我|我们|其实|所以|但是|还要|需要|想要|感觉|觉得|认为|可能|应该|可以|你|它|他|她))[，,、\s]*)re",
         "$1"},
        {R"re((?:呃+|嗯+|啊+|额+)(?=(?:这个|那个|然后|就是|我|我们|其实|所以|但是|还要|需要|想要|感觉|觉得|认为|可能|应该|可以|你|它|他|她)))re",
         ""},
        {R"re((^|[。！？；]\s*)(?:就是|那个|这个)[，,、\s]+)re", "$1"},
        {R"re(([，,。！？；])\1+)re", "$1"},
        {R"re([\t ]*([，。！？；：、])[\t ]*)re", "$1"},
        {R"re([，,]\s*[，,]+)re", "，"},
        {R"re(然后。(?=(?:这个|那个|这|那|它|他|她|我|你|我们|速度)))re", "然后"},
        {R"re(。(?=(?:然后|但是|所以|因为|如果|而且|另外|还有|再|先|后面|最后)))re", "，"},
    });
    return rules;
}

const PatternReplacement& blankLineRunRule() {
    static const PatternReplacement rule(R"re(\n{3,})re", "\n\n");
    return rule;
}

} // namespace

std::string VoiceRewriteFallbackPolicy::fallbackText(std::string_view transcript) {
    const std::string sanitized = text::normalizedLineBreaks(VoiceRewriteOutputSanitizer::sanitize(transcript));

    std::vector<std::string> lines;
    for (auto& line : text::split(sanitized, "\n")) {
        // Working on one line at a time lets ^ mean the start of that line and keeps \s from
        // swallowing a line break.
        line = rewriting_internal::applyInOrder(lineRules(), std::move(line));
        lines.push_back(rewriting_internal::trimmedOfSpaces(line));
    }
    // Lines that held only fillers are empty by now, so the blank-line rule has to run after the
    // join.
    std::string cleaned = text::trimmed(blankLineRunRule().apply(text::join(lines, "\n")));
    return cleaned.empty() ? sanitized : cleaned;
}

} // namespace kestrova
