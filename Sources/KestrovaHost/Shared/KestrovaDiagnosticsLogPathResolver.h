// Where a diagnostics log lives: a per-log environment variable naming the file itself, else the log's file name in
// the logs directory (KESTROVA_LOGS_DIR, else the XDG state folder's Kestrova/Logs). Pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct KestrovaDiagnosticsLogPathResolver {
    // The path held by the variable `name`: trimmed, a leading "~" or "~user" expanded to that home folder, made
    // absolute against the current folder, "." and ".." resolved. None when unset or blank.
    static std::optional<std::filesystem::path> configuredURL(const std::string& name, const Environment& environment);

    // KESTROVA_LOGS_DIR when it gives a path, otherwise directories::logs(environment).
    static std::filesystem::path configuredLogsDirectory(const Environment& environment);

    // The file a logger writes: its own variable when set, otherwise `fileName` in the logs directory.
    static std::filesystem::path logFile(const std::string& variable, const std::string& fileName,
                                         const Environment& environment);
};

} // namespace kestrova
