// The ASR evaluation ("--kestrova-eval asr"): every reviewed recording of a manifest through the cloud recogniser
// at real-time pace (and, for risky results, the local second pass), one prediction row each, optional
// word-boundary rows, then the run record. The streaming client is reached through `transcribe`.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"
#include "KestrovaCore/DeveloperCommands/KestrovaFrozenPCM.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct KestrovaASREvalDependencies {
    // Streams one recording (16 kHz mono PCM16 bytes); throws on failure.
    std::function<KestrovaFrozenASRResult(const std::string& pcm, const TencentCloudRealtimeASRConfiguration&)> transcribe;
    // Whether the local second pass is installed, and the second pass itself (throws on failure).
    std::function<bool()> secondPassAvailable;
    std::function<std::string(const KestrovaFrozenPCM&)> secondPass;
    // Long-term recogniser key locations; none: the standard ones.
    std::optional<std::filesystem::path> credentialFile;
    std::optional<std::filesystem::path> bundledCredentialFile;
    const Clock& clock = systemClock();
    Environment environment = processEnvironment();
    const UserDefaults& userDefaults = *standardUserDefaults();
};

struct KestrovaASREvalCommand {
    static bool isRequested(const std::vector<std::string>& arguments);
    // 0 when every entry was recognised, 2 without the cost confirmation; throws otherwise (a run with failed
    // entries throws after all files and the run record exist).
    static int run(const std::vector<std::string>& arguments, const std::filesystem::path& currentDirectoryURL,
                   const KestrovaASREvalDependencies& dependencies);
};

} // namespace kestrova
