// The modifiers of a key-combination shortcut, with their event-flag bits and title symbols.
#pragma once

#include <array>
#include <set>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Keyboard/KeyEvent.h"

namespace kestrova {

enum class VoiceShortcutModifier { command, shift, option, control };

template <>
struct RawValues<VoiceShortcutModifier> {
    static constexpr std::array<RawValueCase<VoiceShortcutModifier>, 4> cases{{
        {VoiceShortcutModifier::command, "command"},
        {VoiceShortcutModifier::shift, "shift"},
        {VoiceShortcutModifier::option, "option"},
        {VoiceShortcutModifier::control, "control"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceShortcutModifier>());

// Compared as a set: order and duplicates never matter.
using VoiceShortcutModifierSet = std::set<VoiceShortcutModifier>;

namespace voiceshortcutmodifier {
// The order in which symbols are written in a title.
inline constexpr std::array<VoiceShortcutModifier, 4> displayOrder{VoiceShortcutModifier::control, VoiceShortcutModifier::option,
                                                                   VoiceShortcutModifier::shift, VoiceShortcutModifier::command};
EventFlags cgFlag(VoiceShortcutModifier modifier);
std::string_view symbol(VoiceShortcutModifier modifier);
} // namespace voiceshortcutmodifier

} // namespace kestrova
