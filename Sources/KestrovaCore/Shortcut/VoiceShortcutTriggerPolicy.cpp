/*
 * Chooses the action for a gesture from two inputs alone, the gesture and the session state, and
 * names all three enums as text. The begin actions come only from idle and finish only from
 * running, while the finishing state ignores every gesture. No state is kept here, so the caller
 * must pass the current session state each time.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutTriggerPolicy.h"

namespace kestrova {

std::string_view description(VoiceShortcutSessionState state) {
    switch (state) {
    case VoiceShortcutSessionState::idle: return "idle";
    case VoiceShortcutSessionState::running: return "running";
    case VoiceShortcutSessionState::finishing: return "finishing";
    }
    // Only a value outside the enumerators gets here. With no default case, compilers can warn
    // when a new enumerator has no name yet.
    return "";
}

std::string_view description(VoiceShortcutTriggerKind kind) {
    switch (kind) {
    case VoiceShortcutTriggerKind::single: return "single";
    // The text differs from the enumerator because double is a C++ keyword.
    case VoiceShortcutTriggerKind::doubleTrigger: return "double";
    case VoiceShortcutTriggerKind::doubleHold: return "doubleHold";
    case VoiceShortcutTriggerKind::triple: return "triple";
    }
    return "";
}

std::string_view description(VoiceShortcutTriggerAction action) {
    switch (action) {
    case VoiceShortcutTriggerAction::begin: return "begin";
    case VoiceShortcutTriggerAction::beginContextQuestion: return "beginContextQuestion";
    case VoiceShortcutTriggerAction::beginQuickCommand: return "beginQuickCommand";
    case VoiceShortcutTriggerAction::finish: return "finish";
    case VoiceShortcutTriggerAction::ignore: return "ignore";
    }
    return "";
}

VoiceShortcutTriggerAction VoiceShortcutTriggerPolicy::action(VoiceShortcutSessionState state, VoiceShortcutTriggerKind trigger) {
    using Action = VoiceShortcutTriggerAction;
    switch (trigger) {
    case VoiceShortcutTriggerKind::single:
        switch (state) {
        case VoiceShortcutSessionState::idle: return Action::begin;
        case VoiceShortcutSessionState::running: return Action::finish;
        case VoiceShortcutSessionState::finishing: return Action::ignore;
        }
        break;
    case VoiceShortcutTriggerKind::doubleTrigger:
        // A double press during a running session is ignored; it does not count as the single
        // press that would finish it.
        return state == VoiceShortcutSessionState::idle ? Action::beginQuickCommand : Action::ignore;
    case VoiceShortcutTriggerKind::doubleHold:
        return state == VoiceShortcutSessionState::idle ? Action::beginContextQuestion : Action::ignore;
    case VoiceShortcutTriggerKind::triple:
        return Action::ignore;
    }
    return Action::ignore;
}

} // namespace kestrova
