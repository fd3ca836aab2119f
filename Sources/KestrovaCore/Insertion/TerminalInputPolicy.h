// How dictated text reaches a terminal. A terminal has no text field to write into, and passes Ctrl+V through as
// the control character 0x16, so the ordinary paste types ^V and the text is gone. Most terminals paste the
// clipboard with Ctrl+Shift+V; xterm-class terminals (xterm, rxvt) paste only the primary selection, so the text is
// typed there as key presses. A terminal is known by the focused element's terminal role, or by its program's
// name (the executable's file name, the desktop entry, the window class). Text for a terminal is one line: a line
// break would be a Return, which runs whatever the prompt holds. Pure.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

enum class TerminalInput { notTerminal, shiftedPaste, typedKeys };

struct TerminalInputPolicy {
    static TerminalInput input(const std::optional<std::string>& executablePath,
                               const std::optional<std::string>& bundleIdentifier,
                               const std::optional<std::string>& name, bool focusedElementIsTerminal);
};

} // namespace kestrova
