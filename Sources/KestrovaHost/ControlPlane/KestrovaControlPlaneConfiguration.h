// Where the maker's control plane lives: one base URL shared by the recogniser-credential client, the AI gateway
// and the analytics upload. Absent means the program runs without a control plane.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"
#include "KestrovaPlatform/Network/URL.h"

namespace kestrova {

struct KestrovaControlPlaneConfiguration {
    static constexpr const char* environmentKey = "KESTROVA_CONTROL_PLANE_URL";
    static constexpr const char* infoDictionaryKey = "KestrovaControlPlaneURL";

    // https, or http only on the hosts "127.0.0.1" and "localhost". Clients append their own path components.
    URL baseURL;

    // The environment variable when present at all (even blank, which then means none), else the info
    // dictionary's text value; trimmed, parsed and checked as above. Never throws; no side effects.
    static std::optional<KestrovaControlPlaneConfiguration> load(const Environment& environment,
                                                                 const nlohmann::json& infoDictionary);
    // From the process environment and the installed info file.
    static std::optional<KestrovaControlPlaneConfiguration> load();

    friend bool operator==(const KestrovaControlPlaneConfiguration&,
                           const KestrovaControlPlaneConfiguration&) = default;
};

} // namespace kestrova
