// Whether the speaker is listing items: adds a structure instruction to the dictation prompt and makes the tier
// policy choose the strongest tier.
#pragma once

#include <array>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names.
enum class VoiceStructureSignal { explicitList, naturalFlow };

template <>
struct RawValues<VoiceStructureSignal> {
    static constexpr std::array<RawValueCase<VoiceStructureSignal>, 2> cases{{
        {VoiceStructureSignal::explicitList, "explicitList"},
        {VoiceStructureSignal::naturalFlow, "naturalFlow"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceStructureSignal>());

// The paragraph the dictation user prompt embeds under its structure heading.
std::string_view promptInstruction(VoiceStructureSignal signal);

namespace voicestructuresignal {
// `explicitList` when the trimmed text holds a list marker ("首先", "第一点", …), or when it is at least 160
// characters long and mentions two different item words ("问题", "原因", …); otherwise `naturalFlow`. Pure.
VoiceStructureSignal infer(std::string_view text);
} // namespace voicestructuresignal

} // namespace kestrova
