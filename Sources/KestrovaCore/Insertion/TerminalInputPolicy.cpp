/*
 * Chooses how text should be entered into the focused program by reducing its path, identifier and
 * name to plain program names and looking these up in two lists. A typed-only terminal outranks a
 * shifted-paste one, whichever value reveals it. The focused element's own terminal flag serves as
 * the starting assumption.
 */
#include "KestrovaCore/Insertion/TerminalInputPolicy.h"

#include <array>
#include <string_view>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Programs that paste the primary selection only (Shift+Insert, the middle button), never the clipboard.
constexpr std::array<std::string_view, 9> typedTerminals{"xterm",  "uxterm",       "lxterm", "koi8rxterm", "rxvt",
                                                         "urxvt",  "rxvt-unicode", "urxvtc", "urxvtd"};
// Programs whose paste shortcut is Ctrl+Shift+V.
constexpr std::array<std::string_view, 24> shiftedPasteTerminals{
    "gnome-terminal", "gnome-terminal-server", "konsole",     "xfce4-terminal", "kitty",    "alacritty",
    "foot",           "footclient",            "terminator",  "tilix",          "lxterminal", "mate-terminal",
    "qterminal",      "sakura",                "terminology", "wezterm",        "wezterm-gui", "kgx",
    "guake",          "tilda",                 "st",          "deepin-terminal", "x-terminal-emulator", "ptyxis"};

// The name a program goes by, lower case: the file name of a path or a desktop entry, without a distribution's
// "debian-" prefix.
std::string programName(std::string_view value) {
    // Lower-casing comes first because the suffix, the prefix and the lists are all matched in
    // lower case.
    std::string name = text::lowercased(value);
    // The directory must go before the prefix test, which looks at the start of the name:
    // "/usr/share/applications/debian-xterm.desktop" ends as "xterm".
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.ends_with(".desktop")) name.erase(name.size() - 8);
    if (name.starts_with("debian-")) name.erase(0, 7);
    return name;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
    // Whole names are compared, since a short entry such as "st" would otherwise match inside
    // unrelated names.
    for (std::string_view candidate : names) {
        if (name == candidate) return true;
    }
    return false;
}

} // namespace

TerminalInput TerminalInputPolicy::input(const std::optional<std::string>& executablePath,
                                         const std::optional<std::string>& bundleIdentifier,
                                         const std::optional<std::string>& name, bool focusedElementIsTerminal) {
    bool shifted = focusedElementIsTerminal;
    // Pointers let the loop visit the three optionals without copying them; absent or empty ones
    // are skipped.
    for (const auto* value : {&executablePath, &bundleIdentifier, &name}) {
        if (!*value || (*value)->empty()) continue;
        const std::string program = programName(**value);
        if (listed(typedTerminals, program)) return TerminalInput::typedKeys;
        if (listed(shiftedPasteTerminals, program) || program == "org.gnome.terminal" ||
            program == "org.gnome.console" || program == "org.kde.konsole") {
            // The loop goes on, as a later value may still name a typed-only terminal: path
            // "/usr/bin/kitty" with name "xterm" gives typedKeys.
            shifted = true;
        }
    }
    // With no listed name, the result rests on focusedElementIsTerminal alone.
    return shifted ? TerminalInput::shiftedPaste : TerminalInput::notTerminal;
}

} // namespace kestrova
