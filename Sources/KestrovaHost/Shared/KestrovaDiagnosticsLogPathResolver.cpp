/*
 * Turns environment variables into the paths where diagnostics logs are written. A value is
 * trimmed, tilde-expanded, joined to the current folder when relative, then normalised; the order
 * matters, since "~/x" counts as relative until its tilde is replaced. A log's own variable wins
 * over the logs directory, which has a variable and a default of its own.
 */
#include "KestrovaHost/Shared/KestrovaDiagnosticsLogPathResolver.h"

#include <pwd.h>
#include <system_error>
#include <vector>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> homeOfUser(const std::string& user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // An unknown name gives return value 0 with a null result, so both are tested. pw_dir points
    // into the local buffer, so the path is built before returning.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::nullopt;
    }
    return fs::path(result->pw_dir);
}

// "~" and "~/rest" use this user's home; "~name/rest" that user's. An unknown user leaves the path as written.
std::string expandingTilde(const std::string& path, const Environment& environment) {
    if (path.empty() || path.front() != '~') return path;
    const auto slash = path.find('/');
    // For "~ann/logs" the slash is at 4, so the user is the 3 characters "ann" and the rest is
    // "/logs".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    const std::optional<fs::path> home = user.empty() ? directories::home(environment) : homeOfUser(user);
    if (!home) return path;
    return home->string() + rest;
}

fs::path standardized(fs::path path) {
    path = path.lexically_normal();
    // "/a/b/../" normalises to "/a/", whose empty file name is dropped to leave "/a"; the root "/"
    // has no relative part and stays.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

} // namespace

std::optional<fs::path> KestrovaDiagnosticsLogPathResolver::configuredURL(const std::string& name,
                                                                         const Environment& environment) {
    const auto value = environmentValue(environment, name);
    if (!value) return std::nullopt;
    const std::string trimmedValue = text::trimmed(*value);
    if (trimmedValue.empty()) return std::nullopt;
    fs::path path = expandingTilde(trimmedValue, environment);
    if (path.is_relative()) {
        std::error_code error;
        const auto current = fs::current_path(error);
        // If the current folder cannot be read, the path stays relative.
        if (!error) path = current / path;
    }
    return standardized(path);
}

fs::path KestrovaDiagnosticsLogPathResolver::configuredLogsDirectory(const Environment& environment) {
    if (auto configured = configuredURL("KESTROVA_LOGS_DIR", environment)) return *configured;
    return directories::logs(environment);
}

fs::path KestrovaDiagnosticsLogPathResolver::logFile(const std::string& variable, const std::string& fileName,
                                                    const Environment& environment) {
    if (auto configured = configuredURL(variable, environment)) return *configured;
    return configuredLogsDirectory(environment) / fileName;
}

} // namespace kestrova
