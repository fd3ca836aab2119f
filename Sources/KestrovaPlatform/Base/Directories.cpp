/*
 * Works out where the program keeps its data, settings, state, logs, temporary files and
 * resources. Most answers come from the environment passed in, with fixed fallbacks under the home
 * folder. The functions only compute paths; none creates a folder, so callers cannot assume that
 * one exists.
 */
#include "KestrovaPlatform/Base/Directories.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace kestrova::directories {
namespace {

// An XDG variable counts only when it holds an absolute path, as the XDG rules say.
std::filesystem::path xdg(const Environment& environment, const std::string& name, const std::string& fallback) {
    // With XDG_DATA_HOME set to "/data" the answer is "/data"; with "data", an empty value or none
    // it is ".local/share" under home.
    auto value = environmentValue(environment, name);
    if (value && !value->empty() && (*value)[0] == '/') return std::filesystem::path(*value);
    return home(environment) / fallback;
}

} // namespace

std::filesystem::path home(const Environment& environment) {
    auto value = environmentValue(environment, "HOME");
    // An empty HOME counts as unset. The user's entry in the password database comes next, then
    // the root folder.
    if (value && !value->empty()) return std::filesystem::path(*value);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::filesystem::path("/");
}

std::filesystem::path userApplicationSupport(const Environment& environment) {
    return xdg(environment, "XDG_DATA_HOME", ".local/share");
}

// The program's own folder inside the data folder that userApplicationSupport() shares with other
// programs.
std::filesystem::path applicationSupport(const Environment& environment) {
    return userApplicationSupport(environment) / programFolderName;
}

std::filesystem::path config(const Environment& environment) {
    return xdg(environment, "XDG_CONFIG_HOME", ".config") / programFolderName;
}

std::filesystem::path state(const Environment& environment) {
    return xdg(environment, "XDG_STATE_HOME", ".local/state") / programFolderName;
}

std::filesystem::path logs(const Environment& environment) { return state(environment) / "Logs"; }

// Logs need no entry because they lie inside the state folder. The shared data folder is left out,
// since it also holds other programs' files.
std::vector<std::filesystem::path> ownedFolders(const Environment& environment) {
    return {applicationSupport(environment), config(environment), state(environment)};
}

std::filesystem::path resources(const Environment& environment) {
    auto value = environmentValue(environment, "KESTROVA_RESOURCES_DIR");
    // Taken as it stands, relative or not, and without checking that the folder exists.
    if (value && !value->empty()) return std::filesystem::path(*value);
    return resourcesBeside(executableDirectory());
}

std::filesystem::path resourcesBeside(const std::filesystem::path& folder) {
    std::error_code error;
    // The error code keeps a failed lookup from throwing; it counts as no folder. Beside
    // "/usr/bin" without "Resources", the answer is "/usr/share/kestrova".
    if (std::filesystem::is_directory(folder / "Resources", error)) return folder / "Resources";
    return folder.parent_path() / "share" / "kestrova";
}

std::filesystem::path temporary(const Environment& environment) {
    // A relative TMPDIR is ignored, as it would depend on the current folder.
    auto value = environmentValue(environment, "TMPDIR");
    if (value && !value->empty() && (*value)[0] == '/') return std::filesystem::path(*value);
    return std::filesystem::path("/tmp");
}

std::filesystem::path executableDirectory() {
    // The running executable stays where it was started from (a replaced or deleted file keeps its old path, marked),
    // so its folder is read once.
    static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
        std::array<char, 4096> buffer{};
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        if (length <= 0) return std::nullopt;
        // readlink() adds no terminating zero, so the string is built from the length it returned.
        return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length))).parent_path();
    }();
    // A failed read is remembered as well, but the current folder is then looked up on each call.
    return folder ? *folder : std::filesystem::current_path();
}

} // namespace kestrova::directories
