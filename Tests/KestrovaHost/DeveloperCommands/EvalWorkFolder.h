// A working folder for evaluation runs in tests: the repository's run-record script and the fixture's rewrite
// manifest copied in, and an isolated environment that still finds python3 and keeps temporary files inside.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "KestrovaPlatform/Base/Environment.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova::testing {

inline Environment prepareEvalWorkFolder(const TemporaryDirectory& root, const std::filesystem::path& work) {
    const std::filesystem::path source(kestrova::testing::buildPath(KESTROVA_SOURCE_TREE));
    std::filesystem::create_directories(work / "scripts");
    std::filesystem::copy_file(source / "scripts/eval_run_metadata.py", work / "scripts/eval_run_metadata.py");
    ::chmod((work / "scripts/eval_run_metadata.py").c_str(), 0755);
    std::filesystem::copy_file(source / "Tests/EvalDataset/rewrite_manifest.json", work / "rewrite_manifest.json");
    auto environment = root.isolatedEnvironment();
    environment["PATH"] = environmentValue(processEnvironment(), "PATH").value_or("/usr/bin:/bin");
    environment["TMPDIR"] = root.path().string();
    return environment;
}

} // namespace kestrova::testing
