/*
 * Classifies dictated text as a list or as free flow by searching for fixed Chinese phrases, and
 * supplies the prompt paragraph for each result. One strong list marker decides at once; weaker
 * item words need both variety and a long text.
 */
#include "KestrovaCore/Rewriting/VoiceStructureSignal.h"

#include <algorithm>

#include "KestrovaCore/Rewriting/Internal/MarkerSearch.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Matched as substrings anywhere in the text, so one occurrence suffices at any length.
constexpr std::array<std::string_view, 32> listMarkers{
    "第一点", "第二点", "第三点", "第四点", "第一个", "第二个", "第三个", "第四个", "第一件", "第二件", "第三件",
    "首先", "其次", "最后", "一方面", "另一方面", "还有一点", "另外一点", "还有一个", "有一点", "有两点", "有三点",
    "有四点", "有两个问题", "有三个问题", "几个问题", "有两个点", "有三个点", "几点", "几个原因", "几个要求",
    "几个步骤"};
// Common in ordinary speech, so a single one proves nothing; they count in combination and in
// longer texts.
constexpr std::array<std::string_view, 9> itemWords{
    "待办", "问题", "要求", "下一步", "另外", "还有", "再补充", "原因", "方案"};

constexpr std::size_t minimumCharactersForItemWords = 160;
constexpr std::size_t minimumItemWords = 2;

} // namespace

std::string_view promptInstruction(VoiceStructureSignal signal) {
    switch (signal) {
    case VoiceStructureSignal::explicitList:
        return "检测到用户正在分点或表达多个独立事项，请保留完整要点，优先整理成清晰分行或编号；每项单独成行。";
    case VoiceStructureSignal::naturalFlow:
        return "未检测到明确分点，按内容自然组织；如果内容本身包含任务、步骤、要求、问题、原因或方案对比，也要整理成清楚结构。";
    }
    // Reached just for a value outside the enum.
    return {};
}

namespace voicestructuresignal {

VoiceStructureSignal infer(std::string_view input) {
    const std::string trimmed = text::trimmed(input);
    if (trimmed.empty()) return VoiceStructureSignal::naturalFlow;
    if (rewriting_internal::containsAny(trimmed, listMarkers)) return VoiceStructureSignal::explicitList;
    // Each item word counts once, however often it is repeated.
    const auto distinctItemWords = std::count_if(itemWords.begin(), itemWords.end(), [&](std::string_view word) {
        return trimmed.find(word) != std::string::npos;
    });
    // Text of 160 characters with "问题" three times and "原因" once scores 2 and is a list; "问题"
    // alone scores 1 and is not. Length is in graphemes, since a Chinese character takes several
    // UTF-8 bytes, and is measured only once the word count passes.
    if (std::size_t(distinctItemWords) >= minimumItemWords &&
        text::graphemeCount(trimmed) >= minimumCharactersForItemWords) {
        return VoiceStructureSignal::explicitList;
    }
    return VoiceStructureSignal::naturalFlow;
}

} // namespace voicestructuresignal

} // namespace kestrova
