// What the gesture routing does with a recognised gesture, given the state of the realtime recogniser.
#pragma once

#include <string_view>

namespace kestrova {

enum class VoiceShortcutSessionState { idle, running, finishing };
enum class VoiceShortcutTriggerKind { single, doubleTrigger, doubleHold, triple };
enum class VoiceShortcutTriggerAction { begin, beginContextQuestion, beginQuickCommand, finish, ignore };

// Case names: "idle", "single", "double", "beginQuickCommand", ... (the trigger action's name is written to the
// shortcut log and to analytics as the route action).
std::string_view description(VoiceShortcutSessionState state);
std::string_view description(VoiceShortcutTriggerKind kind);
std::string_view description(VoiceShortcutTriggerAction action);

struct VoiceShortcutTriggerPolicy {
    // Only a single press acts while a session runs; a triple press never does anything.
    static VoiceShortcutTriggerAction action(VoiceShortcutSessionState state, VoiceShortcutTriggerKind trigger);
};

} // namespace kestrova
