// Through which input paths the global shortcut monitor watches a shortcut.
#pragma once

#include <string_view>

#include "KestrovaCore/Shortcut/VoiceShortcut.h"

namespace kestrova {

enum class VoiceShortcutGlobalCaptureStrategy { eventMonitor, registeredHotKey };

std::string_view description(VoiceShortcutGlobalCaptureStrategy strategy);

struct VoiceShortcutGlobalCapturePolicy {
    // A key combination is served by a registered hot key; single keys by watching key and flag events.
    static VoiceShortcutGlobalCaptureStrategy strategy(const VoiceShortcut& shortcut);
    // The event monitors also serve a registered hot key.
    static bool allowsEventMonitorFallback(const VoiceShortcut& shortcut);
    // The listen-only keyboard event tap always runs too.
    static bool usesLowLevelKeyboardTapFallback(const VoiceShortcut& shortcut);
};

} // namespace kestrova
