/*
 * Chooses how a shortcut is captured purely by whether it is a key combination, while both
 * fallbacks are allowed whatever the shortcut.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutGlobalCapturePolicy.h"

namespace kestrova {

std::string_view description(VoiceShortcutGlobalCaptureStrategy strategy) {
    // Any value but eventMonitor reads as "registeredHotKey", so a new strategy needs its own
    // branch.
    return strategy == VoiceShortcutGlobalCaptureStrategy::eventMonitor ? "eventMonitor" : "registeredHotKey";
}

VoiceShortcutGlobalCaptureStrategy VoiceShortcutGlobalCapturePolicy::strategy(const VoiceShortcut& shortcut) {
    return shortcut.isKeyCombo() ? VoiceShortcutGlobalCaptureStrategy::registeredHotKey
                                 : VoiceShortcutGlobalCaptureStrategy::eventMonitor;
}

bool VoiceShortcutGlobalCapturePolicy::allowsEventMonitorFallback(const VoiceShortcut&) { return true; }

bool VoiceShortcutGlobalCapturePolicy::usesLowLevelKeyboardTapFallback(const VoiceShortcut&) { return true; }

} // namespace kestrova
