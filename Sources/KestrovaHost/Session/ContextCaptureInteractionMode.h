// Which contextual flow owns the running session; no mode means plain dictation.
#pragma once

#include <array>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Held as an optional by the session state. The order of the values must match the table of raw
// values below.
enum class ContextCaptureInteractionMode {
    focusedInputScreenReply,
    mouseContextQuestion,
    selectedTextQuestion,
    heldContextQuestion,
    quickShortcutCommand,
};

template <>
struct RawValues<ContextCaptureInteractionMode> {
    using M = ContextCaptureInteractionMode;
    // These strings go into the session log and the overlay's diagnostics, so renaming one changes
    // what is recorded. A new mode needs a row here and a larger array size.
    static constexpr std::array<RawValueCase<M>, 5> cases{{
        {M::focusedInputScreenReply, "focused_input_screen_reply"},
        {M::mouseContextQuestion, "mouse_context_question"},
        {M::selectedTextQuestion, "selected_text_question"},
        {M::heldContextQuestion, "held_context_question"},
        {M::quickShortcutCommand, "quick_shortcut_command"},
    }};
};
// Stops the build if the rows and the enum fall out of order.
static_assert(rawValuesFollowDeclarationOrder<ContextCaptureInteractionMode>());

} // namespace kestrova
