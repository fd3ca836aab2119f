// What a real kestrova run on the fixture's desktop needs around it: the desktop's variables handed on to the child,
// and a home whose accounts point at the loopback recogniser and chat-completion servers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// The fixture's desktop, handed on to the child (the rest of its environment is the temporary home).
inline std::vector<std::string> desktopEnvironment() {
    std::vector<std::string> environment;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "XDG_RUNTIME_DIR",
                             "GSETTINGS_BACKEND", "GDK_BACKEND", "PATH"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

// Recogniser keys the loopback recogniser's signature check accepts, a model provider at `modelBaseURL`, and a user
// who went through the welcome already (its window would otherwise come to the front at launch).
inline void writeLoopbackAccounts(const TemporaryDirectory& home, const std::string& modelBaseURL) {
    const auto support = directories::applicationSupport(home.isolatedEnvironment());
    std::filesystem::create_directories(support);
    filesystem::writeFileAtomically(
        support / "TencentCloudASR.json",
        nlohmann::json{{"appID", "1300000001"}, {"secretID", "AKIDloopback"}, {"secretKey", "loopback-secret-key"}}
            .dump());
    const auto config = directories::config(home.isolatedEnvironment());
    std::filesystem::create_directories(config);
    filesystem::writeFileAtomically(config / "UserDefaults.json",
                                    nlohmann::json{{"Kestrova.Welcome.completedSchemaVersion", 2}}.dump());
    filesystem::writeFileAtomically(
        support / "DeepSeek.json",
        nlohmann::json{{"activeProvider", "deepseek"},
                       {"providers", {{"deepseek", {{"apiKey", "sk-loopback"}, {"baseURL", modelBaseURL}}}}}}
            .dump());
}

} // namespace kestrova::testing
