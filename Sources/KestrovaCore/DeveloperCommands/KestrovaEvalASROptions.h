// The command line of the ASR evaluation ("--kestrova-eval asr ..."): absolute file locations and flags, or a
// KestrovaEvalCommandError::invalidArguments whose text is what the user is shown. Reads no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct KestrovaEvalASROptions {
    std::filesystem::path manifestURL;
    std::filesystem::path audioRootURL;
    std::filesystem::path dictionaryURL;
    std::filesystem::path outputURL;
    std::optional<std::filesystem::path> boundaryOutputURL;
    std::string systemName = "candidate";
    bool confirmedLiveAPICosts = false;

    bool operator==(const KestrovaEvalASROptions&) const = default;

    // `arguments` is the whole process argument list (program path included). `environment` supplies the home
    // folder for "~".
    static KestrovaEvalASROptions parse(const std::vector<std::string>& arguments,
                                        const std::filesystem::path& currentDirectoryURL,
                                        const Environment& environment = processEnvironment());

    static const std::string& usageText();
};

} // namespace kestrova
