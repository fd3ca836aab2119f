/*
 * Answers questions about the running program: when it started, what its info file says and which
 * system it runs on. Failures become plain defaults, an empty object or the bare system name, so
 * callers have no error to handle.
 */
#include "KestrovaPlatform/Base/ProcessInfo.h"

#include <sys/utsname.h>

#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace {
// Set during static initialisation; initialisers in other source files may run before it.
const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
} // namespace

std::chrono::system_clock::time_point processStartTime() { return startedAt; }

std::filesystem::path mainBundleInfoFile(const Environment& environment) {
    return directories::resources(environment) / "Info.json";
}

nlohmann::json mainBundleInfoDictionary(const Environment& environment) {
    auto bytes = filesystem::readFile(mainBundleInfoFile(environment));
    if (!bytes) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

std::string operatingSystemVersionString() {
    utsname names{};
    if (::uname(&names) != 0) return "Linux";
    return std::string(names.sysname) + " " + names.release + " (" + names.version + ")";
}

} // namespace kestrova
