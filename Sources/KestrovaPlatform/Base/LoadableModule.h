// The program's own loadable modules: parts whose libraries the executable does not link (the GTK windows, the web
// view, text recognition), found beside the executable or in ../lib/kestrova of an installed one and opened when
// first used. Opening reads the disk: text recognition does it on its own queue.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova {

// The running executable's folder, then ../lib/kestrova beside it.
std::vector<std::filesystem::path> programModuleFolders();

struct ModuleEntryPoint {
    // The exported function, or null with `error` saying why.
    void* entry = nullptr;
    std::string error;
};

// Opens the first `fileName` found in `folders` and answers its exported `entryName`. The module stays open for the
// life of the process (GTK's types, for one, cannot be unloaded). Errors: "<path> is missing" (the last folder's),
// "cannot load <path>: <the loader's reason>", "<path> has no <entryName>", "no folder to look in". Any thread.
ModuleEntryPoint openModuleEntryPoint(const std::vector<std::filesystem::path>& folders, const std::string& fileName,
                                      const std::string& entryName);

} // namespace kestrova
