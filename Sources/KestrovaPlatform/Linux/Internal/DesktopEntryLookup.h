// Which installed desktop entry (a ".desktop" file under <data dir>/applications) stands for a running program, and
// the name it gives. The entry's file id (its name without ".desktop") is what the rest of the system uses as the
// application's identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::linuxdesktop {

struct ProgramIdentity {
    std::optional<std::string> applicationID; // as the program announced it (GTK's application id)
    std::optional<std::string> windowClass;   // WM_CLASS class, e.g. "Mousepad"
    std::optional<std::string> windowInstance; // WM_CLASS instance, e.g. "mousepad"
    std::string executableName;               // e.g. "mousepad"
};

struct DesktopEntry {
    std::string fileID;
    std::optional<std::string> name;
};

// Looks in each folder's "applications" subfolder, earlier folders first. Tried in order: the announced application
// id; an entry whose StartupWMClass is the window class; an entry named after the window instance, class or
// executable; an entry whose id ends in ".<executable>"; an entry whose Exec runs the executable with no arguments
// of its own. Entries marked Hidden or NoDisplay are skipped.
std::optional<DesktopEntry> findDesktopEntry(const ProgramIdentity& program,
                                             const std::vector<std::filesystem::path>& dataDirectories);

// $XDG_DATA_HOME (or ~/.local/share) followed by $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::filesystem::path> desktopDataDirectories();

} // namespace kestrova::linuxdesktop
