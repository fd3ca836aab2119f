// Long-term recogniser keys supplied locally: three environment variables, else the user's key file in the
// application-support folder, else the read-only copy among the installed resources. The store never writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct TencentCloudASRCredentialStore {
    static constexpr const char* appIDEnvironmentKey = "KESTROVA_TENCENT_ASR_APP_ID";
    static constexpr const char* secretIDEnvironmentKey = "KESTROVA_TENCENT_ASR_SECRET_ID";
    static constexpr const char* secretKeyEnvironmentKey = "KESTROVA_TENCENT_ASR_SECRET_KEY";
    static constexpr const char* fileName = "TencentCloudASR.json";
    static constexpr const char* bundledFolderName = "KestrovaEmbeddedConfig";

    // <application-support folder>/TencentCloudASR.json.
    static std::filesystem::path defaultFileURL(const Environment& environment = processEnvironment());
    // <resources>/KestrovaEmbeddedConfig/TencentCloudASR.json; none when the resources folder does not exist.
    static std::optional<std::filesystem::path> defaultBundledFileURL(
        const Environment& environment = processEnvironment());

    // The environment's keys when all three are non-empty after trimming; else the user file when it exists
    // (complete or not); else the resource copy when given and present; else the incomplete environment keys.
    // Throws std::system_error when an existing key file cannot be read and TencentCloudASRDecodingError when it
    // does not decode; it never falls back to the next source in that case.
    static TencentCloudASRCredentials load(const Environment& environment, const std::filesystem::path& fileURL,
                                           const std::optional<std::filesystem::path>& bundledFileURL);

    // One key file's contents: "appID", "secretID", "secretKey" required, "token" and "expiresAt" optional.
    static TencentCloudASRCredentials decodeKeyFile(std::string_view bytes);
};

} // namespace kestrova
