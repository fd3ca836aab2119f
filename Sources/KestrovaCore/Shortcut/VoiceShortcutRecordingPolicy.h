// Turns the one key event pressed while the settings window records a shortcut into the shortcut it stands for.
#pragma once

#include <optional>
#include <string_view>

#include "KestrovaCore/Shortcut/VoiceShortcut.h"

namespace kestrova {

enum class VoiceShortcutRecordingEventType { keyDown, flagsChanged };

std::string_view description(VoiceShortcutRecordingEventType type);

struct VoiceShortcutRecordingPolicy {
    static constexpr KeyCode functionKeyCode = 63;

    // None when the event makes no shortcut (a modifier going up, Caps Lock, any other flags change).
    static std::optional<VoiceShortcut> shortcut(VoiceShortcutRecordingEventType eventType, KeyCode keyCode, EventFlags flags);
};

} // namespace kestrova
