// Where the program keeps its files on Linux (XDG base directories). Every path that another platform would put in
// "Application Support", the preferences folder or the logs folder resolves here.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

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
// ${XDG_STATE_HOME:-~/.local/state}/Kestrova.
std::filesystem::path state(const Environment& environment);
// state/Logs.
std::filesystem::path logs(const Environment& environment);
// The program's own folders, each "Kestrova" with all inside it ours: applicationSupport, config and state.
std::vector<std::filesystem::path> ownedFolders(const Environment& environment);
// The installed resources: KESTROVA_RESOURCES_DIR when set, else resourcesBeside(executableDirectory()).
std::filesystem::path resources(const Environment& environment);
// The resources of an executable in `folder`: "Resources" beside it in a build tree, else ../share/kestrova as an
// installed package lays them out (/usr/bin/kestrova, /usr/share/kestrova).
std::filesystem::path resourcesBeside(const std::filesystem::path& folder);
// The user's temporary folder: TMPDIR when it holds an absolute path, else /tmp.
std::filesystem::path temporary(const Environment& environment);
// The folder of the running executable.
std::filesystem::path executableDirectory();

} // namespace kestrova::directories
