/*
 * Finds shared libraries that ship with the program and looks up one exported function in them.
 * programModuleFolders derives the search folders from the running executable's path;
 * openModuleEntryPoint tries a list of folders in order and settles on the first that has the
 * file.
 */
#include "KestrovaPlatform/Base/LoadableModule.h"

#include <dlfcn.h>

namespace kestrova {

std::vector<std::filesystem::path> programModuleFolders() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // An executable /opt/k/bin/app gives /opt/k/bin and /opt/k/lib/kestrova.
    const std::filesystem::path folder = executable.parent_path();
    return {folder, folder.parent_path() / "lib" / "kestrova"};
}

ModuleEntryPoint openModuleEntryPoint(const std::vector<std::filesystem::path>& folders, const std::string& fileName,
                                      const std::string& entryName) {
    ModuleEntryPoint result;
    result.error = "no folder to look in";
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path path = folder / fileName;
        std::error_code existsError;
        if (!std::filesystem::exists(path, existsError)) {
            result.error = path.string() + " is missing";
            continue;
        }
        // RTLD_NOW makes an unresolved function fail here, with a reason, rather than in a later
        // call. A file that exists but does not load ends the search.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = ::dlerror();
            result.error = "cannot load " + path.string() + ": " + (reason ? reason : "unknown error");
            return result;
        }
        result.entry = ::dlsym(handle, entryName.c_str());
        if (!result.entry) {
            result.error = path.string() + " has no " + entryName;
            return result;
        }
        // An earlier folder may have left its "is missing" text here.
        result.error.clear();
        return result;
    }
    return result;
}

} // namespace kestrova
