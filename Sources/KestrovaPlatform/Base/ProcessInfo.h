// What the running program knows about itself: its installed info file (the bundle's Info dictionary elsewhere)
// and the operating system it runs on.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

// <resources>/Info.json.
std::filesystem::path mainBundleInfoFile(const Environment& environment = processEnvironment());
// The info file's object; an empty object when the file is missing, unreadable or not a JSON object.
nlohmann::json mainBundleInfoDictionary(const Environment& environment = processEnvironment());
// When this process started (taken as the program is loaded, before main).
std::chrono::system_clock::time_point processStartTime();
// Human-readable system name, release and build, e.g. "Linux 6.1.0-18-amd64 (#1 SMP Debian 6.1.76-1)".
std::string operatingSystemVersionString();

} // namespace kestrova
