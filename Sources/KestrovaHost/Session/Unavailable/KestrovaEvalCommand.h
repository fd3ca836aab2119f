// The headless evaluation command that "--kestrova-eval" selects. Until the developer commands are built it runs
// nothing: it says so on standard error and answers none, which ends the process with status 2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {

struct KestrovaEvalCommand {
    // The exit status of the command the arguments ask for, or none when no command ran.
    static std::optional<int> runIfRequested(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& currentDirectoryURL, ConsoleSink& console) {
        (void)arguments;
        (void)currentDirectoryURL;
        console.writeErrorLine("kestrova: the evaluation commands are not available yet");
        return std::nullopt;
    }
};

} // namespace kestrova
