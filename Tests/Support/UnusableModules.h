// The ways a module of the program can be unusable, for the tests of each feature's "not available" path: the file
// missing, or a file there that is no library. And whether this process has mapped a file.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrova::testing {

struct UnusableModule {
    const char* name;
    const char* moduleBytes; // null: no module file at all
    std::string reason;      // what the error says of it
};

inline std::vector<UnusableModule> unusableModules(const std::string& fileName) {
    return {
        {"no module", nullptr, fileName + " is missing"},
        {"a module file that is no library", "not a shared object", "cannot load "},
    };
}

// Puts the case's module file (if any) into `folder` under `fileName`.
inline void placeModule(const UnusableModule& module, const std::filesystem::path& folder, const std::string& fileName) {
    if (module.moduleBytes) std::ofstream(folder / fileName) << module.moduleBytes;
}

// Whether a file whose path holds `fileName` is mapped into this process.
inline bool processMaps(const std::string& fileName) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(fileName) != std::string::npos;
}

} // namespace kestrova::testing
