/*
 * Labels an utterance by which of three groups of Chinese marker phrases occur in it, and supplies
 * the prompt paragraph for each label. Each group is reduced to a yes or no, and the number of
 * groups present picks between a mix, a single act and a plain statement.
 */
#include "KestrovaCore/Rewriting/VoiceUtteranceIntent.h"

#include "KestrovaCore/Rewriting/Internal/MarkerSearch.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Some entries contain others ("怎么样" holds "怎么"). That does no harm, because a group counts once
// however many of its markers match.
constexpr std::array<std::string_view, 17> questionMarkers{
    "?", "？", "吗", "是否", "能否", "是不是", "有没有", "怎么样", "为什么", "怎么", "什么原因", "什么问题",
    "什么情况", "什么方式", "哪里", "哪种", "是否可以"};
constexpr std::array<std::string_view, 9> requestMarkers{
    "帮我", "请", "麻烦", "能不能", "可以帮", "你来", "需要你", "我希望", "我想让"};
constexpr std::array<std::string_view, 9> instructionMarkers{
    "直接改", "加一个", "去掉", "删除", "改成", "输出", "运行", "检查一下", "看一下"};

} // namespace

std::string_view promptInstruction(VoiceUtteranceIntent intent) {
    switch (intent) {
    case VoiceUtteranceIntent::question:
        return "提问/疑问：保留疑问语气，不要改成命令、结论或替用户下判断。";
    case VoiceUtteranceIntent::request:
        return "请求：保留请求语气和协作关系，不要改成结论或强硬命令。";
    case VoiceUtteranceIntent::instruction:
        return "指令：可整理得更清楚可执行，但不要添加原文没有的目标或判断。";
    case VoiceUtteranceIntent::statement:
        return "陈述：保留判断、犹豫和语气强弱，不要改成命令或问题。";
    case VoiceUtteranceIntent::mixed:
        return "混合：分别保留提问、请求、指令的关系；问题仍是问题，请求仍是请求，指令仍是指令。";
    }
    // Reached just for a value outside the enum.
    return {};
}

namespace voiceutteranceintent {

VoiceUtteranceIntent infer(std::string_view input) {
    const std::string trimmed = text::trimmed(input);
    if (trimmed.empty()) return VoiceUtteranceIntent::statement;
    const bool isQuestion = rewriting_internal::containsAny(trimmed, questionMarkers);
    const bool isRequest = rewriting_internal::containsAny(trimmed, requestMarkers);
    const bool isInstruction = rewriting_internal::containsAny(trimmed, instructionMarkers);
    // Counts kinds, not markers: "请帮我" has two request markers but is one kind, so it is a
    // request, while "能不能看一下" joins a request and an instruction and is mixed.
    if (int(isQuestion) + int(isRequest) + int(isInstruction) >= 2) return VoiceUtteranceIntent::mixed;
    // At most one flag is still set here, so the order of these checks does not affect the result.
    if (isQuestion) return VoiceUtteranceIntent::question;
    if (isRequest) return VoiceUtteranceIntent::request;
    if (isInstruction) return VoiceUtteranceIntent::instruction;
    return VoiceUtteranceIntent::statement;
}

} // namespace voiceutteranceintent

} // namespace kestrova
