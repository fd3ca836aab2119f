// The speech act of a transcript (question, request, instruction, statement or a mix), so that the dictation prompt
// can tell the model which one to keep.
#pragma once

#include <array>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names.
enum class VoiceUtteranceIntent { question, request, instruction, statement, mixed };

template <>
struct RawValues<VoiceUtteranceIntent> {
    using I = VoiceUtteranceIntent;
    static constexpr std::array<RawValueCase<I>, 5> cases{{
        {I::question, "question"},
        {I::request, "request"},
        {I::instruction, "instruction"},
        {I::statement, "statement"},
        {I::mixed, "mixed"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceUtteranceIntent>());

// The paragraph the dictation user prompt embeds under its speech-act heading.
std::string_view promptInstruction(VoiceUtteranceIntent intent);

namespace voiceutteranceintent {
// Marker words (plain substrings) of the trimmed text: two or more kinds of marker make `mixed`; a blank text is a
// `statement`. Pure; any thread.
VoiceUtteranceIntent infer(std::string_view text);
} // namespace voiceutteranceintent

} // namespace kestrova
