// Where the program keeps its files on Linux (XDG base directories). Every path that another platform would put in
// "Application Support", the preferences folder or the logs folder resolves here.
#pragma once

#include <filesystem>
#include <string_view>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova::directories {

// The name of the program's own folder under each root; that folder and all inside it are ours.
inline constexpr std::string_view programFolderName = "Kestrova";

// HOME, or the password database's home folder when HOME is unset.
std::filesystem::path home(const Environment& environment);
// The user's application-support root: ${XDG_DATA_HOME:-~/.local/share}.
std::filesystem::path userApplicationSupport(const Environment& environment);
// The program's own application-support folder: userApplicationSupport/Kestrova.
std::filesystem::path applicationSupport(const Environment& environment);
// ${XDG_CONFIG_HOME:-~/.config}/Kestrova: user defaults and the secret store live here.
std::filesystem::path config(const Environment& environment);
// ${XDG_STATE_HOME:-~/.local/state}/Kestrova/Logs.
std::filesystem::path logs(const Environment& environment);
// The installed resources: KESTROVA_RESOURCES_DIR when set, else "Resources" beside the executable.
std::filesystem::path resources(const Environment& environment);
// The user's temporary folder: TMPDIR when it holds an absolute path, else /tmp.
std::filesystem::path temporary(const Environment& environment);
// The folder of the running executable.
std::filesystem::path executableDirectory();

} // namespace kestrova::directories
