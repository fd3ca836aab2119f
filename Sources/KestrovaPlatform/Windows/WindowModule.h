// The windows module's entry point, shared by the module and the loader that opens it. The GTK windows (and, behind
// them, the web engine) live in loadable modules so that the executable links neither.
#pragma once

#include <filesystem>
#include <functional>

#include "KestrovaPlatform/Windows/WindowPlatform.h"

namespace kestrova {

struct WindowModuleServices {
    // Opens the file browser at an item (the loader does it with the application's own child processes).
    std::function<void(const std::filesystem::path&)> revealInFileBrowser;
    // Where the module's messages go (one line each).
    std::function<void(const std::string&)> writeErrorLine;
};

// Returns the module's window platform, or null with `error` set when the desktop cannot show windows.
using WindowModuleFactory = WindowPlatform* (*)(const WindowModuleServices& services, std::string& error);

inline constexpr const char* windowModuleFactoryName = "kestrova_make_window_platform";
inline constexpr const char* windowModuleFileName = "kestrova_gtk_windows.so";

} // namespace kestrova
