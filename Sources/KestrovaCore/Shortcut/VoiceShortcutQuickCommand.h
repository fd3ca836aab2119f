// What a double press of the voice shortcut does with the selected text, with its fixed titles and descriptions.
#pragma once

#include <array>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class VoiceShortcutQuickCommand { quickTranslate, organizeText };

template <>
struct RawValues<VoiceShortcutQuickCommand> {
    static constexpr std::array<RawValueCase<VoiceShortcutQuickCommand>, 2> cases{{
        {VoiceShortcutQuickCommand::quickTranslate, "quick-translate"},
        {VoiceShortcutQuickCommand::organizeText, "organize-text"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceShortcutQuickCommand>());

namespace voiceshortcutquickcommand {
inline constexpr VoiceShortcutQuickCommand defaultCommand = VoiceShortcutQuickCommand::quickTranslate;

std::string displayTitle(VoiceShortcutQuickCommand command, VoiceInterfaceLanguage language);
std::string description(VoiceShortcutQuickCommand command, VoiceInterfaceLanguage language);
// In the interface language stored in the standard user defaults, read at every call.
std::string displayTitle(VoiceShortcutQuickCommand command);
std::string description(VoiceShortcutQuickCommand command);
} // namespace voiceshortcutquickcommand

} // namespace kestrova
