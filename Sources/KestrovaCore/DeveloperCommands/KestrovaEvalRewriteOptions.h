// The command line of the rewrite evaluation ("--kestrova-eval rewrite ..."). Also the fallback of the evaluation
// entry: any task word that no other task claims reaches this parser and fails here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct KestrovaEvalRewriteOptions {
    std::filesystem::path manifestURL;
    std::filesystem::path outputURL;
    std::string systemName = "candidate";
    bool confirmedLiveAPICosts = false;

    bool operator==(const KestrovaEvalRewriteOptions&) const = default;

    // None when no argument is "--kestrova-eval"; throws KestrovaEvalCommandError::invalidArguments otherwise.
    static std::optional<KestrovaEvalRewriteOptions> parse(const std::vector<std::string>& arguments,
                                                           const std::filesystem::path& currentDirectoryURL,
                                                           const Environment& environment = processEnvironment());

    static const std::string& usageText();
};

} // namespace kestrova
