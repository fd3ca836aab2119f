// Paths the build hands the tests and benchmarks: the program under test, modules, scripts and files of the
// checkout. The build gives them relative to the folder the using program is written to (kestrova_build_paths in
// cmake/KestrovaAreas.cmake), so nothing compiled depends on where the checkout is; they become absolute here, from
// the running program's own location.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrova::testing {

// `relativeToProgram` (one of the build's path macros) as an absolute path.
inline std::string buildPath(const char* relativeToProgram) {
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::current_path() : self.parent_path();
    }();
    return (folder / relativeToProgram).lexically_normal().string();
}

} // namespace kestrova::testing
