// Short names for the modifier-flag bits used in the shortcut tables.
#pragma once

#include "KestrovaCore/Shortcut/VoiceShortcutModifier.h"

namespace kestrova::testflags {
using M = VoiceShortcutModifier;
inline constexpr EventFlags cmd = eventflags::maskCommand;
inline constexpr EventFlags shift = eventflags::maskShift;
inline constexpr EventFlags opt = eventflags::maskAlternate;
inline constexpr EventFlags ctrl = eventflags::maskControl;
inline constexpr EventFlags fn = eventflags::maskSecondaryFn;
inline constexpr EventFlags caps = eventflags::maskAlphaShift;
} // namespace kestrova::testflags
